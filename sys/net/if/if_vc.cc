// Circuits of a unit: a tree by number, statistics blocks, and their reports.
#include "net/if/if_vc.h"

#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/net_notify.h"

namespace rk {

static_assert(offsetof(ifvc, ifvc_key) == sizeof(patricia_node));

static void vc_key(uint32_t num, uint8_t* key) {
    key[0] = static_cast<uint8_t>(num >> 24);
    key[1] = static_cast<uint8_t>(num >> 16);
    key[2] = static_cast<uint8_t>(num >> 8);
    key[3] = static_cast<uint8_t>(num);
}

static ifvc* node_vc(patricia_node* n) { return PATRICIA_RECORD(n, ifvc, ifvc_node); }

// Units without statistics (flag 0x0010) get none for their circuits either; when only one
// block can be had the circuit goes without both.
static void vc_stats_alloc(ifvc* vc) {
    if (vc->ifvc_ifl->ifl_flags & IFLF_NOPRIMARY_LO) return;
    constexpr u_int size = IFVC_STAT_WORDS * sizeof(uint32_t);
    vc->ifvc_stats = static_cast<uint32_t*>(malloc(size, M_IFSTAT, M_NOWAIT | M_ZERO));
    if (vc->ifvc_stats == nullptr) return;
    vc->ifvc_stats_base = static_cast<uint32_t*>(malloc(size, M_IFSTAT, M_NOWAIT | M_ZERO));
    if (vc->ifvc_stats_base == nullptr) {
        free(vc->ifvc_stats, M_IFSTAT);
        vc->ifvc_stats = nullptr;
    }
}

void ifvc_add(ifl* l, ifvc* vc, uint32_t num) {
    if (l->ifl_circuits.top == nullptr) patricia_root_init(&l->ifl_circuits, false, 4, 0);
    vc->ifvc_num = num;
    vc_key(num, vc->ifvc_key);
    vc->ifvc_ifl = l;
    patricia_node_init_length(&vc->ifvc_node, 4);
    if (!patricia_add(&l->ifl_circuits, &vc->ifvc_node)) panic("ifvc_add already added");
    vc_stats_alloc(vc);
}

void ifvc_remove(ifvc* vc) {
    log(LOG_DEBUG, "%s: removing ifvc=%x num=%d vcdlci=%x\n", "ifvc_remove",
        static_cast<u_int>(reinterpret_cast<uintptr_t>(vc)), vc->ifvc_num, vc->ifvc_vcdlci);
    if (vc->ifvc_ifl == nullptr || !patricia_delete(&vc->ifvc_ifl->ifl_circuits, &vc->ifvc_node))
        panic("ifvc_remove already removed");
    // The blocks were ours to allocate; the record itself is the driver's.
    if (vc->ifvc_stats != nullptr) free(vc->ifvc_stats, M_IFSTAT);
    if (vc->ifvc_stats_base != nullptr) free(vc->ifvc_stats_base, M_IFSTAT);
    vc->ifvc_stats = vc->ifvc_stats_base = nullptr;
    vc->ifvc_ifl = nullptr;
}

ifvc* ifvc_find(patricia_root* circuits, uint32_t num) {
    uint8_t key[4];
    vc_key(num, key);
    patricia_node* n = patricia_get(circuits, 4, key);
    return n != nullptr ? node_vc(n) : nullptr;
}

ifvc* ifvc_get(ifl* l, uint32_t num) { return ifvc_find(&l->ifl_circuits, num); }

ifvc* ifvc_getnext(ifl* l, uint32_t num) {
    uint8_t key[4];
    vc_key(num, key);
    patricia_node* n = patricia_getnext(&l->ifl_circuits, 4, key, false);
    return n != nullptr ? node_vc(n) : nullptr;
}

ifvc* ifvc_findnext(ifl* l, ifvc* vc) {
    patricia_node* n = patricia_find_next(&l->ifl_circuits, vc != nullptr ? &vc->ifvc_node : nullptr);
    return n != nullptr ? node_vc(n) : nullptr;
}

// The next circuit is fetched first so the function may remove the one it is given.
int ifvc_walk(ifl* l, int (*fn)(ifvc*, void*), void* arg) {
    int rv = 0;
    for (ifvc* vc = ifvc_findnext(l, nullptr); vc != nullptr;) {
        ifvc* next = ifvc_findnext(l, vc);
        rv = fn(vc, arg);
        vc = next;
    }
    return rv;
}

void ifvc_free_stats(ifvc_stats* s) {
    for (void*& b : s->ivs_block) {
        if (b != nullptr) free(b, M_IFSTAT);
        b = nullptr;
    }
}

int ifvc_request(int op, u_int ifl_index, u_int ifd_index, u_int namelen, const char* name,
                 u_int unit, uint32_t num, void* arg, ifvc** out) {
    ifl* l = nullptr;
    if (ifl_index != 0) {
        l = ifl_lookup(ifl_index);
    } else {
        ifd* d = ifd_index == 0 && namelen != 0 ? ifd_find(name, namelen)
                                                : static_cast<ifd*>(ift_lookup(&ifdevtable, ifd_index));
        if (d != nullptr) l = ifl_find(d, unit);
    }
    if (l == nullptr) return ENOENT;
    const ifd_procs& p = l->ifl_dev->ifd_procs_;
    if (p.ifvcconfig == nullptr || p.ifvcinfo == nullptr) return EOPNOTSUPP;
    if (num != 0) {
        int err = p.ifvcinfo(l, &num);
        if (err != 0) return err;
    }
    ifvc* vc;
    switch (op) {
    case RTM_OP_GET:
    case 6:
        vc = num != 0 ? ifvc_get(l, num) : nullptr;
        break;
    case RTM_OP_GETNEXT:
        vc = num != 0 ? ifvc_getnext(l, num) : ifvc_findnext(l, nullptr);
        break;
    default:
        return EOPNOTSUPP;
    }
    if (vc == nullptr) return ENOENT;
    int err = p.ifvcconfig(l, op, vc, arg);
    if (err == 0 && op == 6 && vc->ifvc_stats != nullptr)
        memcpy(vc->ifvc_stats_base, vc->ifvc_stats, IFVC_STAT_WORDS * sizeof(uint32_t));
    if (out != nullptr) *out = vc;
    return err;
}

void ifvc_attached(ifvc* vc) {
    if (rts_ifvclisteners) rts_ifvcreport(RTM_OP_ADD, vc, 1);
}

void ifvc_detaching(ifvc* vc) {
    if (rts_ifvclisteners) rts_ifvcreport(RTM_OP_DELETE, vc, 1);
    net_replicate(&net_replication_ops::ifvc_detach, vc);
}

void ifvc_changed(ifvc* vc) {
    if (rts_ifvclisteners) rts_ifvcreport(RTM_OP_CHANGE, vc, 1);
    net_replicate(&net_replication_ops::ifvc_change, vc);
}

void ifvp_attached(ifvp* vp) {
    if (rts_ifvplisteners) rts_ifvpreport(RTM_OP_ADD, vp, 1);
}
void ifvp_detaching(ifvp* vp) {
    if (rts_ifvplisteners) rts_ifvpreport(RTM_OP_DELETE, vp, 1);
}
void ifvp_changed(ifvp* vp) {
    if (rts_ifvplisteners) rts_ifvpreport(RTM_OP_CHANGE, vp, 1);
}

int rxlabel_request(int, u_int, uint32_t, rxlabel** out) {
    *out = nullptr;
    return 0;
}

int txlabel_request(int, u_int, u_int, const uint8_t*, uint32_t) { return 0; }

}  // namespace rk
