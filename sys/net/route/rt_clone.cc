// Clone routes: host routes that borrow their next hop from the covering parent route and
// follow it when routes are added, deleted, changed or retyped.
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route_table.h"
#include "net/route/rt_clone.h"
#include "net/net_notify.h"

namespace rk {

using namespace rn_impl;

static bool ifclone_takes(const rt* p, const rt* clone) {
    return rt_type_is_if(p->rt_type) && (clone->rt_ifl == 0 || p->rt_ifl == clone->rt_ifl);
}

// The parent a clone has by position: the nearest covering chain (its own included) whose
// head is of a parent type, or for an interface clone whose interface route fits.
static rt* clone_parent(const rt* c) {
    rt* head = rt_first(c);
    const rnode* n = c->rt_parent;
    if (head == nullptr || n == nullptr) return nullptr;
    const rnode* a = chain_pos(head) == POS_ATTACHED ? n->rn_parent : n;
    if (c->rt_type == RTTYPE_CLONE) {
        if (rt_type_is_parent(head->rt_type)) return head;
        for (; a != nullptr; a = a->rn_parent)
            if (attached(a) && rt_type_is_parent(a->rn_rt->rt_type)) return a->rn_rt;
        return nullptr;
    }
    for (rt* r = head; r != nullptr; r = r->rt_next)
        if (ifclone_takes(r, c)) return r;
    for (; a != nullptr; a = a->rn_parent) {
        if (!attached(a)) continue;
        for (rt* r = a->rn_rt; r != nullptr; r = r->rt_next)
            if (ifclone_takes(r, c)) return r;
    }
    return nullptr;
}

static rnh* unwired_nh(rtb* t) {
    rnh* nh = nullptr;
    return rt_table_getnh(t, RNH_REJECT, &nh) == 0 ? nh : nullptr;
}

int rt_clone_change(rtb* t, rt* clone, rnh* nh) {
    int kind = clone->rt_nh == nullptr ? 1 : (nh != nullptr ? 2 : 3);
    if (rt_tunnel* tun = rtx_tunnel(clone); tun != nullptr && tun->rtt_change != nullptr) {
        int rv = tun->rtt_change(t, kind, clone, nh);
        if (rv != 0) return rv;
    }
    if (nh == clone->rt_nh) return 0;
    rnh* old = clone->rt_nh;
    if (nh != nullptr) rnh_ref(nh);
    {
        SplGuard g(splimp);
        clone->rt_nh = nh;
    }
    if (old != nullptr) rnh_unref(old);
    if (rts_rtclisteners) rts_rtcreport(t, kind, clone);
    if (kind == 2) net_replicate(&net_replication_ops::rt_change, clone, nullptr, 0);
    else if (kind == 3) net_replicate(&net_replication_ops::rt_detach, clone, 0);
    return 0;
}

// Clones inside their first change callback, innermost first. A callback may delete its
// clone: the route stays allocated until the add that is wiring it has let go of it.
struct WireFrame {
    const rt* clone;
    bool deleted;
    WireFrame* up;
};
static WireFrame* wiring;

static WireFrame* wire_frame(const rt* r) {
    for (WireFrame* f = wiring; f != nullptr; f = f->up)
        if (f->clone == r) return f;
    return nullptr;
}

bool rn_clone_being_wired(const rt* r) { return wire_frame(r) != nullptr; }

bool rn_clone_wire_defers_free(const rt* r) {
    WireFrame* f = wire_frame(r);
    if (f != nullptr) f->deleted = true;
    return f != nullptr;
}

bool rn_clone_wire(rtb* t, rt* clone) {
    rt* p = clone_parent(clone);
    rtx_set_clone_parent(clone, p);
    clone->rt_clones = p != nullptr;
    if (p != nullptr) p->rt_clones++;
    const rt_tunnel* tun = rtx_tunnel(clone);
    if (clone->rt_nh != nullptr && (tun == nullptr || tun->rtt_change == nullptr))
        return true;
    WireFrame f = {clone, false, wiring};
    wiring = &f;
    rt_clone_change(t, clone, p != nullptr ? p->rt_nh : unwired_nh(t));
    wiring = f.up;
    return !f.deleted;
}

void rn_clone_unwire(rt* clone) {
    if (clone->rt_clones == 0) return;
    rt* p = rtx_clone_parent(clone);
    if (p == nullptr)
        panic(clone->rt_type == RTTYPE_CLONE ? "rn_clone_unwire no clone parent"
                                             : "rn_clone_unwire no ifclone parent");
    if (p->rt_clones == 0) panic("rn_clone_unwire parent unreferenced");
    p->rt_clones--;
    clone->rt_clones = 0;
    rtx_set_clone_parent(clone, nullptr);
}

// Moves a clone to the parent its position now gives it.
static void clone_follow(rtb* t, rt* clone) {
    rt* np = clone_parent(clone);
    rt* op = clone->rt_clones ? rtx_clone_parent(clone) : nullptr;
    if (np == op) return;
    if (op != nullptr) {
        if (op->rt_clones == 0) panic("rn_clone_unwire parent unreferenced");
        op->rt_clones--;
    }
    if (np != nullptr) np->rt_clones++;
    rtx_set_clone_parent(clone, np);
    clone->rt_clones = np != nullptr;
    // The count is in place first: a callback that deletes the clone unwires it from np.
    rt_clone_change(t, clone, np != nullptr ? np->rt_nh : unwired_nh(t));
}

// Whether the chain headed by head lies in the subtree of key/len.
static bool in_region(const rt* head, const uint8_t* key, u_int len) {
    return head->rt_keylen >= len && rn_cpl(rt_keyp(head), key, len) == len;
}

void rn_clone_fix(rtb* t, const uint8_t* key, u_int len, u_int kinds) {
    if (t->rtb_head == nullptr) return;
    // The top of the subtree of key/len.
    rnode* n = t->rtb_head;
    rt* first = nullptr;
    for (;;) {
        if (n->rn_bit >= len) {
            first = first_in(n);
            break;
        }
        int s = rn_keybit(key, n->rn_bit);
        if (side_is_empty(n, s)) break;
        if (side_is_rt(n, s)) {
            first = static_cast<rt*>(side_ptr(n, s));
            break;
        }
        n = static_cast<rnode*>(side_ptr(n, s));
    }
    bool prune = kinds == RN_FIX_CLONE;
    for (rt* head = first; head != nullptr && in_region(head, key, len);) {
        rt* next;
        // Below a nearer parent chain type-13 clones keep their parents.
        if (prune && head->rt_keylen > len && rt_type_is_parent(head->rt_type)) {
            next = chain_pos(head) == POS_ATTACHED ? after_subtree(head->rt_parent) : next_chain(head);
            head = next;
            continue;
        }
        next = next_chain(head);
        for (rt* r = head; r != nullptr;) {
            rt* nr = r->rt_next;
            if ((r->rt_type == RTTYPE_CLONE && (kinds & RN_FIX_CLONE)) ||
                (r->rt_type == RTTYPE_IFCLONE && (kinds & RN_FIX_IFCLONE)))
                clone_follow(t, r);
            r = nr;
        }
        head = next;
    }
}

void rn_clone_rewire(rtb* t, rt* old, rt* nw) {
    const rt* r = nw != nullptr ? nw : old;
    if (r != nullptr) rn_clone_fix(t, rt_keyp(r), r->rt_keylen, RN_FIX_CLONE);
}

void rn_dclone_rewire(rtb* t, rt* old, rt* nw) {
    const rt* r = nw != nullptr ? nw : old;
    if (r != nullptr) rn_clone_fix(t, rt_keyp(r), r->rt_keylen, RN_FIX_IFCLONE);
}

rt* rt_clone_add(rtb* t, u_int keylen, const void* key, int type, u_int ifl, rt_tunnel* tunnel) {
    rt* r = rt_alloc(keylen, key, type, ifl, 0, nullptr, tunnel);
    if (r == nullptr) return nullptr;
    {
        SplGuard g(splnet);
        if (rn_add(t, r) != 0) {
            rt_free(r);
            return nullptr;
        }
        if (r->rt_ifstate == nullptr) net_replicate(&net_replication_ops::rt_attach, r, t->rtb_af, nullptr);
    }
    return r;
}

}  // namespace rk
