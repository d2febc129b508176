// Route-node tree: table order, get-next and walks. Called at splnet; a walk finds each
// successor before calling its function, which may delete the route it is given.
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route_table.h"

namespace rk {

using namespace rn_impl;

rt* rn_getnext(rtb* t, rt* r, int samekey) {
    if (t->rtb_head == nullptr) return nullptr;
    if (r == nullptr) return t->rtb_head->rn_rt;
    if (!samekey && r->rt_next != nullptr) return r->rt_next;
    rt* head = rt_first(r);
    return head != nullptr ? next_chain(head) : nullptr;
}

// Compares the route's key with key/len in table order (a prefix first).
static int key_order(const uint8_t* a, u_int alen, const uint8_t* b, u_int blen) {
    u_int m = alen < blen ? alen : blen;
    u_int c = rn_cpl(a, b, m);
    if (c < m) return rn_keybit(a, c) ? 1 : -1;
    return alen == blen ? 0 : (alen < blen ? -1 : 1);
}

// The first chain after key/len in table order.
static rt* first_chain_after(rtb* t, const uint8_t* key, u_int len) {
    rnode* n = t->rtb_head;
    rt* fallback = nullptr;
    for (;;) {
        const rt* rep = any_route(n);
        u_int b = n->rn_bit;
        // Compare the subtree's common prefix (b bits) with the key.
        u_int m = b < len ? b : len;
        u_int c = rn_cpl(rt_keyp(rep), key, m);
        if (c < m) return rn_keybit(key, c) ? fallback : first_in(n);
        if (len < b) return first_in(n);
        // The key extends this node's prefix; the fallback is what follows n's subtree.
        if (len == b) {
            if (!side_is_empty(n, 0)) return first_at(n, 0);
            if (!side_is_empty(n, 1)) return first_at(n, 1);
            return fallback;
        }
        int s = rn_keybit(key, b);
        if (s == 0 && !side_is_empty(n, 1)) fallback = first_at(n, 1);
        if (side_is_empty(n, s)) return s == 0 && !side_is_empty(n, 1) ? first_at(n, 1) : fallback;
        if (side_is_rt(n, s)) {
            rt* leaf = static_cast<rt*>(side_ptr(n, s));
            if (key_order(rt_keyp(leaf), leaf->rt_keylen, key, len) > 0) return leaf;
            return fallback;
        }
        n = static_cast<rnode*>(side_ptr(n, s));
    }
}

rt* rn_findnext(rtb* t, u_int len, const void* keyv, u_int type, u_int ifl, u_int tk1, u_int tk2) {
    const auto* key = static_cast<const uint8_t*>(keyv);
    if (t->rtb_head == nullptr) return nullptr;
    if (type < RTTYPE_IFCLONE) {
        rt* chain = rn_find(t, len, key, 0, 0, 0, 0);
        for (rt* r = chain; r != nullptr; r = r->rt_next) {
            if (r->rt_type != type) {
                if (r->rt_type > type) return r;
                continue;
            }
            if (r->rt_ifl != ifl) {
                if (r->rt_ifl > ifl) return r;
                continue;
            }
            const rt_tunnel* tun = rtx_tunnel(r);
            if (tun == nullptr) continue;
            if (tun->rtt_key1 != tk1) {
                if (tun->rtt_key1 > tk1) return r;
                continue;
            }
            if (tk2 != 0 && tun->rtt_key2 > tk2) return r;
        }
    }
    return first_chain_after(t, key, len);
}

static bool walk_takes_head(const rt* head, int mode) {
    switch (mode) {
    case RNW_HEADS: return true;
    case RNW_ODD: return rt_type_is_lookup(head->rt_type);
    case RNW_PARENT: return rt_type_is_parent(head->rt_type);
    case RNW_CLONES: return head->rt_type > RTTYPE_IFHOST_DOWN;
    default: return false;
    }
}
static bool walk_takes_route(const rt* r, int mode, u_int ifl) {
    switch (mode) {
    case RNW_ALL: return true;
    case RNW_IF:
    case RNW_IFNH:
        if (rt_type_is_if(r->rt_type) && (ifl == 0 || r->rt_ifl == ifl)) return true;
        return mode == RNW_IFNH && r->rt_nh != nullptr &&
               (r->rt_nh->rnh_type == RNH_BROADCAST || r->rt_nh->rnh_type == RNH_MULTICAST) &&
               (ifl == 0 || r->rt_ifl == 0 || r->rt_ifl == ifl);
    default: return false;
    }
}

static bool under(const rt* head, const rnode* top) {
    for (const rnode* n = head->rt_parent; n != nullptr; n = n->rn_parent)
        if (n == top) return true;
    return false;
}

void rn_walk(rtb* t, rt* start, int mode, u_int ifl, rn_walk_fn fn, void* arg) {
    if (t->rtb_head == nullptr) return;
    const rnode* top = nullptr;
    rt* head;
    if (start == nullptr) {
        head = t->rtb_head->rn_rt;
    } else {
        rnode* n = start->rt_parent;
        if (n == nullptr || chain_pos(rt_first(start)) != POS_ATTACHED) return;
        top = n;
        head = !side_is_empty(n, 0) ? first_at(n, 0) : !side_is_empty(n, 1) ? first_at(n, 1) : nullptr;
    }
    bool per_route = mode == RNW_IF || mode == RNW_IFNH || mode == RNW_ALL;
    // top stays put while fn changes the table.
    struct Running {
        Running() { walks_running++; }
        ~Running() { walks_running--; }
    } running;
    while (head != nullptr) {
        if (top != nullptr && !under(head, top)) return;
        if (!per_route) {
            rt* next = next_chain(head);
            if (walk_takes_head(head, mode)) fn(arg, head);
            head = next;
            continue;
        }
        // Every route of the chain; the successor is found before fn may delete the route.
        rt* r = head;
        rt* after = next_chain(head);
        while (r != nullptr) {
            rt* nr = r->rt_next;
            if (walk_takes_route(r, mode, ifl)) fn(arg, r);
            r = nr;
        }
        head = after;
    }
}

}  // namespace rk
