// Route-class statistics (message type 29) and the route class-of-service replication type
// (22). The forwarding path that would deliver per-class counter records is not part of this
// system, so the processor answers with names and no counters; the reply writer still takes
// a chain of records, as such a source would hand it.
#include "netrtsock/msg/rtsock_rtcs.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "net/route/rt_cos.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/msg/rtsock_ntbl.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

namespace {

constexpr int RTCS_CLASSNAME_MAX = 63, RTCS_IFNAME_MAX = 60;
constexpr int RTCS_ENTRY_FIXED = 20;

struct kind_rule {
    int table;
    uint32_t famflag;
};
kind_rule rule_of(int kind) {
    if (kind == RTCS_KIND_SOURCE) return {1, 0x100};
    if (kind == RTCS_KIND_DEST) return {2, 0x2000};
    return {0, 0x4000};
}

// The class a record names, or null when the table has no such index.
const char* class_name(int table, u_int index) {
    uint16_t idx = static_cast<uint16_t>(index);
    uint8_t namelen = 0;
    const char* name = nullptr;
    return ntbl_request(RTM_OP_GET, table, &idx, &namelen, &name, nullptr, nullptr) == 0 ? name : nullptr;
}

int cut(const char* s, int max) { return s != nullptr ? static_cast<int>(strnlen(s, static_cast<size_t>(max))) : 0; }
int name_part(int n) { return n != 0 ? rts_round4(n + 1) : 0; }
int entry_len(int namelen) { return rts_round4(RTCS_ENTRY_FIXED + namelen + 1); }

// The per-class entries of every record in the chain: their bytes, or an error.
int stats_block_len(mbuf* stats, int table, int* out) {
    int total = 0, left = stats != nullptr ? stats->m_pkthdr.len : 0;
    for (int off = 0; left > 0; off += RTCS_RECORD_LEN, left -= RTCS_RECORD_LEN) {
        if (left < RTCS_RECORD_LEN) return EINVAL;
        uint16_t idx;
        m_copydata(stats, off, sizeof idx, reinterpret_cast<caddr_t>(&idx));
        if (const char* name = class_name(table, idx)) total += entry_len(cut(name, RTCS_CLASSNAME_MAX));
    }
    *out = total;
    return 0;
}

void stats_block_put(rts_wcursor* w, mbuf* stats, int table) {
    int left = stats != nullptr ? stats->m_pkthdr.len : 0;
    for (int off = 0; left >= RTCS_RECORD_LEN; off += RTCS_RECORD_LEN, left -= RTCS_RECORD_LEN) {
        uint16_t idx;
        m_copydata(stats, off, sizeof idx, reinterpret_cast<caddr_t>(&idx));
        const char* name = class_name(table, idx);
        if (name == nullptr) continue;
        int n = cut(name, RTCS_CLASSNAME_MAX);
        uint8_t head[RTCS_ENTRY_FIXED] = {static_cast<uint8_t>(entry_len(n)), 0};
        memcpy(head + 2, &idx, sizeof idx);
        m_copydata(stats, off + RTCS_COUNTERS_OFF, 16, reinterpret_cast<caddr_t>(head + 4));
        rts_wput(w, head, RTCS_ENTRY_FIXED, false);
        char buf[RTCS_CLASSNAME_MAX + 1] = {};
        memcpy(buf, name, static_cast<size_t>(n));
        rts_wput(w, buf, n + 1);
    }
}

}  // namespace

