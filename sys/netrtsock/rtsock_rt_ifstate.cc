// Replication of route tables, routes and next hops: their entries, the parents a client
// must see first, which client types see a route (by who caused it), and next-hop indexes
// kept reserved until every client has seen the delete. Called by the route code at splnet.
#include "i386/spl.h"
#include "kern/kernel.h"
#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "kern/malloc.h"
#include "kern/proc.h"
#include "kern/systm.h"
#include "net/if.h"
#include "net/rnh.h"
#include "net/rnh_kinds.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_cos.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate.h"
#include "netrtsock/rtsock_rtmsg.h"

namespace rk {

rts_ifstate_trace_fn rts_ifstate_trace;

static void trace(const char* what, int kind, const void* obj) {
    if (rts_ifstate_trace != nullptr) rts_ifstate_trace(what, kind, obj);
}

// What a next hop's delete and release need once the next hop is gone.
struct rnh_snapshot {
    uint8_t type;
    uint8_t pfe;
    uint8_t af;
    uint8_t reserved;
    uint16_t word;
    uint16_t index;
    uint16_t iflist_index;
};
static_assert(sizeof(rnh_snapshot) == 10);

// The identity a table's delete message needs once the table is gone.
struct rtb_snapshot {
    uint16_t id;
    uint16_t flags;
    uint16_t attr;
    uint8_t af;
    int8_t keyoff;
    uint16_t lrid;
    char name[RTS_NAME_MAX];
    char lrname[RTS_NAME_MAX];
};
static_assert(sizeof(rtb_snapshot) == 266);

// A route's: its key bytes follow.
struct rt_snapshot {
    uint8_t type;
    uint8_t rbyte;
    uint8_t nhtype;
    uint8_t byte40;
    uint16_t nhindex;
    uint16_t ifl;
    uint16_t keybits;
    uint16_t tableid;
    uint32_t value;
};
static_assert(sizeof(rt_snapshot) == 16);

struct rtb_ifs {
    ifstate head;
    rtb_snapshot* snap;
};
struct rt_ifs {
    ifstate head;
    uint8_t af;
    rt_snapshot* snap;
};
struct rnh_ifs {
    ifstate head;
    rnh_snapshot* snap;
    uint16_t word;
    uint32_t reserved;
    uint32_t resolve_reserved;
    rts_resolve_ident* resolve_first;
};
#ifdef __i386__
static_assert(sizeof(rts_resolve_ident) == 16);
#endif

void rts_rnh_resolve_ident_free(rts_resolve_ident* id) {
    *id->prevp = id->next;
    if (id->next != nullptr) id->next->prevp = id->prevp;
    free(id, M_IFSTATE);
    rts_ifs_stats[IFS_ST_RESOLVE]--;
}

static void resolve_list_free(rnh_ifs* e) {
    while (e->resolve_first != nullptr) rts_rnh_resolve_ident_free(e->resolve_first);
}

int rts_rnh_resolve_ifstate_attach(rnh* nh, u_int index, rts_ifs_client* c) {
    if (index == 0 || rnh_lookup(index) == nullptr || nh->rnh_ifstate == nullptr) return EINVAL;
    uint32_t mask = c != nullptr ? 1u << c->number : rts_ifstate_interest_mask(IFS_KIND_RNH, 4);
    auto* e = reinterpret_cast<rnh_ifs*>(nh->rnh_ifstate);
    for (rts_resolve_ident* id = e->resolve_first; id != nullptr; id = id->next)
        if (id->index == index) {
            id->mask |= mask;
            return 0;
        }
    auto* id = static_cast<rts_resolve_ident*>(malloc(sizeof(rts_resolve_ident), M_IFSTATE, M_NOWAIT | M_ZERO));
    if (id == nullptr) return ENOMEM;
    id->index = static_cast<uint16_t>(index);
    id->mask = mask;
    id->next = e->resolve_first;
    id->prevp = &e->resolve_first;
    if (id->next != nullptr) id->next->prevp = &id->next;
    e->resolve_first = id;
    rts_ifs_stats[IFS_ST_RESOLVE]++;
    return 0;
}

const rts_resolve_ident* rts_rnh_resolve_list(const rnh* nh) {
    return nh->rnh_ifstate != nullptr ? reinterpret_cast<const rnh_ifs*>(nh->rnh_ifstate)->resolve_first : nullptr;
}

template <typename E>
static E* entry_alloc() {
    return static_cast<E*>(malloc(sizeof(E), M_IFSTATE, M_WAITOK | M_ZERO));
}

// Checked conversions from an object's entry field to the object.
static rtb* rtb_of(ifstate** f) {
    return reinterpret_cast<rtb*>(reinterpret_cast<char*>(f) - offsetof(rtb, rtb_ifstate));
}
static rt* rt_of(ifstate** f) { return reinterpret_cast<rt*>(reinterpret_cast<char*>(f) - offsetof(rt, rt_ifstate)); }
static rnh* rnh_of(ifstate** f) {
    return reinterpret_cast<rnh*>(reinterpret_cast<char*>(f) - offsetof(rnh, rnh_ifstate));
}

// The first of the given parent entries that still owes the client its add.
static ifstate* first_parent(rts_ifs_client* c, ifstate* const* parents, int n) {
    for (int i = 0; i < n; i++)
        if (ifstate* e = rts_ifstate_chk_if_interesting(c, parents[i], 1)) return e;
    return nullptr;
}

static ifstate* rtb_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    rtb* t = rtb_of(obj);
    ifl* l = ifl_find(&ifd_local, t->rtb_id);
    iff* f = l != nullptr ? iff_find(l, t->rtb_af) : nullptr;
    ifstate* p[1] = {f != nullptr ? f->iff_ifstate.ifs_entry : nullptr};
    return first_parent(c, p, 1);
}

