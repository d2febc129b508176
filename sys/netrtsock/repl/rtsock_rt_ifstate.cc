// Replication of route tables, routes and next hops: their entries, the parents a client
// must see first, which client types see a route (by who caused it), and next-hop indexes
// kept reserved until every client has seen the delete. Called by the route code at splnet.
#include "kern/kernel.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/support/malloc_pool.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/wait_context.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "net/route/rt_cos.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/repl/rtsock_rt_ifs.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

rts_ifstate_trace_fn rts_ifstate_trace;

static void trace(const char* what, int kind, const void* obj) {
    if (rts_ifstate_trace != nullptr) rts_ifstate_trace(what, kind, obj);
}

#ifdef __i386__
static_assert(sizeof(rts_resolve_ident) == 16);
#endif

void rts_rnh_resolve_ident_free(rts_resolve_ident* id) {
    *id->prevp = id->next;
    if (id->next != nullptr) id->next->prevp = id->prevp;
    free(id, M_IFSTATE);
    rts_ifs_stats[IFS_ST_RESOLVE]--;
}

void rts_rnh_resolve_list_free(rts_resolve_block* b) {
    while (b->first != nullptr) rts_rnh_resolve_ident_free(b->first);
}

int rts_rnh_resolve_ifstate_attach(rnh* nh, u_int index, rts_ifs_client* c) {
    if (index == 0 || rnh_lookup(index) == nullptr || nh->rnh_ifstate == nullptr) return EINVAL;
    uint32_t mask = c != nullptr ? 1u << c->number : rts_ifstate_interest_mask(IFS_KIND_RNH, 4);
    auto* e = reinterpret_cast<rnh_ifs*>(nh->rnh_ifstate);
    for (rts_resolve_ident* id = e->resolve.first; id != nullptr; id = id->next)
        if (id->index == index) {
            id->mask |= mask;
            return 0;
        }
    auto* id = static_cast<rts_resolve_ident*>(malloc(sizeof(rts_resolve_ident), M_IFSTATE, M_NOWAIT | M_ZERO));
    if (id == nullptr) return ENOMEM;
    id->index = static_cast<uint16_t>(index);
    id->mask = mask;
    id->next = e->resolve.first;
    id->prevp = &e->resolve.first;
    if (id->next != nullptr) id->next->prevp = &id->next;
    e->resolve.first = id;
    rts_ifs_stats[IFS_ST_RESOLVE]++;
    return 0;
}

const rts_resolve_ident* rts_rnh_resolve_list(const rnh* nh) {
    return nh->rnh_ifstate != nullptr ? reinterpret_cast<const rnh_ifs*>(nh->rnh_ifstate)->resolve.first : nullptr;
}

// Interrupts and the packet path (route expiry, neighbour next hops) never sleep for
// replication memory; without it their objects go unreplicated or their deletes untold.
static int may_wait() { return context_may_wait() ? M_WAITOK : M_NOWAIT; }

template <typename E>
static E* entry_alloc() {
    return static_cast<E*>(malloc(sizeof(E), M_IFSTATE, may_wait() | M_ZERO));
}

// The first of the given parent entries that still owes the client its add.
static ifstate* first_parent(rts_ifs_client* c, ifstate* const* parents, int n) {
    for (int i = 0; i < n; i++)
        if (ifstate* e = rts_ifstate_chk_if_interesting(c, parents[i], 1)) return e;
    return nullptr;
}

static ifstate* rts_rtb_ifstate_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    rtb* t = rtb_of(obj);
    ifl* l = ifl_find(&ifd_local, t->rtb_id);
    iff* f = l != nullptr ? iff_find(l, t->rtb_af) : nullptr;
    ifstate* p[1] = {f != nullptr ? f->iff_ifstate.ifs_entry : nullptr};
    return first_parent(c, p, 1);
}

static ifstate* rts_rt_ifstate_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    rt* r = rt_of(obj);
    rtb* t = rt_table_lookup((*obj)->ifs_h.ifs_af, r->rt_tableid);
    const rnh* rpf = rtx_rpf(r);
    const rt_cos_data* cos = rtx_cos(r);
    ifstate* p[4] = {t != nullptr ? t->rtb_ifstate : nullptr, r->rt_nh != nullptr ? r->rt_nh->rnh_ifstate : nullptr,
                     rpf != nullptr ? rpf->rnh_ifstate : nullptr, cos != nullptr ? cos->rcd_ifstate : nullptr};
    return first_parent(c, p, 4);
}