int rtcs_request(int op, int kind, int af, uint16_t* classidx, int cnlen, const char* cname, u_int iflidx, int inlen,
                 const char* iname, u_int unit, ifl** out, mbuf** stats) {
    if (stats != nullptr) *stats = nullptr;  // no forwarding-path source of counter records
    if (op != RTM_OP_GET && op != RTM_OP_TYPE6) return EOPNOTSUPP;
    kind_rule r = rule_of(kind);
    if (*classidx != 0 || cnlen != 0) {
        uint8_t nl = static_cast<uint8_t>(cnlen);
        const char* nm = cname;
        if (int err = ntbl_request(RTM_OP_GET, r.table, classidx, &nl, &nm, nullptr, nullptr); err != 0) return err;
    }
    if (iflidx == 0 && inlen == 0) return EINVAL;
    if_ident id = {0, 0, nullptr, iflidx, unit};
    if (inlen != 0) {
        id.namelen = static_cast<u_int>(strnlen(iname, static_cast<size_t>(inlen)));
        id.name = id.namelen != 0 ? iname : nullptr;
    }
    ifl* l = nullptr;
    if (int err = ifl_request(RTM_OP_GET, id, nullptr, &l); err != 0) return err;
    if (l == nullptr) return ENOENT;
    for (iff* f : l->ifl_families) {
        bool fam = op == RTM_OP_GET ? f->iff_af == af : f->iff_af == 2 || f->iff_af == 28;
        if (fam && (f->iff_flags & r.famflag)) {
            *out = l;
            return 0;
        }
    }
    return ENOENT;
}

int rts_rtcsmbuild(int op, int kind, uint32_t seq, u_int classidx, ifl* l, mbuf** reply, mbuf* stats) {
    int rkind;
    if (kind == RTCS_KIND_SOURCE) rkind = classidx != 0 ? 4 : 5;
    else if (kind == RTCS_KIND_DEST) rkind = classidx != 0 ? 6 : 7;
    else if (kind == RTCS_KIND_IFONLY) rkind = 8;
    else return EINVAL;
    int table = rule_of(kind).table;
    const char* cname = rkind == 4 || rkind == 6 ? class_name(table, classidx) : nullptr;
    const char* iname = l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : nullptr;
    int cn = cut(cname, RTCS_CLASSNAME_MAX), in = cut(iname, RTCS_IFNAME_MAX);
    int statslen = 0;
    if (stats != nullptr) {
        if (rkind == 4 || rkind == 6) {
            if (stats->m_pkthdr.len < RTCS_RECORD_LEN) return EINVAL;
            statslen = 16;
        } else if (rkind != 8) {
            if (int err = stats_block_len(stats, table, &statslen); err != 0) return err;
        }
    }
    int len = RTCS_MSG_LEN + name_part(cn) + name_part(in) + statslen;
    // Sized whole before writing: a long reply never runs out of room half way.
    mbuf* m = rts_getbuf(len, nullptr, M_DONTWAIT);
    if (m == nullptr) return ENOBUFS;
    rts_rtcsmsg b = {};
    b.h.len = static_cast<uint16_t>(len);
    b.h.version = rts_version(RTS_MSG_RTCS);
    b.h.type = RTS_MSG_RTCS;
    b.h.seq = seq;
    b.h.fixedlen = RTCS_MSG_LEN;
    b.h.op = static_cast<uint8_t>(op);
    b.classidx = static_cast<uint16_t>(classidx);
    b.ifl = l->ifl_snmp;
    b.unit = l->ifl_unit;
    b.cnamelen = static_cast<uint8_t>(cn != 0 ? cn + 1 : 0);
    b.inamelen = static_cast<uint8_t>(in != 0 ? in + 1 : 0);
    b.kind = static_cast<uint8_t>(rkind);
    b.datalen = static_cast<uint16_t>(statslen);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    auto put_name = [&w](const char* s, int n) {
        if (n == 0) return;
        char buf[RTCS_CLASSNAME_MAX + 1] = {};
        memcpy(buf, s, static_cast<size_t>(n));
        rts_wput(&w, buf, n + 1);
    };
    put_name(cname, cn);
    put_name(iname, in);
    if (statslen == 16) {
        uint8_t counters[16];
        m_copydata(stats, RTCS_COUNTERS_OFF, 16, reinterpret_cast<caddr_t>(counters));
        rts_wput(&w, counters, 16);
    } else if (statslen != 0) {
        stats_block_put(&w, stats, table);
    }
    rts_check_put("rts_rtcsmbuild", len, w.total);
    m->m_flags |= M_EOR;
    *reply = m;
    return 0;
}

