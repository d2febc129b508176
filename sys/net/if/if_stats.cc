// Statistics requests of devices and units: the driver answers first; a driver that declines
// (-1, or no procedure) lets the kernel's own counter blocks answer. Clearing copies the
// blocks into a baseline at splimp, so readers see old or new counts, never a mix.
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/if_request.h"
#include "net/net_notify.h"
#include "net/net_request.h"

namespace rk {

namespace {

constexpr int DRIVER_DECLINES = -1;
constexpr int STATS_KIND_ALL = 0, STATS_KIND_MAC = 2, STATS_KIND_COUNTERS_ONLY = 3;
constexpr uint16_t IFLF_NO_DRIVER_STATS = 0x0002;
constexpr uint8_t IFL_ENCAPS_NOFIRST = 31;

bool visible(bool priv, int op) { return net_request_op_ok(net_current_request(), priv ? 1 : 0, op) != 0; }

// The device a statistics request names: op 5 the next visible one, ops 4 and 6 the named one.
int stats_dev(int op, const if_ident& id, ifd** out) {
    ifd* d;
    if (op == RTM_OP_GETNEXT) {
        d = id.dev_index == 0 && id.namelen != 0 && id.name != nullptr ? ifd_rtcb_getnext_ifd(0, id.name, id.namelen)
                                                                        : ifd_rtcb_getnext_ifd(id.dev_index, nullptr, 0);
    } else if (op == RTM_OP_GET || op == IF_OP_CLEAR) {
        d = ifd_by_ident(id);
    } else {
        return EOPNOTSUPP;
    }
    if (d == nullptr || !visible(ifd_is_private(d), op)) return ENOENT;
    *out = d;
    return 0;
}

uint32_t* queue_words(ifd* d) { return reinterpret_cast<uint32_t*>(&d->ifd_snd.ifq_bytes); }
static_assert(offsetof(ifqueue, ifq_maxlen) - offsetof(ifqueue, ifq_bytes) == 4 * (IF_QUEUE_WORDS - 1),
              "the queue counters are one block");

void stamp_clear_time(uint32_t* counters) {
    timeval up;
    getmicrouptime(&up);
    timeval t = {up.tv_sec + boottime.tv_sec, up.tv_usec + boottime.tv_usec};
    if (t.tv_usec >= 1000000) {
        t.tv_usec -= 1000000;
        t.tv_sec++;
    }
    memcpy(counters + IF_BASELINE_TIME, &t, sizeof t);
}

int copy_to_baseline(uint32_t** base, const uint32_t* block) {
    if (*base == nullptr) {
        *base = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * IF_TRAFFIC_WORDS, M_IFSTAT, M_WAITOK | M_ZERO));
        if (*base == nullptr) return ENOMEM;
    }
    SplGuard guard(splimp);
    memcpy(*base, block, sizeof(uint32_t) * IF_TRAFFIC_WORDS);
    return 0;
}

}  // namespace

int ifd_getstats(int op, const if_ident& id, int kind, if_stats_ref* ref, ifd** out) {
    *out = nullptr;
    ifd* d = nullptr;
    int err = stats_dev(op, id, &d);
    if (err != 0) return err;
    auto getstats = d->ifd_procs_.getstats;
    if (op == IF_OP_CLEAR) {
        if (getstats != nullptr && getstats(d, kind, nullptr) == ENOENT) return ENOENT;
        auto* bl = static_cast<if_baseline*>(d->ifd_baseline);
        if (bl == nullptr) {
            bl = static_cast<if_baseline*>(malloc(sizeof *bl, M_IFSTAT, M_WAITOK | M_ZERO));
            if (bl == nullptr) return ENOMEM;
            d->ifd_baseline = bl;
        }
        SplGuard guard(splimp);
        memcpy(bl->bl_counters, d->ifd_traffic, sizeof bl->bl_counters);
        memcpy(bl->bl_errors, d->ifd_errors, sizeof bl->bl_errors);
        memcpy(bl->bl_queue, queue_words(d), sizeof bl->bl_queue);
        stamp_clear_time(bl->bl_counters);
        *out = d;
        return 0;
    }
    memset(ref, 0, sizeof *ref);
    int r = getstats != nullptr ? getstats(d, kind, ref) : DRIVER_DECLINES;
    *out = d;
    if (r != DRIVER_DECLINES) return r;
    if (kind == STATS_KIND_MAC) return EPROTONOSUPPORT;
    auto* bl = static_cast<if_baseline*>(d->ifd_baseline);
    ref->sr_generic = 1;
    ref->sr_counters = d->ifd_traffic;
    ref->sr_counters_base = bl != nullptr ? bl->bl_counters : nullptr;
    if (kind != STATS_KIND_COUNTERS_ONLY) {
        ref->sr_errors = d->ifd_errors;
        ref->sr_errors_base = bl != nullptr ? bl->bl_errors : nullptr;
        ref->sr_queue = queue_words(d);
        ref->sr_queue_base = bl != nullptr ? bl->bl_queue : nullptr;
    }
    return 0;
}