static ifstate* rt_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    rt* r = rt_of(obj);
    auto* e = reinterpret_cast<rt_ifs*>(*obj);
    rtb* t = rt_table_lookup(e->af, r->rt_tableid);
    ifstate* p[4] = {t != nullptr ? t->rtb_ifstate : nullptr, r->rt_nh != nullptr ? r->rt_nh->rnh_ifstate : nullptr,
                     r->rt_rpf != nullptr ? r->rt_rpf->rnh_ifstate : nullptr,
                     r->rt_cos != nullptr ? r->rt_cos->rcd_ifstate : nullptr};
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
    default:
        break;
    }
    return n;
}

static ifstate* rnh_depend(rts_ifs_client* c, ifstate** obj) {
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
    return first_parent(c, p, n);
}

static void rnh_ifs_free(ifstate* e) {
    auto* n = reinterpret_cast<rnh_ifs*>(e);
    resolve_list_free(n);
    // Only now may a new next hop take the index.
    if (e->ifs_release != nullptr) e->ifs_release(e);
    else if (n->snap != nullptr && n->snap->index != 0) ift_remove(&rnhtable, n->snap->index);
    if (n->snap != nullptr) free(n->snap, M_IFSTATE);
    free(e, M_IFSTATE);
}

static void rtb_ifs_free(ifstate* e) {
    if (auto* snap = reinterpret_cast<rtb_ifs*>(e)->snap) free(snap, M_IFSTATE);
    free(e, M_IFSTATE);
}

static void rt_ifs_free(ifstate* e) {
    if (auto* snap = reinterpret_cast<rt_ifs*>(e)->snap) free(snap, M_IFSTATE);
    free(e, M_IFSTATE);
}

static void* rnh_get_handle(ifstate* e, int which) {
    return which == 2 ? &reinterpret_cast<rnh_ifs*>(e)->resolve_reserved : nullptr;
}