int rts_rnh_links(const rnh* nh, rnh** out) {
    int n = 0;
    switch (nh->rnh_type) {
    case RNH_INDIRECT:
        if (rnh* t = reinterpret_cast<const rnh_indirect*>(nh)->rnhi_target) out[n++] = t;
        break;
    case RNH_UNILIST: {
        const auto* l = reinterpret_cast<const rnh_list*>(nh);
        for (u_int i = 0; i < l->rnhl_nhops && i < RNH_MAX_MEMBERS; i++)
            if (l->rnhl_slots[i].nh != nullptr) out[n++] = l->rnhl_slots[i].nh;
        break;
    }
    case RNH_INDEXED: {
        const auto* x = reinterpret_cast<const rnh_idxd*>(nh);
        for (u_int i = 0; i < x->rnhx_count && i < RNHX_MAX_ENTRIES; i++)
            if (x->rnhx_members[i] != nullptr) out[n++] = x->rnhx_members[i];
        break;
    }
    case RNH_SAMPLE: {
        const auto* x = reinterpret_cast<const rnh_sample*>(nh);
        for (u_int i = 0; i < x->rnhs_count && i < RNH_MAX_MEMBERS; i++)
            if (x->rnhs_members[i] != nullptr) out[n++] = x->rnhs_members[i];
        break;
    }
    case RNH_SERVICE:
        if (rnh* t = reinterpret_cast<const rnh_service*>(nh)->rnhv_target) out[n++] = t;
        break;
    default:
        break;
    }
    return n;
}

static ifstate* rts_rnh_ifstate_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    rnh* nh = rnh_of(obj);
    ifstate* p[3 + RNH_MAX_MEMBERS] = {nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifstate.ifs_entry : nullptr,
                                       nh->rnh_ifa != nullptr ? nh->rnh_ifa->ifa_ifstate.ifs_entry : nullptr};
    int n = 2;
    // A discard or local next hop of an interface route waits for that route's unit.
    if ((nh->rnh_type == RNH_DISCARD || nh->rnh_type == RNH_LOCAL) && nh->rnh_rt != nullptr) {
        ifl* l = ifl_lookup(nh->rnh_rt->rt_ifl);
        if (l != nullptr) p[n++] = l->ifl_ifstate.ifs_entry;
    }
    rnh* links[RNH_MAX_MEMBERS];
    for (int i = 0, k = rts_rnh_links(nh, links); i < k; i++) p[n++] = links[i]->rnh_ifstate;
    if (ifstate* e = first_parent(c, p, n)) return e;
    // An interface-list next hop waits for the units it names.
    if (const iflist* l = iflt_nh_list(nh))
        for (u_int i = 0; i < l->il_count; i++)
            if (ifl* u = ifl_lookup(l->il_entries[i]))
                if (ifstate* e = rts_ifstate_chk_if_interesting(c, u->ifl_ifstate.ifs_entry, 1)) return e;
    return nullptr;
}

static void rts_rnh_ifstate_free(ifstate* e) {
    auto* n = reinterpret_cast<rnh_ifs*>(e);
    rts_rnh_resolve_list_free(&n->resolve);
    // Only now may a new next hop take the index.
    if (n->release != nullptr) n->release(n->index);
    else if (n->snap != nullptr && n->snap->index != 0) ift_remove(&rnhtable, n->snap->index);
    else if (n->snap == nullptr && n->index != 0) ift_remove(&rnhtable, n->index);
    if (n->snap != nullptr) free(n->snap, M_IFSTATE);
    free(e, M_IFSTATE);
}

static void rts_rtb_ifstate_free(ifstate* e) {
    if (auto* snap = reinterpret_cast<rtb_ifs*>(e)->snap) free(snap, M_IFSTATE);
    free(e, M_IFSTATE);
}

// Route entries come from a pool of their exact size, not the 64-byte class.
static malloc_pool rt_ifs_pool = {M_IFSTATE, sizeof(rt_ifs), nullptr};

static void rts_rt_ifstate_free(ifstate* e) {
    if (void* snap = ifs_gone_data(e)) free(snap, M_IFSTATE);
    malloc_pool_put(&rt_ifs_pool, e);
}

static void* rts_rnh_get_handle(ifstate* e, int which) {
    return which == 2 ? &reinterpret_cast<rnh_ifs*>(e)->resolve : nullptr;
}

// Types without a replay and selective rules of their own.
static void rts_rt_retrospect(int, ifstate** obj, ifstate_handle* h, rts_ifs_client* c) {
    rts_ifstate_stamp(h);
    if (obj == nullptr) return;
    const rt* r = rt_of(obj);
    bool keep = c->type == 0 || (c->type == 1 && (r->rt_flags & RTF_REPLICATED)) || (c->type == 2 && (r->rt_flags & 0x80));
    if (!keep) ifs_of(h)->ifs_clients[IFS_OPI_ADD] &= ~(1u << c->number);
}

