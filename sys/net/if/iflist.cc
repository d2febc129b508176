// Interface lists: construction from a message, sharing by content in a trie per tree whose
// records are its nodes, the list next hops, and the reuse of freed indexes once no
// replicated next hop can still name them. Lists change at splnet.
#include "net/if/iflist.h"

#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/net_notify.h"
#include "net/nexthop/rnh.h"
#include "net/route/selftree.h"

namespace rk {

iflt_tree iflt[IFLT_NTREES];
ift iflt_nh_table;
int iflist_qsort_dup;

namespace {

// Next-hop index -> list index + 1, and list indexes whose next hop's replication entry is still
// out: the index stays taken until that entry is released.
ift iflt_nh_lists;
ift iflt_nh_pending;
char pending_mark;

struct rnh_iflist {
    rnh nh;
    iflist* list;
};

// A list's bit positions: 17 per entry, the 16 bits of its value (high first), then whether
// the entry exists. Bit codes: the complement of the entry number, then the bit's mask (0 for
// the existence bit), so codes fall as positions rise.
constexpr int POS_PER_ENTRY = 17;

int pos_of(uint32_t code) {
    if (code == IFLIST_ALONE) return -1;
    u_int entry = ~(code >> 16) & 0xffff;
    u_int mask = code & 0xffff;
    int k = mask == 0 ? 16 : 15 - (31 - __builtin_clz(mask));
    return static_cast<int>(entry) * POS_PER_ENTRY + k;
}

uint32_t code_of(int pos) {
    if (pos < 0) return IFLIST_ALONE;
    u_int entry = static_cast<u_int>(pos) / POS_PER_ENTRY, k = static_cast<u_int>(pos) % POS_PER_ENTRY;
    return (~entry & 0xffff) << 16 | (k == 16 ? 0 : 0x8000u >> k);
}

int list_bit(const iflist* l, int pos) {
    u_int entry = static_cast<u_int>(pos) / POS_PER_ENTRY, k = static_cast<u_int>(pos) % POS_PER_ENTRY;
    if (entry >= l->il_count) return 0;
    return k == 16 ? 1 : (l->il_entries[entry] >> (15 - k)) & 1;
}

struct list_traits {
    static iflist*& left(iflist* x) { return x->il_left; }
    static iflist*& right(iflist* x) { return x->il_right; }
    static int pos(const iflist* x) { return pos_of(x->il_bit); }
    static void set_pos(iflist* x, int p) { x->il_bit = code_of(p); }
    static int bit(const iflist* x, int p) { return list_bit(x, p); }
};
using list_tree = SelfTree<iflist, list_traits>;

list_tree tree_of(iflt_tree* t) {
    list_tree lt;
    lt.root = t->root;
    return lt;
}

bool same_list(const iflist* a, const iflist* b) {
    return a->il_count == b->il_count && memcmp(a->il_entries, b->il_entries, a->il_count * 2u) == 0;
}

int first_diff(const iflist* a, const iflist* b) {
    int n = static_cast<int>(max(a->il_count, b->il_count)) * POS_PER_ENTRY;
    for (int p = 0; p < n; p++)
        if (list_bit(a, p) != list_bit(b, p)) return p;
    panic("iflist_find equal lists");
}

// Exchange sort for short lists; false on equal values.
bool exchange_sort(uint16_t* v, u_int n) {
    for (u_int i = 0; i < n; i++)
        for (u_int j = i + 1; j < n; j++) {
            if (v[i] == v[j]) return false;
            if (v[j] < v[i]) {
                uint16_t t = v[i];
                v[i] = v[j];
                v[j] = t;
            }
        }
    return true;
}

void sift(uint16_t* v, u_int root, u_int n) {
    for (u_int child; (child = 2 * root + 1) < n; root = child) {
        if (child + 1 < n && iflist_cmp(&v[child + 1], &v[child]) > 0) child++;
        if (iflist_cmp(&v[root], &v[child]) >= 0) return;
        uint16_t t = v[root];
        v[root] = v[child];
        v[child] = t;
    }
}

// Heap sort with iflist_cmp (bounded time whatever the input); false on equal values.
bool long_sort(uint16_t* v, u_int n) {
    iflist_qsort_dup = 0;
    for (u_int i = n / 2; i-- > 0;) sift(v, i, n);
    for (u_int end = n; end-- > 1;) {
        uint16_t t = v[0];
        v[0] = v[end];
        v[end] = t;
        sift(v, 0, end);
    }
    for (u_int i = 1; i < n; i++)
        if (v[i] == v[i - 1]) iflist_qsort_dup = 1;
    return !iflist_qsort_dup;
}

int list_build(mbuf* m, u_int len, u_int off, iflist** out) {
    *out = nullptr;
    u_int n = len / 2;
    if (len < 2 || m == nullptr) return EINVAL;
    auto* l = static_cast<iflist*>(malloc(sizeof(iflist) + n * 2, M_IFLIST, M_WAITOK | M_ZERO));
    if (l == nullptr) return ENOMEM;
    l->il_count = static_cast<uint16_t>(n);
    bool sorted = true;
    int err = m_copydata_checked(m, static_cast<int>(off), static_cast<int>(n * 2), reinterpret_cast<caddr_t>(l->il_entries));
    for (u_int i = 1; i < n && err == 0; i++) {
        if (l->il_entries[i] == l->il_entries[i - 1]) err = EINVAL;
        if (l->il_entries[i] < l->il_entries[i - 1]) sorted = false;
    }
    if (err == 0 && !sorted &&
        !(n <= IFLIST_EXCHANGE_MAX ? exchange_sort(l->il_entries, n) : long_sort(l->il_entries, n)))
        err = EINVAL;
    if (err != 0) {
        free(l, M_IFLIST);
        return err;
    }
    *out = l;
    return 0;
}

bool tree_ok(int tree) { return tree >= 0 && tree < IFLT_NTREES; }

}  // namespace

int iflist_cmp(const void* a, const void* b) {
    uint16_t x, y;
    memcpy(&x, a, 2);
    memcpy(&y, b, 2);
    if (x == y) iflist_qsort_dup = 1;
    return x < y ? -1 : x > y;
}

int iflist_find(mbuf* m, u_int len, u_int off, iflt_tree* t, iflist** out) {
    iflist* l;
    int err = list_build(m, len, off, &l);
    if (err != 0) return err;
    SplGuard g(splnet);
    list_tree lt = tree_of(t);
    iflist* near = lt.search(l);
    if (near != nullptr && same_list(near, l)) {
        near->il_refcnt++;
        free(l, M_IFLIST);
        *out = near;
        return 0;
    }
    uint16_t idx;
    err = ift_alloc(&t->table, l, nullptr, &idx, false);
    if (err != 0) {
        free(l, M_IFLIST);
        return err;
    }
    l->il_index = idx;
    l->il_refcnt = 1;
    lt.insert(l, near != nullptr ? first_diff(l, near) : -1);
    t->root = lt.root;
    *out = l;
    return 0;
}

int iflt_find(mbuf* m, u_int len, u_int off, int tree, iflist** out) {
    *out = nullptr;
    if (!tree_ok(tree)) return -1;
    return iflist_find(m, len, off, &iflt[tree], out);
}

void iflt_free(iflist* l, int tree) {
    if (l == nullptr || !tree_ok(tree)) return;
    iflt_tree* t = &iflt[tree];
    SplGuard g(splnet);
    if (--l->il_refcnt != 0) return;
    if (t->root == nullptr) panic("iflist_free no list");
    list_tree lt = tree_of(t);
    if (!lt.remove(l)) panic("iflist_free not in tree");
    t->root = lt.root;
    // Replication may still name the index through the list's next hop: then the index is
    // given back when that next hop's entry is released.
    if (tree == IFLT_NH_TREE && ift_lookup(&iflt_nh_pending, l->il_index) != nullptr)
        ift_invalidate(&t->table, l->il_index);
    else
        ift_remove(&t->table, l->il_index);
    free(l, M_IFLIST);
}

// ---------------------------------------------------------------- list next hops

static void iflt_nh_release(u_int nhidx) {
    auto slot = reinterpret_cast<uintptr_t>(ift_lookup(&iflt_nh_lists, nhidx));
    ift_remove(&rnhtable, nhidx);
    if (slot == 0) return;
    u_int listidx = static_cast<u_int>(slot - 1);
    ift_remove(&iflt_nh_lists, nhidx);
    ift_remove(&iflt_nh_pending, listidx);
    // The list went first: its index was kept for this entry.
    if (ift_lookup(&iflt[IFLT_NH_TREE].table, listidx) == nullptr) ift_remove(&iflt[IFLT_NH_TREE].table, listidx);
}

iflist* iflt_nh_list(const rnh* nh) {
    return nh != nullptr && nh->rnh_type == RNH_IFLIST ? reinterpret_cast<const rnh_iflist*>(nh)->list : nullptr;
}

int iflt_nhrequest(u_int index, int op, iflist* l, rnh** out) {
    *out = nullptr;
    if (op == 0) {
        if (index == 0) return EINVAL;
        rnh* nh = rnh_lookup(index);
        if (nh == nullptr || nh->rnh_type != RNH_IFLIST) return EDESTADDRREQ;
        *out = nh;
        return 0;
    }
    if (op != 1 || l == nullptr) return EINVAL;
    if (auto* nh = static_cast<rnh*>(ift_lookup(&iflt_nh_table, l->il_index))) {
        *out = nh;
        return 0;
    }
    auto* x = reinterpret_cast<rnh_iflist*>(rnh_alloc2(sizeof(rnh_iflist), index, 0));
    if (x == nullptr) return ENOMEM;
    int err = ift_insert(&iflt_nh_table, x, l->il_index);
    if (err == 0) err = ift_insert(&iflt_nh_lists, reinterpret_cast<void*>(uintptr_t{l->il_index} + 1), x->nh.rnh_index);
    if (err != 0) {
        ift_remove(&iflt_nh_table, l->il_index);
        rnh_free(&x->nh);
        return err;
    }
    x->nh.rnh_output = discard_output;
    x->nh.rnh_iff = iff_lookup(2, 0);
    x->nh.rnh_type = RNH_IFLIST;
    x->nh.rnh_flags = RNHF_NOREF_FREE;
    x->list = l;
    {
        SplGuard g(splnet);
        l->il_refcnt++;
    }
    rnh_attach(&x->nh);
    net_replicate(&net_replication_ops::rnh_own_release, &x->nh, iflt_nh_release);
    *out = &x->nh;
    return 0;
}

void iflt_nhfree(rnh* nh) {
    auto* x = reinterpret_cast<rnh_iflist*>(nh);
    RK_ASSERT(nh->rnh_type == RNH_IFLIST);
    iflist* l = x->list;
    u_int listidx = l->il_index;
    ift_remove(&iflt_nh_table, listidx);
    bool replicated = nh->rnh_ifstate != nullptr;
    if (replicated) (void)ift_insert(&iflt_nh_pending, &pending_mark, listidx);
    else ift_remove(&iflt_nh_lists, nh->rnh_index);
    rnh_free(nh);
    iflt_free(l, IFLT_NH_TREE);
}

}  // namespace rk
