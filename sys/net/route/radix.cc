// Radix tree of prefixes. Invariants: bit indexes grow down every path; an entry of length L
// hangs on the side of its bit at the deepest node testing a bit below L, or is carried by an
// attach node testing bit L; a plain node has two real sides, an attach node at least one.
// Tree order: carried list, then the bit-0 side, then the bit-1 side.
#include "net/route/radix.h"

#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/route/rnode.h"

namespace rk {

namespace {

// A link: a node, or the head of an entry list.
struct item {
    void* p;
    bool list;
    radix_inode* node() const { return static_cast<radix_inode*>(p); }
    radix_node* head() const { return static_cast<radix_node*>(p); }
};

// Where an entry list sits.
enum class where { top, carried, left, right };

const uint8_t* key_of(const radix_root* r, const radix_node* e) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(e) + RADIX_KEY_AT;
    if (r->rr_indirect != 0) {
        const uint8_t* p;
        memcpy(&p, at, sizeof p);
        return p + r->rr_keyoff;
    }
    return at + r->rr_keyoff;
}

bool is_attach(const radix_inode* n) { return (n->rin_flags & RIN_ATTACH) != 0; }
radix_node* carried(radix_inode* n) {
    return is_attach(n) ? reinterpret_cast<radix_anode*>(n)->ran_carried : nullptr;
}
uint16_t list_flag(int s) { return s ? RIN_RIGHT_LIST : RIN_LEFT_LIST; }
uint16_t repeat_flag(int s) { return s ? RIN_RIGHT_REPEAT : RIN_LEFT_REPEAT; }
bool real(const radix_inode* n, int s) { return (n->rin_flags & repeat_flag(s)) == 0; }
item child(const radix_inode* n, int s) { return {n->rin_link[s], (n->rin_flags & list_flag(s)) != 0}; }

item top_item(const radix_root* r) { return {r->rr_top, r->rr_nodes == 0}; }

void set_list_parent(radix_node* h, radix_inode* parent) {
    for (; h != nullptr; h = h->rn_next) h->rn_parent = parent;
}
void set_parent(item it, radix_inode* parent) {
    if (it.list) set_list_parent(it.head(), parent);
    else it.node()->rin_parent = parent;
}

void set_child(radix_inode* n, int s, item it) {
    n->rin_link[s] = it.p;
    n->rin_flags = static_cast<uint16_t>(n->rin_flags & ~(list_flag(s) | repeat_flag(s)));
    if (it.list) n->rin_flags |= list_flag(s);
    set_parent(it, n);
}
void set_repeat(radix_inode* n, int s) {
    n->rin_link[s] = carried(n);
    n->rin_flags = static_cast<uint16_t>((n->rin_flags & ~list_flag(s)) | repeat_flag(s));
}
void set_carried(radix_inode* n, radix_node* h) {
    reinterpret_cast<radix_anode*>(n)->ran_carried = h;
    for (int s = 0; s < 2; s++)
        if (!real(n, s)) n->rin_link[s] = h;
    set_list_parent(h, n);
}

// The side of `parent` that links to node n (never a list, never a repeat).
int side_of(const radix_inode* parent, const void* p) {
    return parent->rin_link[0] == p && real(parent, 0) ? 0 : 1;
}

// Puts `it` where the item on side s of parent (or the top) was.
void place(radix_root* r, radix_inode* parent, int s, item it) {
    if (parent == nullptr) {
        r->rr_top = it.p;
        set_parent(it, nullptr);
    } else {
        set_child(parent, s, it);
    }
}

radix_node* first_entry(item it) {
    while (!it.list) {
        radix_inode* n = it.node();
        if (is_attach(n)) return carried(n);
        it = child(n, 0);
    }
    return it.head();
}
radix_node* last_entry(item it) {
    while (!it.list) {
        radix_inode* n = it.node();
        if (real(n, 1)) it = child(n, 1);
        else if (real(n, 0)) it = child(n, 0);
        else return carried(n);
    }
    return it.head();
}

// The head of the entry's list and where it sits.
radix_node* locate(const radix_root* r, const radix_node* e, where* w) {
    radix_inode* p = e->rn_parent;
    if (p == nullptr) {
        *w = where::top;
        return static_cast<radix_node*>(r->rr_top);
    }
    if (is_attach(p) && e->rn_len == p->rin_bit) {
        *w = where::carried;
        return carried(p);
    }
    int s = rn_keybit(key_of(r, e), p->rin_bit);
    *w = s ? where::right : where::left;
    return static_cast<radix_node*>(p->rin_link[s]);
}

// The first list after everything below p (a node or a list on a side of parent).
radix_node* after_subtree(void* p, radix_inode* parent) {
    for (; parent != nullptr; p = parent, parent = parent->rin_parent) {
        int s = side_of(parent, p);
        if (s == 0 && real(parent, 1)) return first_entry(child(parent, 1));
    }
    return nullptr;
}
radix_node* before_subtree(void* p, radix_inode* parent) {
    for (; parent != nullptr; p = parent, parent = parent->rin_parent) {
        int s = side_of(parent, p);
        if (s == 1 && real(parent, 0)) return last_entry(child(parent, 0));
        if (is_attach(parent)) return carried(parent);
    }
    return nullptr;
}
radix_node* below_carried(radix_inode* a) {
    if (real(a, 0)) return first_entry(child(a, 0));
    if (real(a, 1)) return first_entry(child(a, 1));
    return nullptr;
}

radix_node* next_list(const radix_root* r, radix_node* e) {
    where w;
    radix_node* h = locate(r, e, &w);
    if (w != where::carried) return after_subtree(h, e->rn_parent);
    radix_inode* a = e->rn_parent;
    if (radix_node* x = below_carried(a)) return x;
    return after_subtree(a, a->rin_parent);
}
radix_node* prev_list(const radix_root* r, radix_node* e) {
    where w;
    radix_node* h = locate(r, e, &w);
    if (w != where::carried) return before_subtree(h, e->rn_parent);
    radix_inode* a = e->rn_parent;
    return before_subtree(a, a->rin_parent);
}

radix_node* find_inst(radix_node* h, u_int inst) {
    for (; h != nullptr; h = h->rn_next)
        if (h->rn_inst == inst) return h;
    return nullptr;
}
radix_node* last_inst(radix_node* h) {
    while (h != nullptr && h->rn_next != nullptr) h = h->rn_next;
    return h;
}

// Tree order of position (la, a) against (lb, b): negative, 0 or positive.
int order(u_int la, const uint8_t* a, u_int lb, const uint8_t* b) {
    u_int m = la < lb ? la : lb;
    u_int c = rn_cpl(a, b, m);
    if (c < m) return rn_keybit(a, c) ? 1 : -1;
    return la == lb ? 0 : la < lb ? -1 : 1;
}

// The matching lists for (len, key), longest first: `first` when it matches, then the attach
// nodes from `up` upwards whose bit is at most `c`.
struct matches {
    radix_node* first;
    radix_inode* up;
    u_int c;
};
matches match_walk(const radix_root* r, u_int len, const uint8_t* k) {
    if (r->rr_top == nullptr) return {nullptr, nullptr, 0};
    item cur = top_item(r);
    radix_inode* last = nullptr;
    radix_node* rep = nullptr;
    radix_inode* up = nullptr;
    while (!cur.list) {
        radix_inode* n = cur.node();
        if (n->rin_bit >= len) {
            rep = first_entry(cur);
            up = n->rin_bit == len ? n : last;
            break;
        }
        last = up = n;
        int s = rn_keybit(k, n->rin_bit);
        if (!real(n, s)) {
            rep = carried(n);
            break;
        }
        cur = child(n, s);
    }
    if (rep == nullptr) rep = cur.head();
    u_int m = rep->rn_len < len ? rep->rn_len : len;
    u_int c = rn_cpl(k, key_of(r, rep), m);
    bool whole = rep->rn_len <= len && c == rep->rn_len;
    return {whole ? rep : nullptr, up, c};
}
radix_node* next_match(matches* m) {
    if (m->first != nullptr) {
        radix_node* h = m->first;
        m->first = nullptr;
        if (m->up != nullptr && carried(m->up) == h) m->up = m->up->rin_parent;
        return h;
    }
    for (; m->up != nullptr; m->up = m->up->rin_parent)
        if (is_attach(m->up) && m->up->rin_bit <= m->c) {
            radix_node* h = carried(m->up);
            m->up = m->up->rin_parent;
            return h;
        }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- roots and memory

radix_root* radix_init_root(radix_root* root, int indirect, u_int keyoff) {
    if (root == nullptr) root = static_cast<radix_root*>(malloc(sizeof *root, M_RNODE, M_NOWAIT));
    if (root == nullptr) return nullptr;
    memset(root, 0, sizeof *root);
    root->rr_indirect = static_cast<uint16_t>(indirect != 0);
    root->rr_keyoff = static_cast<uint16_t>(keyoff);
    return root;
}

void radix_delete_root(radix_root* root) {
    if (root == nullptr) return;
    if (root->rr_top != nullptr) panic("radix_delete_root not free");
    radix_mem_free(root);
    free(root, M_RNODE);
}

int radix_mem_alloc(radix_root* root, int mflags) {
    if (root->rr_spare == nullptr)
        root->rr_spare = static_cast<radix_inode*>(malloc(sizeof(radix_inode), M_RNODE, mflags | M_ZERO));
    if (root->rr_spare_attach == nullptr)
        root->rr_spare_attach = static_cast<radix_anode*>(malloc(sizeof(radix_anode), M_RNODE, mflags | M_ZERO));
    return root->rr_spare != nullptr && root->rr_spare_attach != nullptr ? 0 : ENOMEM;
}

void radix_mem_free(radix_root* root) {
    if (root->rr_spare != nullptr) free(root->rr_spare, M_RNODE);
    if (root->rr_spare_attach != nullptr) free(root->rr_spare_attach, M_RNODE);
    root->rr_spare = nullptr;
    root->rr_spare_attach = nullptr;
}

radix_inode* radix_noattach_get(radix_root* root) {
    radix_inode* n = root->rr_spare;
    root->rr_spare = nullptr;
    if (n == nullptr) return static_cast<radix_inode*>(malloc(sizeof *n, M_RNODE, M_NOWAIT | M_ZERO));
    memset(n, 0, sizeof *n);
    return n;
}

radix_anode* radix_attach_get(radix_root* root) {
    radix_anode* n = root->rr_spare_attach;
    root->rr_spare_attach = nullptr;
    if (n == nullptr) return static_cast<radix_anode*>(malloc(sizeof *n, M_RNODE, M_NOWAIT | M_ZERO));
    memset(n, 0, sizeof *n);
    return n;
}

radix_node* radix_node_init(radix_node* e, u_int len, u_int inst) {
    e->rn_len = static_cast<uint16_t>(len);
    e->rn_inst = static_cast<uint16_t>(inst);
    e->rn_next = nullptr;
    e->rn_parent = nullptr;
    return e;
}

// ---------------------------------------------------------------- insertion

namespace {

// A new attach node at bit b carrying h, with `below` on its side s and the other side empty.
radix_inode* new_attach(radix_root* r, u_int b, radix_node* h, int s, item below) {
    radix_anode* a = radix_attach_get(r);
    if (a == nullptr) return nullptr;
    radix_inode* n = &a->ran_node;
    n->rin_bit = static_cast<uint16_t>(b);
    n->rin_flags = RIN_ATTACH;
    set_carried(n, h);
    set_child(n, s, below);
    set_repeat(n, 1 - s);
    r->rr_nodes++;
    r->rr_attach++;
    return n;
}

// The item on k's path where the first node testing a bit at or above b stands, and its parent.
item path_to(const radix_root* r, const uint8_t* k, u_int b, radix_inode** parent) {
    item cur = top_item(r);
    *parent = nullptr;
    while (!cur.list && cur.node()->rin_bit < b) {
        *parent = cur.node();
        cur = child(cur.node(), rn_keybit(k, cur.node()->rin_bit));
    }
    return cur;
}

int insert_instance(radix_root* r, radix_node* h, radix_node* e) {
    if (find_inst(h, e->rn_inst) != nullptr) return EEXIST;
    e->rn_parent = h->rn_parent;
    if (e->rn_inst > h->rn_inst) {
        radix_node* p = h;
        while (p->rn_next != nullptr && p->rn_next->rn_inst < e->rn_inst) p = p->rn_next;
        e->rn_next = p->rn_next;
        p->rn_next = e;
        return 0;
    }
    where w;
    (void)locate(r, h, &w);
    e->rn_next = h;
    radix_inode* p = h->rn_parent;
    if (w == where::top) r->rr_top = e;
    else if (w == where::carried) set_carried(p, e);
    else p->rin_link[w == where::right] = e;
    return 0;
}

// Turns plain node n into an attach node carrying e.
int make_attach(radix_root* r, radix_inode* n, radix_node* e) {
    radix_anode* a = radix_attach_get(r);
    if (a == nullptr) return ENOMEM;
    radix_inode* parent = n->rin_parent;
    int ps = parent != nullptr ? side_of(parent, n) : 0;
    radix_inode* an = &a->ran_node;
    an->rin_bit = n->rin_bit;
    an->rin_flags = static_cast<uint16_t>(n->rin_flags | RIN_ATTACH);
    for (int s = 0; s < 2; s++) set_child(an, s, child(n, s));
    set_carried(an, e);
    place(r, parent, ps, {an, false});
    free(n, M_RNODE);
    r->rr_attach++;
    return 0;
}

}  // namespace

int radix_add(radix_root* r, radix_node* e) {
    e->rn_next = nullptr;
    if (r->rr_top == nullptr) {
        e->rn_parent = nullptr;
        r->rr_top = e;
        r->rr_entries = 1;
        return 1;
    }
    const uint8_t* k = key_of(r, e);
    u_int len = e->rn_len;
    item cur = top_item(r);
    radix_inode* last = nullptr;
    radix_node* rep = nullptr;
    while (!cur.list && cur.node()->rin_bit < len) {
        last = cur.node();
        int s = rn_keybit(k, last->rin_bit);
        if (!real(last, s)) {
            rep = carried(last);
            break;
        }
        cur = child(last, s);
    }
    if (rep == nullptr) rep = first_entry(cur);
    const uint8_t* rk = key_of(r, rep);
    u_int m = len < rep->rn_len ? len : rep->rn_len;
    u_int c = rn_cpl(k, rk, m);
    int err = 0;
    if (c < m) {
        // The keys part at bit c: a new node there, above whatever stands at that depth.
        radix_inode* parent;
        item x = path_to(r, k, c, &parent);
        radix_inode* n = radix_noattach_get(r);
        if (n == nullptr) return ENOMEM;
        n->rin_bit = static_cast<uint16_t>(c);
        int s = rn_keybit(k, c);
        set_child(n, s, {e, true});
        set_child(n, 1 - s, x);
        place(r, parent, parent != nullptr ? rn_keybit(k, parent->rin_bit) : 0, {n, false});
        r->rr_nodes++;
    } else if (len == rep->rn_len) {
        err = insert_instance(r, rep, e);
    } else if (rep->rn_len < len) {
        // The found list is a prefix of the new key.
        int s = rn_keybit(k, rep->rn_len);
        if (cur.list && cur.head() == rep) {
            int ps = last != nullptr ? rn_keybit(k, last->rin_bit) : 0;
            radix_inode* a = new_attach(r, rep->rn_len, rep, s, {e, true});
            if (a == nullptr) return ENOMEM;
            place(r, last, ps, {a, false});
        } else {
            set_child(last, s, {e, true});
        }
    } else {
        // The new key is a prefix of what is found.
        radix_inode* parent;
        item y = path_to(r, k, len, &parent);
        if (!y.list && y.node()->rin_bit == len) {
            err = make_attach(r, y.node(), e);
        } else {
            int ps = parent != nullptr ? rn_keybit(k, parent->rin_bit) : 0;
            radix_inode* a = new_attach(r, len, e, rn_keybit(rk, len), y);
            if (a == nullptr) return ENOMEM;
            place(r, parent, ps, {a, false});
        }
    }
    if (err != 0) return err;
    r->rr_entries++;
    return 0;
}

// ---------------------------------------------------------------- removal

namespace {

// Replaces node n by `it` in its parent and frees n.
void splice_out(radix_root* r, radix_inode* n, item it) {
    radix_inode* parent = n->rin_parent;
    int ps = parent != nullptr ? side_of(parent, n) : 0;
    if (is_attach(n)) r->rr_attach--;
    r->rr_nodes--;
    free(n, M_RNODE);
    place(r, parent, ps, it);
}

void drop_carried(radix_root* r, radix_inode* a) {
    for (int s = 0; s < 2; s++)
        if (!real(a, s)) {
            splice_out(r, a, child(a, 1 - s));
            return;
        }
    r->rr_attach--;
    radix_inode* n = radix_noattach_get(r);
    if (n == nullptr) {
        a->rin_flags = static_cast<uint16_t>(a->rin_flags & ~RIN_ATTACH);
        reinterpret_cast<radix_anode*>(a)->ran_carried = nullptr;
        return;
    }
    radix_inode* parent = a->rin_parent;
    int ps = parent != nullptr ? side_of(parent, a) : 0;
    n->rin_bit = a->rin_bit;
    n->rin_flags = static_cast<uint16_t>(a->rin_flags & ~RIN_ATTACH);
    for (int s = 0; s < 2; s++) set_child(n, s, child(a, s));
    free(a, M_RNODE);
    place(r, parent, ps, {n, false});
}

void drop_side(radix_root* r, radix_inode* p, int s) {
    if (!is_attach(p)) {
        splice_out(r, p, child(p, 1 - s));
    } else if (!real(p, 1 - s)) {
        splice_out(r, p, {carried(p), true});
    } else {
        set_repeat(p, s);
    }
}

}  // namespace

void radix_delete(radix_root* r, radix_node* e) {
    where w;
    radix_node* h = locate(r, e, &w);
    radix_inode* p = e->rn_parent;
    if (h != e) {
        radix_node* prev = h;
        while (prev->rn_next != e) {
            RK_ASSERT(prev->rn_next != nullptr, "radix_delete: entry not in its list");
            prev = prev->rn_next;
        }
        prev->rn_next = e->rn_next;
    } else if (e->rn_next != nullptr) {
        if (w == where::top) r->rr_top = e->rn_next;
        else if (w == where::carried) set_carried(p, e->rn_next);
        else p->rin_link[w == where::right] = e->rn_next;
    } else if (w == where::top) {
        r->rr_top = nullptr;
    } else if (w == where::carried) {
        drop_carried(r, p);
    } else {
        drop_side(r, p, w == where::right);
    }
    r->rr_entries--;
    e->rn_parent = nullptr;
    e->rn_next = nullptr;
}

// ---------------------------------------------------------------- lookups

radix_node* radix_get(radix_root* r, u_int len, const uint8_t* k) {
    if (r->rr_top == nullptr) return nullptr;
    item cur = top_item(r);
    while (!cur.list) {
        radix_inode* n = cur.node();
        if (n->rin_bit >= len) {
            radix_node* h = n->rin_bit == len ? carried(n) : nullptr;
            return h != nullptr && rn_cpl(k, key_of(r, h), len) == len ? h : nullptr;
        }
        int s = rn_keybit(k, n->rin_bit);
        if (!real(n, s)) return nullptr;
        cur = child(n, s);
    }
    radix_node* h = cur.head();
    return h->rn_len == len && rn_cpl(k, key_of(r, h), len) == len ? h : nullptr;
}

radix_node* radix_get_instance(radix_root* r, u_int len, const uint8_t* k, u_int inst) {
    return find_inst(radix_get(r, len, k), inst);
}

radix_node* radix_lookup(radix_root* r, const uint8_t* k) {
    return radix_match(r, UINT16_MAX, k);
}

radix_node* radix_match(radix_root* r, u_int len, const uint8_t* k) {
    matches m = match_walk(r, len, k);
    return next_match(&m);
}

radix_node* radix_match_instance(radix_root* r, u_int len, const uint8_t* k, u_int inst) {
    matches m = match_walk(r, len, k);
    while (radix_node* h = next_match(&m))
        if (radix_node* x = find_inst(h, inst)) return x;
    return nullptr;
}

radix_node* radix_find_parent(radix_root* r, radix_node* e) {
    where w;
    radix_node* h = locate(r, e, &w);
    if (h != e) return h;
    return e->rn_len == 0 ? nullptr : radix_match(r, e->rn_len - 1u, key_of(r, e));
}

radix_node* radix_find_parent_instance(radix_root* r, radix_node* e, u_int inst) {
    if (inst != e->rn_inst) {
        where w;
        if (radix_node* x = find_inst(locate(r, e, &w), inst)) return x;
    }
    return e->rn_len == 0 ? nullptr : radix_match_instance(r, e->rn_len - 1u, key_of(r, e), inst);
}

// ---------------------------------------------------------------- walks

radix_node* radix_find_next(radix_root* r, radix_node* e) {
    if (e == nullptr) return r->rr_top == nullptr ? nullptr : first_entry(top_item(r));
    return next_list(r, e);
}

radix_node* radix_find_next_instance(radix_root* r, radix_node* e) {
    if (e != nullptr && e->rn_next != nullptr) return e->rn_next;
    return radix_find_next(r, e);
}

radix_node* radix_find_prev(radix_root* r, radix_node* e) {
    if (e == nullptr) return r->rr_top == nullptr ? nullptr : last_entry(top_item(r));
    return prev_list(r, e);
}

radix_node* radix_find_prev_instance(radix_root* r, radix_node* e) {
    if (e != nullptr) {
        where w;
        radix_node* h = locate(r, e, &w);
        if (h != e) {
            while (h->rn_next != e) h = h->rn_next;
            return h;
        }
    }
    return last_inst(radix_find_prev(r, e));
}

radix_node* radix_getnext(radix_root* r, u_int len, const uint8_t* k) {
    if (r->rr_top == nullptr) return nullptr;
    item cur = top_item(r);
    while (!cur.list) {
        radix_inode* n = cur.node();
        u_int b = n->rin_bit;
        u_int m = len < b ? len : b;
        u_int d = rn_cpl(k, key_of(r, first_entry(cur)), m);
        if (d < m) return rn_keybit(k, d) ? after_subtree(n, n->rin_parent) : first_entry(cur);
        if (len < b || (len == b && !is_attach(n))) return first_entry(cur);
        if (len == b) return next_list(r, carried(n));
        int s = rn_keybit(k, b);
        if (real(n, s)) {
            cur = child(n, s);
        } else if (s == 0 && real(n, 1)) {
            return first_entry(child(n, 1));
        } else {
            return after_subtree(n, n->rin_parent);
        }
    }
    radix_node* h = cur.head();
    return order(h->rn_len, key_of(r, h), len, k) > 0 ? h : next_list(r, h);
}

radix_node* radix_getnext_instance(radix_root* r, u_int len, const uint8_t* k, u_int inst) {
    radix_node* h = radix_get(r, len, k);
    if (h == nullptr) return radix_getnext(r, len, k);
    for (radix_node* x = h; x != nullptr; x = x->rn_next)
        if (x->rn_inst > inst) return x;
    return radix_find_next(r, h);
}

radix_node* radix_subtree_first(radix_root* r, radix_node* e) {
    where w;
    (void)locate(r, e, &w);
    return w == where::carried ? below_carried(e->rn_parent) : nullptr;
}

namespace {
radix_node* if_below(const radix_root* r, radix_node* x, u_int len, const uint8_t* k) {
    return x != nullptr && x->rn_len > len && rn_cpl(key_of(r, x), k, len) == len ? x : nullptr;
}
}  // namespace

radix_node* radix_subtree_match(radix_root* r, u_int len, const uint8_t* k) {
    return if_below(r, radix_getnext(r, len, k), len, k);
}

radix_node* radix_subtree_next(radix_root* r, radix_node* e, u_int len) {
    return if_below(r, radix_find_next_instance(r, e), len, key_of(r, e));
}

radix_node* radix_subtree_prune(radix_root* r, radix_node* e, u_int len) {
    radix_node* x = e->rn_next;
    if (x == nullptr) {
        where w;
        radix_node* h = locate(r, e, &w);
        x = w == where::carried ? after_subtree(e->rn_parent, e->rn_parent->rin_parent) : next_list(r, h);
    }
    return if_below(r, x, len, key_of(r, e));
}

}  // namespace rk