int rts_rtcsmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_RTCS), RTCS_MSG_LEN)) return err;
    rts_rtcsmsg b;
    int fixed = read_fixed(m, &b);
    const int sizes[3] = {b.cnamelen, b.inamelen, b.datalen};
    int off[4];
    rts_parts_layout(fixed, sizes, 3, off);
    if (off[3] > m->m_pkthdr.len || off[3] > RTS_MSG_MAXLEN) return EMSGSIZE;
    int op = b.h.op;
    uint16_t classidx = b.classidx;
    ifl* l = nullptr;
    mbuf* stats = nullptr;
    RtsRequestFrame frame(cb, RTS_MSG_RTCS, op, nullptr);
    int err = rtcs_request(op, b.kind, b.af, &classidx, b.cnamelen, m->m_data + off[0], b.ifl, b.inamelen,
                           m->m_data + off[1], b.unit, &l, &stats);
    if (err == 0 && op == RTM_OP_GET) {
        err = rts_rtcsmbuild(op, b.kind, b.h.seq, classidx, l, reply, stats);
        if (err == 0) err = RTS_PROC_REPLY;
    }
    if (stats != nullptr) m_freem(stats);
    return err;
}

// ---------------------------------------------------------------- type 22

namespace {

struct rtcos_ifs {
    ifstate head;
    uint16_t index;  // recorded at delete
};

uint16_t rtcos_index(ifstate** obj, ifstate_handle* h) {
    if (obj != nullptr) return container_of(obj, &rt_cos_data::rcd_ifstate)->rcd_index;
    return reinterpret_cast<rtcos_ifs*>(ifs_of(h))->index;
}

void rts_rtcos_ifstate_free(ifstate* e) {
    ift_remove(&rt_cos_data_iftable, reinterpret_cast<rtcos_ifs*>(e)->index);
    free(e, M_IFSTATE);
}

int rts_rtcos_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    uint8_t id[8] = {};
    uint16_t idx = rtcos_index(obj, h);
    memcpy(id, &idx, sizeof idx);
    if (buf != nullptr) memcpy(buf, id, sizeof id);
    return sizeof id;
}

void* rts_rtcos_get_handle(ifstate*, int) { return nullptr; }

void rts_rtcos_log(ifstate* e, const char* tag, char* buf, int size, int) {
    snprintf(buf, static_cast<size_t>(size), "%s  RTCOS: index %d \n", tag, rtcos_index(ifs_obj(e), &e->ifs_h));
}

const rts_ifstate_methods rts_rtcos_methods = {.ifstate_free = rts_rtcos_ifstate_free,
                                               .ifstate_info = rts_rtcos_ifstate_info,
                                               .get_handle = rts_rtcos_get_handle,
                                               .log = rts_rtcos_log};

}  // namespace

void rts_rtcos_ifstate_attach(rt_cos_data* d) {
    auto* s = static_cast<rtcos_ifs*>(malloc(sizeof(rtcos_ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    ifstate_handle* h;
    rts_ifstate_new(&s->head, IFS_KIND_RTCOS, &d->rcd_ifstate, &h, 0, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

void rts_rtcos_ifstate_detach(rt_cos_data* d) {
    auto* s = reinterpret_cast<rtcos_ifs*>(d->rcd_ifstate);
    rts_ifstate_stamp(&s->head.ifs_h);
    s->index = d->rcd_index;
    rts_ifstate_del(&s->head);
}

void rts_rtcos_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_RTCOS, &rts_rtcos_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_rtcs", __LINE__);
}
SYSINIT(rts_rtcos_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_rtcos_ifstate_init, nullptr);

}  // namespace rk