static const rts_ifstate_methods rts_rtb_methods = {.asyncmsg = rts_rtbasyncmsg,
                                                    .get_parent = rts_rtb_ifstate_depend,
                                                    .ifstate_free = rts_rtb_ifstate_free,
                                                    .ifstate_info = rts_rtb_ifstate_info,
                                                    .log = rts_rtb_log};
static const rts_ifstate_methods rts_rt_methods = {.asyncmsg = rts_rtasyncmsg,
                                                   .get_parent = rts_rt_ifstate_depend,
                                                   .ifstate_free = rts_rt_ifstate_free,
                                                   .ifstate_info = rts_rt_ifstate_info,
                                                   .retrospect = rts_rt_retrospect,
                                                   .log = rts_rt_log};
static const rts_ifstate_methods rts_rnh_methods = {.asyncmsg = rts_rnhasyncmsg,
                                                    .get_parent = rts_rnh_ifstate_depend,
                                                    .ifstate_free = rts_rnh_ifstate_free,
                                                    .ifstate_info = rts_rnh_ifstate_info,
                                                    .get_handle = rts_rnh_get_handle,
                                                    .log = rts_rnh_log};

void rts_rt_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_RTB, &rts_rtb_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_RNH, &rts_rnh_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_RT, &rts_rt_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_rt_ifstate", __LINE__);
}
SYSINIT(rts_rt_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_rt_ifstate_init, nullptr);

// ---------------------------------------------------------------- route tables

