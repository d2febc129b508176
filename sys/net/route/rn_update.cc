// Route-node tree changes: add, delete, change and retype. They run at splnet; every link a
// packet lookup follows, and the cache and level entries, change at splimp, and a node is
// complete before it is linked, so a lookup sees the tree before or after each change.
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route_table.h"

namespace rk {

using namespace rn_impl;

// ---------------------------------------------------------------- add

// Joins r to the chain at (n, pos) in sorted position.
static void chain_join(rtb* t, rnode* n, int pos, rt* r) {
    rt* head = chain_at(n, pos);
    r->rt_parent = n;
    SplGuard g(splimp);
    rt* first = chain_sorted_insert(head, r);
    if (first != head) set_chain_at(n, pos, first);
    if (r->rt_keylen <= RN_LEVEL_BITS) cache_fix(t, rt_keyp(r), r->rt_keylen);
}

// A branch node at the route's length becomes a route node carrying r.
[[nodiscard]] static int branch_to_route(rtb* t, rnode* m, rt* r) {
    rnode* nn = m;
    if (!(m->rn_flags & RNF_ROOM)) {
        nn = node_alloc(true, m->rn_bit, m->rn_parent, m);
        if (nn == nullptr) return ENOMEM;
    }
    {
        SplGuard g(splimp);
        if (nn != m) {
            nn->rn_bit = m->rn_bit;
            for (int s = 0; s < 2; s++) move_side(nn, s, m, s);
            replace_child(t, m, nn);
            cache_repoint_node(t, m, nn);
        }
        set_attached(nn, r);
        t->rtb_branches--;
        t->rtb_rnodes++;
        t->rtb_keys++;
        cache_fix(t, rt_keyp(r), r->rt_keylen);
    }
    if (nn != m) node_free(m);
    return 0;
}

// m's bit index is the common prefix g of r and the tree below m: r goes on m itself.
[[nodiscard]] static int add_at(rtb* t, rnode* m, rt* r, rt** oldhead) {
    const uint8_t* key = rt_keyp(r);
    if (m->rn_bit == r->rt_keylen) {
        if (!attached(m)) return branch_to_route(t, m, r);
        *oldhead = m->rn_rt;
        chain_join(t, m, POS_ATTACHED, r);
        return 0;
    }
    int s = rn_keybit(key, m->rn_bit);
    if (!side_is_empty(m, s)) panic("rn_add dup rnode");
    SplGuard g(splimp);
    set_side_rt(m, s, r);
    t->rtb_keys++;
    cache_fix(t, key, m->rn_bit < r->rt_keylen ? m->rn_bit : r->rt_keylen);
    return 0;
}

// A new node with bit index g goes between m and its side towards r; ref is the route at the
// end of r's path.
[[nodiscard]] static int add_below(rtb* t, rnode* m, rt* r, const rt* ref, u_int g, rt** oldhead) {
    const uint8_t* key = rt_keyp(r);
    u_int len = r->rt_keylen;
    int s = rn_keybit(key, m->rn_bit);
    rt* leaf = side_is_rt(m, s) ? static_cast<rt*>(side_ptr(m, s)) : nullptr;
    if (leaf != nullptr && g == len && g == leaf->rt_keylen) {
        *oldhead = leaf;
        chain_join(t, m, s, r);
        return 0;
    }
    if (leaf == nullptr && static_cast<rnode*>(side_ptr(m, s))->rn_bit == g) panic("rn_add dup rnode");
    bool leaf_prefix = leaf != nullptr && g == leaf->rt_keylen;
    rnode* below = leaf == nullptr ? static_cast<rnode*>(side_ptr(m, s)) : nullptr;
    rnode* nn = node_alloc(g == len || leaf_prefix, g, below, m);
    if (nn == nullptr) return ENOMEM;
    // r's side of nn; what was at (m, s) goes on the other. When r ends at g (a key of whole
    // words) bit g lies past its key and no side is taken.
    int ns = g < len ? rn_keybit(key, g) : 0;
    SplGuard sg(splimp);
    nn->rn_bit = static_cast<uint16_t>(g);
    if (leaf_prefix) {
        // The leaf is a prefix of r: it hangs at nn, r on one side, the other empty.
        set_attached(nn, leaf);
        set_side_rt(nn, ns, r);
        set_side_empty(nn, !ns);
        t->rtb_rnodes++;
    } else if (g == len) {
        // r is a prefix of what was there.
        int os = rn_keybit(rt_keyp(ref), g);
        set_attached(nn, r);
        move_side(nn, os, m, s);
        set_side_empty(nn, !os);
        t->rtb_rnodes++;
    } else {
        set_side_rt(nn, ns, r);
        move_side(nn, !ns, m, s);
        t->rtb_branches++;
    }
    set_side_node(m, s, nn);
    t->rtb_keys++;
    cache_fix(t, key, g < len ? g : len);
    return 0;
}

int rn_add(rtb* t, rt* r) {
    const uint8_t* key = rt_keyp(r);
    u_int len = r->rt_keylen;
    r->rt_clones = 0;
    rtx_set_clone_parent(r, nullptr);
    r->rt_next = nullptr;

    rnode* stop;
    rt* cand;
    // A request that found no route at the key has just descended to where it goes.
    if (!hint_take(t, key, len, &stop, &cand)) {
        bool none;
        cand = descend(search_start(t, key, len, &none), key, len, &stop);
    }
    hint_drop(t);
    const rt* ref = cand != nullptr ? cand : any_route(stop);
    u_int g = rn_cpl(key, rt_keyp(ref), len < ref->rt_keylen ? len : ref->rt_keylen);
    rnode* m = stop;
    while (m->rn_bit > g) m = m->rn_parent;
    rt* oldhead = nullptr;  // the previous head of a chain the route joins
    int32_t keys = t->rtb_keys;
    int err = m->rn_bit == g ? add_at(t, m, r, &oldhead) : add_below(t, m, r, ref, g, &oldhead);
    if (err != 0) return err;
    count_route(t, r, 1);
    if (t->rtb_keys != keys) level_count(t, key, len, 1);
    r->rt_tableid = t->rtb_id;
    r->rt_lrid = t->rtb_lrid;

    // Clones: a new clone is wired; a route that became a chain head may take clones over.
    // A clone its own change callback deleted is out of the tree again: the caller frees it.
    if ((r->rt_type == RTTYPE_CLONE || r->rt_type == RTTYPE_IFCLONE) && !rn_clone_wire(t, r)) return ENOENT;
    u_int kinds = 0;
    bool head_changed = rt_first(r) == r;
    if (head_changed && t->rtb_clones > 0 &&
        (rt_type_is_parent(r->rt_type) || (oldhead != nullptr && rt_type_is_parent(oldhead->rt_type))))
        kinds |= RN_FIX_CLONE;
    if (rt_type_is_if(r->rt_type) && t->rtb_ifclones > 0) kinds |= RN_FIX_IFCLONE;
    if (kinds) rn_clone_fix(t, key, len, kinds);
    pack_note(t, key, len, true);
    return 0;
}

// ---------------------------------------------------------------- delete

// Removes node n: its side s (a node or a chain) takes n's place in n's parent. At splimp.
static void collapse(rtb* t, rnode* n, int s) {
    rnode* p = n->rn_parent;
    move_side(p, child_side(p, n), n, s);
    cache_repoint_node(t, n, p);
    if (attached(n)) t->rtb_rnodes--;
    else t->rtb_branches--;
}

// A route node whose chain went and that keeps two sides becomes a branch node. At splimp,
// with b allocated beforehand (null when that failed: n stays, without its chain).
static void route_to_branch(rtb* t, rnode* n, rnode* b) {
    if (b == nullptr) {
        n->rn_flags &= ~RNF_ATTACHED;
        n->rn_rt = nullptr;
        rn_alloc_failed++;
    } else {
        b->rn_bit = n->rn_bit;
        for (int s = 0; s < 2; s++) move_side(b, s, n, s);
        replace_child(t, n, b);
        cache_repoint_node(t, n, b);
    }
    t->rtb_rnodes--;
    t->rtb_branches++;
}

// The last route of its key leaves position pos of n. Returns the node to free (or null)
// and sets *changed to the bit index of the structural change. At splimp, with b a branch
// node allocated beforehand for the case that needs one.
static rnode* remove_key(rtb* t, rnode* n, int pos, rnode* b, u_int* changed) {
    t->rtb_keys--;
    if (pos == POS_ATTACHED) {
        if (n->rn_parent == nullptr) panic("rn_delete not on node");  // the head's default
        *changed = n->rn_bit;
        bool le = side_is_empty(n, 0), re = side_is_empty(n, 1);
        if (le || re) {
            collapse(t, n, le ? 1 : 0);
            return n;
        }
        route_to_branch(t, n, b);
        return b != nullptr ? n : nullptr;
    }
    int other = !pos;
    if (!attached(n)) {
        *changed = n->rn_bit;
        collapse(t, n, other);
        return n;
    }
    if (side_is_empty(n, other) && n->rn_parent != nullptr) {
        // A route node left without sides: its chain becomes a leaf of the parent.
        rnode* p = n->rn_parent;
        *changed = n->rn_bit;
        set_side_rt(p, child_side(p, n), n->rn_rt);
        cache_repoint_node(t, n, p);
        t->rtb_rnodes--;
        return n;
    }
    set_side_empty(n, pos);
    return nullptr;
}

rt* rn_delete(rtb* t, rt* r) {
    hint_drop(t);
    if (r->rt_type == RTTYPE_CLONE || r->rt_type == RTTYPE_IFCLONE) rn_clone_unwire(r);
    rnode* n = r->rt_parent;
    rt* head = rt_first(r);
    const uint8_t* key = rt_keyp(r);
    u_int len = r->rt_keylen;
    if (head == nullptr) panic("rn_delete not on node");
    int pos = chain_pos(head);
    if (pos == POS_NONE) panic("rn_delete not on node");
    bool was_head = head == r;
    rt* succ = r->rt_next;
    rt* prev = was_head ? nullptr : chain_prev(head, r);
    if (!was_head && prev == nullptr) panic("rn_delete not in list");
    // Allocated before the change so that the change itself cannot fail half-way.
    rnode* b = nullptr;
    bool last = was_head && succ == nullptr;
    if (last && pos == POS_ATTACHED && !side_is_empty(n, 0) && !side_is_empty(n, 1))
        b = node_alloc(false, n->rn_bit, n->rn_parent, n);
    rnode* gone = nullptr;
    {
        SplGuard g(splimp);
        u_int changed = len;
        if (!was_head) prev->rt_next = succ;
        else if (succ != nullptr) set_chain_at(n, pos, succ);
        else gone = remove_key(t, n, pos, b, &changed);
        r->rt_parent = nullptr;
        r->rt_next = nullptr;
        cache_fix(t, key, changed < len ? changed : len);
    }
    if (gone != nullptr) node_free(gone);
    count_route(t, r, -1);
    if (last) level_count(t, key, len, -1);
    u_int kinds = 0;
    if (was_head && t->rtb_clones > 0 &&
        (rt_type_is_parent(r->rt_type) || (succ != nullptr && rt_type_is_parent(succ->rt_type))))
        kinds |= RN_FIX_CLONE;
    if (rt_type_is_if(r->rt_type) && t->rtb_ifclones > 0) kinds |= RN_FIX_IFCLONE;
    if (kinds) rn_clone_fix(t, key, len, kinds);
    pack_note(t, key, len, false);
    return r;
}

// ---------------------------------------------------------------- change and retype

void rn_change(rtb* t, rt* old, rt* nw) {
    hint_drop(t);
    if (old->rt_type > RTTYPE_REDIRECT || nw->rt_type > RTTYPE_REDIRECT) {
        if (rn_add(t, nw) != 0) panic("rn_change add failed");
        rn_delete(t, old);
        return;
    }
    rnode* n = old->rt_parent;
    rt* head = rt_first(old);
    if (head == nullptr) panic("rn_change not found");
    int pos = chain_pos(head);
    rt* prev = head == old ? nullptr : chain_prev(head, old);
    if (head != old && prev == nullptr) panic(pos == POS_ATTACHED ? "rn_change not first" : "rn_change not found");
    nw->rt_parent = n;
    nw->rt_next = old->rt_next;
    nw->rt_tableid = old->rt_tableid;
    nw->rt_lrid = old->rt_lrid;
    nw->rt_clones = 0;
    rtx_set_clone_parent(nw, nullptr);
    {
        SplGuard g(splimp);
        if (prev == nullptr) set_chain_at(n, pos, nw);
        else prev->rt_next = nw;
        old->rt_parent = nullptr;
        old->rt_next = nullptr;
        // The new route may not be usable by lookups: recompute rather than re-point.
        if (old->rt_keylen <= RN_LEVEL_BITS) cache_fix(t, rt_keyp(nw), nw->rt_keylen);
    }
    count_route(t, old, -1);
    count_route(t, nw, 1);
    if (head == old && t->rtb_clones > 0 &&
        (old->rt_clones > 0 || old->rt_type == RTTYPE_USER_DISCARD || rt_type_is_parent(nw->rt_type)))
        rn_clone_fix(t, rt_keyp(nw), nw->rt_keylen, RN_FIX_CLONE);
    // Clones left counted on old after the fix are none: it is out of the tree.
}

void rn_retype(rtb* t, rt* r, int type) {
    if (!rt_type_is_if(r->rt_type) || !rt_type_is_if(type)) panic("rn_retype inappropriate type(s)");
    if (r->rt_type == type) return;
    hint_drop(t);
    rnode* n = r->rt_parent;
    rt* head = rt_first(r);
    if (head == nullptr) panic("rn_retype route not found");
    int pos = chain_pos(head);
    rt* prev = head == r ? nullptr : chain_prev(head, r);
    if (head != r && prev == nullptr) panic("rn_retype route not found");
    {
        // Unlink, retype, and put back at the sorted place, with the cache, in one step.
        SplGuard g(splimp);
        rt* first = head;
        if (prev == nullptr) first = r->rt_next;
        else prev->rt_next = r->rt_next;
        r->rt_type = static_cast<uint8_t>(type);
        r->rt_next = nullptr;
        first = chain_sorted_insert(first, r);
        if (first != head) set_chain_at(n, pos, first);
        if (r->rt_keylen <= RN_LEVEL_BITS) cache_fix(t, rt_keyp(r), r->rt_keylen);
    }
    u_int kinds = 0;
    if (t->rtb_clones > 0) kinds |= RN_FIX_CLONE;
    if (t->rtb_ifclones > 0) kinds |= RN_FIX_IFCLONE;
    if (kinds) rn_clone_fix(t, rt_keyp(r), r->rt_keylen, kinds);
}

}  // namespace rk
