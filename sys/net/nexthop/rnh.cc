// Next hops: the index space, allocation, the lifetime operations and references.
#include "net/nexthop/rnh.h"

#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "kern/support/ratelimit.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_addi.h"
#include "net/route/route_table.h"
#include "kern/sysctl/sysctl.h"
#include "net/net_notify.h"
#include "net/net_request.h"

namespace rk {

ift rnhtable;
u_int rnhtable_public_entry_start;
SYSCTL_UINT(_net, OID_AUTO, rnh_public_entry_start, CTLFLAG_RD, &rnhtable_public_entry_start, 0);
int rnh_frozen;

// Families with reserved next hops, in offset order, ended by 0.
static const uint8_t af_reserved_nh_offset_table[] = {2, 28, 33, 7, 0};

int rt_table_max_af_with_reserved_nexthops() { return RT_AF_WITH_RESERVED_NH; }

int rt_table_af_reserved_nh_offset(int af) {
    for (int i = 0; af_reserved_nh_offset_table[i] != 0; i++)
        if (af_reserved_nh_offset_table[i] == af) return i;
    return -1;
}

u_int rtb_table_nh_index_to_use(int af) {
    int off = rt_table_af_reserved_nh_offset(af);
    if (off < 0) panic("%s called with bad family value %d", "rtb_table_nh_index_to_use", af);
    return static_cast<u_int>(off) + 1;
}

u_int rtb_perm_nh_index_to_use(const rtb* t, int slot) {
    int off = rt_table_af_reserved_nh_offset(t->rtb_af);
    int f = rt_table_max_af_with_reserved_nexthops();
    if (t->rtb_id == 0 && off >= 0) return static_cast<u_int>(f + 8 * off + slot + 1);
    net_request* current_rtcb = net_current_request();
    if (net_replicating_backup() && current_rtcb != nullptr && current_rtcb->rtcb_master_indexes) {
        rtcb_obj_index* addi = current_rtcb->rtcb_addi;
        RK_ASSERT(addi && current_rtcb->rtcb_type == RTCB_MSG_TABLE);  // the text is the panic message
        return addi[slot].value;
    }
    return 0;
}

void rnhtable_init() {
    int f = rt_table_max_af_with_reserved_nexthops();
    ift_init(&rnhtable, 3, static_cast<u_int>((f + 8 * f) / 64 + 1));
    rnhtable_public_entry_start = static_cast<u_int>(((f + 8 * f) / 64) * 64 + 256);
}

static crv_ratelimit_cookie rnh_alloc_cookie;

rnh* rnh_alloc2(size_t size, u_int index, int priv) {
    void* caller = __builtin_return_address(0);
    if (rnh_frozen || !ift_index_ok(index)) return nullptr;
    auto* nh = static_cast<rnh*>(malloc(size, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
    if (nh == nullptr) return nullptr;
    nh->rnh_af = 0;
    nh->rnh_private = priv ? 1 : 0;
    // Visible by index from here on: until its creator fills it, it discards.
    nh->rnh_output = discard_output;
    u_int requested = index;
    if (index != 0) {
        if (ift_lookup(&rnhtable, index) != nullptr || ift_insert(&rnhtable, nh, index) != 0) {
            free(nh, M_RTNEXTHOP);
            nh = nullptr;
        } else {
            nh->rnh_index = static_cast<uint16_t>(index);
        }
    } else {
        uint16_t idx;
        if (ift_alloc(&rnhtable, nh, nullptr, &idx, priv != 0) != 0) {
            if (crv_ratelimit_throttle_allows(&rnh_alloc_cookie))
                log(LOG_WARNING, "Nexthop index allocation failed: index space exhausted.\n");
            free(nh, M_RTNEXTHOP);
            nh = nullptr;
        } else {
            nh->rnh_index = idx;
        }
    }
    if (net_replicating_backup() && !priv) {
        if (requested == 0)
            log(LOG_ERR, "%s: nhindex 0 for public nexthop unexpected, assigning %d (caller=0x%x)\n",
                "rnh_alloc2", nh != nullptr ? nh->rnh_index : 0, ptr_word(caller));
        if (nh == nullptr)
            log(LOG_ERR, "%s: nhindex %d could not be allocated (caller=0x%x)", "rnh_alloc2",
                requested, ptr_word(caller));
    }
    return nh;
}

void rnh_attach(rnh* nh) {
    nh->rnh_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
    if (rts_nhlisteners) rts_nhreport(RTM_OP_ADD, nh);
    net_replicate(&net_replication_ops::rnh_attach, nh);
}

void rnh_change(rnh* nh) {
    if (rts_nhlisteners) rts_nhreport(RTM_OP_CHANGE, nh);
    net_replicate(&net_replication_ops::rnh_change, nh);
}

void rnh_free(rnh* nh) {
    if (rts_nhlisteners) rts_nhreport(RTM_OP_DELETE, nh);
    // Also without an entry: the replication gives back the index of one it never told of.
    net_replicate(&net_replication_ops::rnh_detach, nh);
    if (nh->rnh_index != 0 && ift_lookup(&rnhtable, nh->rnh_index) == nh)
        ift_invalidate(&rnhtable, nh->rnh_index);
    free(nh, M_RTNEXTHOP);
}

void rnh_detach(rnh* nh) {
    bool dead;
    {
        SplGuard g(splimp);
        dead = nh->rnh_refcnt != 0;
        if (dead) {
            // Routes still point here: they discard until they are changed.
            nh->rnh_output = ifoutput_discard;
            nh->rnh_type = RNH_DISCARD;
            nh->rnh_flags = RNHF_TRANSIT | RNHF_DEAD | RNHF_NOREF_FREE;
            nh->rnh_rt = nullptr;
            nh->rnh_gateway = nullptr;
            nh->rnh_iff = nullptr;
            nh->rnh_ifa = nullptr;
        }
    }
    if (!dead) {
        rnh_free(nh);
        return;
    }
    rnh_change(nh);
}

void rnh_noref(rnh* nh) {
    if (!(nh->rnh_flags & RNHF_DEAD) && nh->rnh_iff != nullptr &&
        nh->rnh_iff->iff_procs_ != nullptr && nh->rnh_iff->iff_procs_->nhfree != nullptr) {
        nh->rnh_iff->iff_procs_->nhfree(nh);
        return;
    }
    // Without a family procedure the kind's own free still releases what it holds.
    if (!(nh->rnh_flags & RNHF_DEAD) && rnh_kinds_free(nh)) return;
    rnh_free(nh);
}

void rnh_ref(rnh* nh) {
    SplGuard g(splimp);
    nh->rnh_refcnt++;
}

void rnh_unref(rnh* nh) {
    bool gone;
    {
        SplGuard g(splimp);
        if (nh->rnh_refcnt > 0) nh->rnh_refcnt--;
        gone = nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_NOREF_FREE);
    }
    if (gone) rnh_noref(nh);
}

void rnh_free_if_unused(rnh* nh) {
    if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_NOREF_FREE)) rnh_noref(nh);
}