// Types without a replay and selective rules of their own.
static void rt_retrospect(int, ifstate** obj, ifstate_handle* h, rts_ifs_client* c) {
    rts_ifstate_stamp(h);
    if (obj == nullptr) return;
    const rt* r = rt_of(obj);
    bool keep = c->type == 0 || (c->type == 1 && (r->rt_flags & RTF_REPLICATED)) || (c->type == 2 && (r->rt_flags & 0x80));
    if (!keep) ifs_of(h)->ifs_clients[IFS_OPI_ADD] &= ~(1u << c->number);
}

// ---------------------------------------------------------------- messages to clients

static int deliver(void* owner, ifstate_handle* h, mbuf* m) {
    if (m == nullptr) return ENOBUFS;
    int err = rts_inputifstate(m, h, rtcb_of_owner(owner));
    if (err != 0) m_freem(m);
    return err;
}

template <typename Msg>
static void delete_head(Msg* b, int type) {
    b->h.version = rts_version(type);
    b->h.type = static_cast<uint8_t>(type);
    b->h.fixedlen = sizeof(Msg);
    b->h.op = RTM_OP_DELETE;
}

static int rtb_delmput(const rtb_snapshot* s, mbuf* m) {
    rts_rtbmsg b = {};
    delete_head(&b, RTS_MSG_RTB);
    b.tableid = s->id;
    b.af = s->af;
    b.keyoff = s->keyoff;
    b.tflags = s->flags;
    b.attr = s->attr;
    char name[RTS_NAME_MAX + 1] = {}, lrname[RTS_NAME_MAX + 1] = {};
    memcpy(name, s->name, RTS_NAME_MAX);
    memcpy(lrname, s->lrname, RTS_NAME_MAX);
    b.namelen = static_cast<uint8_t>(strlen(name) + 1);
    b.lrid = static_cast<uint8_t>(s->lrid);
    b.lrnamelen = s->lrid != 0 ? static_cast<uint8_t>(strlen(lrname) + 1) : 0;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    rts_wput(&w, name, b.namelen);
    rts_wput(&w, lrname, b.lrnamelen);
    b.h.len = static_cast<uint16_t>(w.total);
    memcpy(m->m_data, &b, sizeof b);
    return w.total;
}

static int rtb_dellen(const rtb_snapshot* s) {
    char name[RTS_NAME_MAX + 1] = {}, lrname[RTS_NAME_MAX + 1] = {};
    memcpy(name, s->name, RTS_NAME_MAX);
    memcpy(lrname, s->lrname, RTS_NAME_MAX);
    int n = static_cast<int>(sizeof(rts_rtbmsg)) + rts_round4(static_cast<int>(strlen(name)) + 1);
    return s->lrid != 0 ? n + rts_round4(static_cast<int>(strlen(lrname)) + 1) : n;
}