void rts_rtb_ifstate_attach(rtb* t) {
    trace("attach", IFS_KIND_RTB, t);
    auto* e = entry_alloc<rtb_ifs>();
    ifstate_handle* h;
    rts_ifstate_new(&e->head, IFS_KIND_RTB, &t->rtb_ifstate, &h, 0, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

void rts_rtb_ifstate_change(rtb* t) {
    if (t->rtb_ifstate == nullptr) return;
    trace("change", IFS_KIND_RTB, t);
    rts_ifstate_stamp(&t->rtb_ifstate->ifs_h);
    rts_ifstate_chg(t->rtb_ifstate, nullptr, 0);
}

void rts_rtb_ifstate_detach(rtb* t) {
    trace("detach", IFS_KIND_RTB, t);
    RK_ASSERT(t->rtb_ifstate);
    auto* s = static_cast<rtb_snapshot*>(malloc(sizeof(rtb_snapshot), M_IFSTATE, M_WAITOK | M_ZERO));
    rts_rtb_snapshot_fill(t, s);
    reinterpret_cast<rtb_ifs*>(t->rtb_ifstate)->snap = s;
    rts_ifstate_stamp(&t->rtb_ifstate->ifs_h);
    rts_ifstate_del(t->rtb_ifstate);
}

// ---------------------------------------------------------------- routes

constexpr int CTSET_SHARED = IFS_CTSET_SOCKET | IFS_CTSET_FORWARDING;

// A route change is shared unless a routing-socket request of another kind (an interface
// request that makes routes) or process 0 at start-up caused it.
static bool route_change_shared() {
    if (const rtcb* cb = rts_current_request()) return cb->rtcb_type == 0 || cb->rtcb_type == 2;
    if (curproc != nullptr && curproc->p_pid != 0) return true;
    return !context_may_wait();  // an interrupt
}

void rts_rt_ifstate_attach(rt* r, int af, void*) {
    trace("attach", IFS_KIND_RT, r);
    auto* e = static_cast<rt_ifs*>(malloc_pool_get(&rt_ifs_pool, may_wait() | M_ZERO));
    if (e == nullptr) return;
    e->head.ifs_h.ifs_af = static_cast<uint8_t>(af);
    bool shared = route_change_shared();
    if (shared) r->rt_flags |= RTF_REPLICATED;
    ifstate_handle* h;
    rts_ifstate_selective_add(&e->head, IFS_KIND_RT, &r->rt_ifstate, &h, shared ? CTSET_SHARED : IFS_CTSET_SOCKET, 1,
                              rt_is_private(r));
    rts_ifstate_stamp(h);
}

void rts_rt_ifstate_change(rt* r, rt* old, int) {
    if (old != nullptr && old != r && old->rt_ifstate != nullptr) {
        rts_ifstate_replace_parent(old->rt_ifstate, &r->rt_ifstate);
        r->rt_flags = static_cast<uint16_t>((r->rt_flags & ~RTF_REPLICATED) | (old->rt_flags & RTF_REPLICATED));
    }
    if (r->rt_ifstate == nullptr) return;
    trace("change", IFS_KIND_RT, r);
    rts_ifstate_stamp(&r->rt_ifstate->ifs_h);
    rts_ifstate_selective_chg(r->rt_ifstate, nullptr, route_change_shared() ? CTSET_SHARED : IFS_CTSET_SOCKET, 0,
                              IFS_KIND_RT);
}

void rts_rt_ifstate_change_for_type(rt* r, int ctype) {
    if (r->rt_ifstate == nullptr) return;
    rts_ifstate_selective_chg(r->rt_ifstate, nullptr, 1 << ctype, 0, IFS_KIND_RT);
}

static rt_snapshot* rt_snap(const rt* r) {
    int kb = rts_keybytes(r->rt_keylen);
    auto* s = static_cast<rt_snapshot*>(malloc(sizeof(rt_snapshot) + static_cast<size_t>(kb), M_IFSTATE,
                                               may_wait() | M_ZERO));
    if (s == nullptr) return nullptr;
    s->type = r->rt_type;
    s->nhtype = r->rt_nh != nullptr ? r->rt_nh->rnh_type : 0;
    s->nhindex = r->rt_nh != nullptr ? r->rt_nh->rnh_index : 0;
    s->ifl = r->rt_ifl;
    s->keybits = r->rt_keylen;
    s->tableid = r->rt_tableid;
    s->value = rtx_creator(r);
    memcpy(s + 1, rt_keyp(r), (r->rt_keylen + 7) / 8);
    return s;
}

void rts_rt_ifstate_detach(rt* r, int) {
    if (r->rt_ifstate == nullptr) return;
    trace("detach", IFS_KIND_RT, r);
    ifstate* e = r->rt_ifstate;
    rt_snapshot* snap = rt_snap(r);
    rts_ifstate_stamp(&e->ifs_h);
    e->ifs_client_refs++;  // kept for the resync below
    if (route_change_shared()) {
        rts_ifstate_selective_del(e, CTSET_SHARED, 1, snap);
    } else {
        if (r->rt_flags & RTF_REPLICATED) rts_ifstate_selective_clear_ops(e, IFS_CTSET_FORWARDING);
        rts_ifstate_selective_del(e, IFS_CTSET_SOCKET, 1, snap);
    }
    // No identity for the delete message: those who would be told start over instead.
    if (snap == nullptr) rts_ifstate_resync_owing(e);
    rts_ifstate_decrement_client_refcount(e);
}

// ---------------------------------------------------------------- next hops

// A next hop's replication word: attached, but its entry found no memory.
constexpr uint32_t RNH_IFS_NO_ENTRY = 1;

void rts_rnh_ifstate_attach(rnh* nh) {
    trace("attach", IFS_KIND_RNH, nh);
    auto* e = entry_alloc<rnh_ifs>();
    if (e == nullptr) {
        // Unreplicated: no client hears of it, so none holds its index once it goes.
        nh->rnh_ifstate_word = RNH_IFS_NO_ENTRY;
        return;
    }
    ifstate_handle* h;
    e->index = nh->rnh_index;
    rts_ifstate_new(&e->head, IFS_KIND_RNH, &nh->rnh_ifstate, &h, rnh_is_private(nh), IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

void rts_rnh_ifstate_change(rnh* nh) {
    trace("change", IFS_KIND_RNH, nh);
    if (nh->rnh_ifstate == nullptr) return;  // its entry found no memory in an interrupt
    rts_ifstate_stamp(&nh->rnh_ifstate->ifs_h);
    rts_ifstate_chg(nh->rnh_ifstate, nullptr, 0);
}

void rts_rnh_ifstate_detach(rnh* nh) {
    if (nh->rnh_ifstate == nullptr) {
        if (nh->rnh_ifstate_word == RNH_IFS_NO_ENTRY && nh->rnh_index != 0 && rnh_lookup(nh->rnh_index) == nh)
            ift_remove(&rnhtable, nh->rnh_index);
        return;
    }
    trace("detach", IFS_KIND_RNH, nh);
    auto* e = reinterpret_cast<rnh_ifs*>(nh->rnh_ifstate);
    auto* s = static_cast<rnh_snapshot*>(malloc(sizeof(rnh_snapshot), M_IFSTATE, may_wait() | M_ZERO));
    if (s != nullptr) {
        s->type = nh->rnh_type;
        s->pfe = nh->rnh_pfe;
        s->af = nh->rnh_af;
        s->word = e->word;
        s->index = nh->rnh_index;
    }
    e->snap = s;
    rts_rnh_resolve_list_free(&e->resolve);
    rts_ifstate_stamp(&e->head.ifs_h);
    e->head.ifs_client_refs++;
    rts_ifstate_del(&e->head);
    if (s == nullptr) rts_ifstate_resync_owing(&e->head);
    rts_ifstate_decrement_client_refcount(&e->head);
}

}  // namespace rk