static int mac_request(int op, const if_ident& id, int kind, void* ref, ifd** out, bool db) {
    *out = nullptr;
    if (op == IF_OP_CLEAR) {
        ifd* d = ifd_by_ident(id);
        if (d == nullptr || !visible(ifd_is_private(d), op)) return ENOENT;
        *out = d;
        return 0;
    }
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) {
        if (db) log(LOG_ERR, "EPROTONOSUPPORT ifd %d\n", id.dev_index);
        return EOPNOTSUPP;
    }
    ifd* d = nullptr;
    int err = stats_dev(op, id, &d);
    if (err != 0) return err;
    *out = d;
    auto proc = db ? d->ifd_procs_.getmacdb : d->ifd_procs_.getmacstats;
    int r = proc != nullptr ? proc(d, kind, ref) : DRIVER_DECLINES;
    if (r != DRIVER_DECLINES) return r;
    if (db) {
        auto* sr = static_cast<if_stats_ref*>(ref);
        if (sr != nullptr) sr->sr_generic = 1;
        return EPROTONOSUPPORT;
    }
    return kind == STATS_KIND_MAC ? EPROTONOSUPPORT : 0;
}

int ifd_getmacstats(int op, const if_ident& id, int kind, void* ref, ifd** out) {
    return mac_request(op, id, kind, ref, out, false);
}
int ifd_getmacdb(int op, const if_ident& id, int kind, void* ref, ifd** out) {
    return mac_request(op, id, kind, ref, out, true);
}

int ifl_clearstats(ifd* d, int op, ifl* l, int kind) {
    if (kind != 1 && kind != 2) return EINVAL;
    uint32_t* block = kind == 1 ? l->ifl_stats : l->ifl_stats2;
    if (block == nullptr) return EOPNOTSUPP;
    if (d->ifd_procs_.getstats != nullptr && d->ifd_procs_.getstats(d, kind, l) == ENOENT) return ENOENT;
    (void)op;
    return copy_to_baseline(kind == 1 ? &l->ifl_stats_base : &l->ifl_stats2_base, block);
}

void ifl_free_baselines(ifl* l) {
    uint32_t** bases[] = {&l->ifl_stats_base, &l->ifl_stats2_base};
    for (uint32_t** b : bases) {
        if (*b != nullptr) free(*b, M_IFSTAT);
        *b = nullptr;
    }
}

int ifl_getstats(int op, const if_ident& id, int kind, if_stats_ref* ref, ifl** out) {
    *out = nullptr;
    ifl* l = nullptr;
    if (op == RTM_OP_GETNEXT) {
        l = ifl_rtcb_getnext_ifl(id.unit_index, nullptr, 0, 0);
    } else if (op == RTM_OP_GET || op == IF_OP_CLEAR) {
        if (id.unit_index != 0) {
            l = ifl_lookup(id.unit_index);
        } else if (ifd* d = ifd_by_ident(id)) {
            l = ifl_find(d, id.unit);
        }
    } else {
        return EOPNOTSUPP;
    }
    if (l == nullptr || !visible(ifl_is_private(l), op)) return ENOENT;
    ifd* d = l->ifl_dev;
    *out = l;
    if (op == IF_OP_CLEAR) {
        if (kind == 1 || kind == 2) return ifl_clearstats(d, op, l, kind);
        if (kind != STATS_KIND_ALL) {
            return d->ifd_procs_.getstats != nullptr ? d->ifd_procs_.getstats(d, -1, l) : EOPNOTSUPP;
        }
        int first = ifl_clearstats(d, op, l, 1);
        bool second = l->ifl_stats2 != nullptr &&
                      (first == 0 || (first == EOPNOTSUPP && l->ifl_link[5] == IFL_ENCAPS_NOFIRST));
        int err2 = second ? ifl_clearstats(d, op, l, 2) : 0;
        return first != 0 && first != EOPNOTSUPP ? first : err2;
    }
    memset(ref, 0, sizeof *ref);
    int r = DRIVER_DECLINES;
    if (!(l->ifl_flags & IFLF_NO_DRIVER_STATS) && d->ifd_procs_.getstats != nullptr)
        r = d->ifd_procs_.getstats(d, kind > 2 ? -1 : kind, ref);
    if (r != DRIVER_DECLINES) return r;
    ref->sr_generic = 1;
    ref->sr_counters = l->ifl_stats != nullptr ? l->ifl_stats : d->ifd_traffic;
    ref->sr_counters_base = l->ifl_stats != nullptr ? l->ifl_stats_base : nullptr;
    return 0;
}

int ifdalarm_request(int op, const if_ident& id, uint32_t* kind, uint32_t* word, ifd** out) {
    *kind = 0;
    *word = 0;
    if_stats_ref ref;
    int err = ifd_getstats(op, id, STATS_KIND_ALL, &ref, out);
    if (err != 0) return err;
    const auto* p = static_cast<const uint8_t*>(ref.sr_tlvs);
    u_int left = p != nullptr ? ref.sr_tlvlen : 0;
    while (left >= 4) {
        uint16_t type, len;
        memcpy(&type, p, 2);
        memcpy(&len, p + 2, 2);
        // A zero-length entry would never advance; an entry past the buffer is not read.
        if (len < 4 || len > left) break;
        auto body = [&](u_int w) {
            uint32_t v = 0;
            if (4 + 4 * (w + 1) <= len) memcpy(&v, p + 4 + 4 * w, 4);
            return v;
        };
        switch (type) {
        case 11: *kind = 1; *word = body(1); return 0;
        case 28: *kind = 2; *word = body(0); return 0;
        case 34: *kind = 3; *word = body(0); return 0;
        case 53: *kind = 4; *word = body(0); return 0;
        default: break;
        }
        u_int step = (len + 3u) & ~3u;
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return 0;
}

}  // namespace rk