static int rtb_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        const rtb_snapshot* s = reinterpret_cast<rtb_ifs*>(ifs_of(h))->snap;
        return deliver(owner, h, rts_build("rts_rtbdelmput", rtb_dellen(s), nullptr,
                                           [&](mbuf* m) { return rtb_delmput(s, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const rtb* t = rtb_of(obj);
    return deliver(owner, h, rts_build("rts_rtbasyncmsg", rts_rtbmlen(t, 0), nullptr,
                                       [&](mbuf* m) { return rts_rtbmput(op, 0, t, m, 0); }));
}

static int rt_delmput(const rt_ifs* e, mbuf* m) {
    const rt_snapshot* s = e->snap;
    rts_rtmsg b = {};
    delete_head(&b, RTS_MSG_RT);
    b.tableid = s->tableid;
    b.af = e->af;
    b.rtype = s->type;
    b.nhtype = s->nhtype;
    b.nhindex = s->nhindex;
    b.ifl = s->ifl;     // where live route messages carry it
    b.index2 = s->ifl;  // and where delete messages always did
    b.rbyte = s->byte40;
    b.keybits = s->keybits;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    rts_wput(&w, s + 1, rts_keybytes(s->keybits), false);
    b.h.len = static_cast<uint16_t>(w.total);
    memcpy(m->m_data, &b, sizeof b);
    return w.total;
}

static int rt_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    auto* e = reinterpret_cast<rt_ifs*>(ifs_of(h));
    if (op == RTM_OP_DELETE) {
        int len = static_cast<int>(sizeof(rts_rtmsg)) + rts_keybytes(e->snap->keybits);
        return deliver(owner, h, rts_build("rts_rtdelmput", len, nullptr, [&](mbuf* m) { return rt_delmput(e, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const rt* r = rt_of(obj);
    return deliver(owner, h, rts_build("rts_rtmput", rts_rtmlen(r, nullptr, 0), nullptr, [&](mbuf* m) {
                       return rts_rtmput(op, 0, e->af, r->rt_tableid, r, nullptr, m, 0);
                   }));
}

static int rnh_delmput(const rnh_snapshot* s, mbuf* m) {
    rts_rnhmsg b = {};
    delete_head(&b, RTS_MSG_RNH);
    b.h.len = sizeof b;
    b.index = s->index;
    b.af = s->af;
    b.type = s->type;
    memcpy(m->m_data, &b, sizeof b);
    return sizeof b;
}

static int rnh_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        const rnh_snapshot* s = reinterpret_cast<rnh_ifs*>(ifs_of(h))->snap;
        return deliver(owner, h, rts_build("rts_rnhdelmput", sizeof(rts_rnhmsg), nullptr,
                                           [&](mbuf* m) { return rnh_delmput(s, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const rnh* nh = rnh_of(obj);
    return deliver(owner, h, rts_build("rts_rnhmput", rts_rnhmlen(nh, 0), nullptr,
                                       [&](mbuf* m) { return rts_rnhmput(op, 0, nh, m, 0); }));
}

static const rts_ifstate_methods rts_rtb_methods = {
    .asyncmsg = rtb_asyncmsg, .get_parent = rtb_depend, .ifstate_free = rtb_ifs_free};
static const rts_ifstate_methods rts_rt_methods = {
    .asyncmsg = rt_asyncmsg, .get_parent = rt_depend, .ifstate_free = rt_ifs_free, .retrospect = rt_retrospect};
static const rts_ifstate_methods rts_rnh_methods = {
    .asyncmsg = rnh_asyncmsg, .get_parent = rnh_depend, .ifstate_free = rnh_ifs_free, .get_handle = rnh_get_handle};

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
    s->id = t->rtb_id;
    s->flags = t->rtb_flags & (RTBF_DELETED | RTBF_CLONE_REMOVING);
    s->attr = t->rtb_options;
    s->af = t->rtb_af;
    s->keyoff = t->rtb_keyoff;
    s->lrid = t->rtb_lrid;
    memcpy(s->name, t->rtb_name, RTS_NAME_MAX);
    if (t->rtb_lrid != 0 && t->rtb_lrname != nullptr) strlcpy(s->lrname, t->rtb_lrname, RTS_NAME_MAX);
    reinterpret_cast<rtb_ifs*>(t->rtb_ifstate)->snap = s;
    rts_ifstate_stamp(&t->rtb_ifstate->ifs_h);
    rts_ifstate_del(t->rtb_ifstate);
}

// ---------------------------------------------------------------- routes

constexpr int CTSET_SHARED = 3;  // routing sockets and the forwarding-state consumers
constexpr int CTSET_SOCKET = 1;  // routing sockets only
constexpr int CTSET_FORWARDING = 2;

// A route change is shared unless a routing-socket request of another kind (an interface
// request that makes routes) or process 0 at start-up caused it.
static bool route_change_shared() {
    if (current_rtcb != nullptr) return current_rtcb->rtcb_type == 0 || current_rtcb->rtcb_type == 2;
    if (curproc != nullptr && curproc->p_pid != 0) return true;
    return in_pending_ihandler != 0 || intr_nesting_level != 0;
}

void rts_rt_ifstate_attach(rt* r, int af, void*) {
    trace("attach", IFS_KIND_RT, r);
    auto* e = entry_alloc<rt_ifs>();
    e->af = static_cast<uint8_t>(af);
    bool shared = route_change_shared();
    if (shared) r->rt_flags |= RTF_REPLICATED;
    ifstate_handle* h;
    rts_ifstate_selective_add(&e->head, IFS_KIND_RT, &r->rt_ifstate, &h, shared ? CTSET_SHARED : CTSET_SOCKET, 1,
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
    rts_ifstate_selective_chg(r->rt_ifstate, nullptr, route_change_shared() ? CTSET_SHARED : CTSET_SOCKET, 0,
                              IFS_KIND_RT);
}

void rts_rt_ifstate_change_for_type(rt* r, int ctype) {
    if (r->rt_ifstate == nullptr) return;
    rts_ifstate_selective_chg(r->rt_ifstate, nullptr, 1 << ctype, 0, IFS_KIND_RT);
}

static rt_snapshot* rt_snap(const rt* r) {
    int kb = rts_keybytes(r->rt_keylen);
    auto* s = static_cast<rt_snapshot*>(malloc(sizeof(rt_snapshot) + static_cast<size_t>(kb), M_IFSTATE,
                                               M_WAITOK | M_ZERO));
    s->type = r->rt_type;
    s->nhtype = r->rt_nh != nullptr ? r->rt_nh->rnh_type : 0;
    s->nhindex = r->rt_nh != nullptr ? r->rt_nh->rnh_index : 0;
    s->ifl = r->rt_ifl;
    s->keybits = r->rt_keylen;
    s->tableid = r->rt_tableid;
    s->value = r->rt_creator;
    memcpy(s + 1, rt_keyp(r), (r->rt_keylen + 7) / 8);
    return s;
}

void rts_rt_ifstate_detach(rt* r, int) {
    if (r->rt_ifstate == nullptr) return;
    trace("detach", IFS_KIND_RT, r);
    ifstate* e = r->rt_ifstate;
    reinterpret_cast<rt_ifs*>(e)->snap = rt_snap(r);
    rts_ifstate_stamp(&e->ifs_h);
    if (route_change_shared()) {
        rts_ifstate_selective_del(e, CTSET_SHARED, 1);
        return;
    }
    if (r->rt_flags & RTF_REPLICATED) rts_ifstate_selective_clear_ops(e, CTSET_FORWARDING);
    rts_ifstate_selective_del(e, CTSET_SOCKET, 1);
}

// ---------------------------------------------------------------- next hops

void rts_rnh_ifstate_attach(rnh* nh) {
    trace("attach", IFS_KIND_RNH, nh);
    auto* e = entry_alloc<rnh_ifs>();
    ifstate_handle* h;
    e->head.ifs_index = nh->rnh_index;
    rts_ifstate_new(&e->head, IFS_KIND_RNH, &nh->rnh_ifstate, &h, rnh_is_private(nh), IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

void rts_rnh_ifstate_change(rnh* nh) {
    trace("change", IFS_KIND_RNH, nh);
    if (nh->rnh_ifstate == nullptr) panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_ifstate", __FILE__, __LINE__);
    rts_ifstate_stamp(&nh->rnh_ifstate->ifs_h);
    rts_ifstate_chg(nh->rnh_ifstate, nullptr, 0);
}

void rts_rnh_ifstate_detach(rnh* nh) {
    trace("detach", IFS_KIND_RNH, nh);
    if (nh->rnh_ifstate == nullptr) panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_ifstate", __FILE__, __LINE__);
    auto* e = reinterpret_cast<rnh_ifs*>(nh->rnh_ifstate);
    auto* s = static_cast<rnh_snapshot*>(malloc(sizeof(rnh_snapshot), M_IFSTATE, M_WAITOK | M_ZERO));
    s->type = nh->rnh_type;
    s->pfe = nh->rnh_pfe;
    s->af = nh->rnh_af;
    s->word = e->word;
    s->index = nh->rnh_index;
    e->snap = s;
    resolve_list_free(e);
    rts_ifstate_stamp(&e->head.ifs_h);
    rts_ifstate_del(&e->head);
}

}  // namespace rk