void rnh_freeze() { rnh_frozen = 1; }
void rnh_unfreeze() { rnh_frozen = 0; }

bool rnh_is_private(const rnh* nh) { return nh == nullptr || nh->rnh_private; }

int rnh_set_af(rnh* nh, void* arg) {
    auto* af = static_cast<uint8_t*>(arg);
    if (nh == nullptr || af == nullptr) return EINVAL;
    if (*af != 0 && *af != nh->rnh_af) {
        nh->rnh_af = *af;
        rnh_change(nh);
    }
    return 0;
}

int rnh_get_af(const rnh* nh, uint8_t* af) {
    if (nh == nullptr || af == nullptr) return EINVAL;
    if (nh->rnh_type == RNH_UNICAST && nh->rnh_iff != nullptr) *af = nh->rnh_iff->iff_af;
    return 0;
}

int rnh_set_pfe(rnh* nh, void* arg) {
    auto* pfe = static_cast<uint8_t*>(arg);
    if (nh == nullptr || pfe == nullptr) return EINVAL;
    if (*pfe != 0 && nh->rnh_pfe == 0) {
        nh->rnh_pfe = *pfe;
        net_replicate(&net_replication_ops::rnh_pfe_change, nh);
    }
    return 0;
}

int rnh_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn) {
    uint8_t d = 4;
    if (depth == nullptr) depth = &d;
    int rv = fn(nh, arg);
    if (rv != 0) return rv;
    switch (nh->rnh_type) {
    case RNH_UNILIST: return rtnhlist_traverse(nh, depth, arg, fn);
    case RNH_INDEXED: return rtnhidxd_traverse(nh, depth, arg, fn);
    case RNH_INDIRECT: return rnhindr_traverse(nh, depth, arg, fn);
    default: return 0;
    }
}

// A backup engine serving a request that carries the master's indexes.
static rtcb_obj_index* addi_array() {
    net_request* current_rtcb = net_current_request();
    if (!net_replicating_backup() || current_rtcb == nullptr || !current_rtcb->rtcb_master_indexes)
        return nullptr;
    rtcb_obj_index* addi = current_rtcb->rtcb_addi;
    RK_ASSERT(addi && current_rtcb->rtcb_type == 2);  // RTCB_MSG_ROUTE: the text is the panic message
    return addi;
}

void rnh_addi_get_nhindex(u_int* nh_index, u_int* other) {
    rtcb_obj_index* addi = addi_array();
    if (nh_index != nullptr) *nh_index = addi != nullptr ? addi[ADDI_RNH_NH].value : 0;
    if (other != nullptr) *other = addi != nullptr ? addi[ADDI_RNH_OTHER].value : 0;
}

int rnh_addi_set_nhindex(u_int a, u_int b) {
    net_request* current_rtcb = net_current_request();
    if (current_rtcb == nullptr || current_rtcb->rtcb_type != RTCB_MSG_ROUTE || current_rtcb->rtcb_addi == nullptr)
        return -1;
    current_rtcb->rtcb_addi[ADDI_RNH_OTHER].value = static_cast<uint16_t>(a);
    current_rtcb->rtcb_addi[ADDI_RNH_NH].value = static_cast<uint16_t>(b);
    return 0;
}

int discard_output(rnh*, mbuf* m, int) {
    m_freem(m);
    return 0;
}

int ifoutput_discard(rnh*, mbuf* m, int) {
    m_freem(m);
    return EHOSTUNREACH;
}

rnh* rnh_rtcb_getnext_rnh(const net_request* req, u_int index) {
    bool priv_only = net_request_read_mode(req);
    for (;;) {
        auto* nh = static_cast<rnh*>(ift_getnext(&rnhtable, index, priv_only));
        if (nh == nullptr) return nullptr;
        if (net_request_op_ok(req, rnh_is_private(nh), RTM_OP_GETNEXT)) return nh;
        index = nh->rnh_index;
    }
}

}  // namespace rk
