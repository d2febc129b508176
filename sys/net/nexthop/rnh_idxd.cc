// Indexed next hops: one member per forwarding class, shared by content. The records are the
// nodes of their own Patricia tree over the words class << 16 | member index; a link to a node
// whose bit is not greater than the current one ends a search.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "kern/support/random.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route_table.h"
#include "net/route/selftree.h"

namespace rk {

rnh_idxd* rnh_idxd_root;

static rnh_idxd* as_idxd(rnh* nh) {
    RK_ASSERT(nh->rnh_type == RNH_INDEXED);
    return reinterpret_cast<rnh_idxd*>(nh);
}

// ---------------------------------------------------------------- the tree

static int node_bit(const rnh_idxd* x, int b) {
    u_int entry = static_cast<u_int>(b) >> 5;
    if (entry >= x->rnhx_count) return 0;
    return (x->rnhx_key[entry] >> (31 - (b & 31))) & 1;
}

namespace {
struct idxd_traits {
    static rnh_idxd*& left(rnh_idxd* x) { return x->rnhx_left; }
    static rnh_idxd*& right(rnh_idxd* x) { return x->rnhx_right; }
    static int pos(const rnh_idxd* x) { return x->rnhx_bit; }
    static void set_pos(rnh_idxd* x, int p) { x->rnhx_bit = p; }
    static int bit(const rnh_idxd* x, int p) { return node_bit(x, p); }
};
SelfTree<rnh_idxd, idxd_traits> idxd_tree;
}  // namespace

static bool idxd_same(const rnh_idxd* a, const rnh_idxd* b) {
    return a->rnhx_count == b->rnhx_count && memcmp(a->rnhx_key, b->rnhx_key, a->rnhx_count * 4) == 0;
}

// The first bit where two different keys differ (member indexes are never 0, so a shorter
// key differs from a longer one inside the longer one's extra words).
static int first_diff(const rnh_idxd* a, const rnh_idxd* b) {
    u_int n = max(a->rnhx_count, b->rnhx_count);
    for (int bit = 0; bit < static_cast<int>(n * 32); bit++)
        if (node_bit(a, bit) != node_bit(b, bit)) return bit;
    panic("rnhidxd_request equal keys");
}

static void idxd_insert(rnh_idxd* n) {
    rnh_idxd* near = idxd_tree.search(n);
    idxd_tree.insert(n, near != nullptr ? first_diff(n, near) : -1);
    rnh_idxd_root = idxd_tree.root;
}

static void idxd_remove(rnh_idxd* z) {
    if (idxd_tree.root == nullptr) panic("rnhidxd_free no list");
    if (!idxd_tree.remove(z)) panic("rnhidxd_free not in tree");
    rnh_idxd_root = idxd_tree.root;
}

// ---------------------------------------------------------------- the request

namespace {

constexpr u_int DEFAULT_SLOT = RNHX_NCLASSES;
constexpr u_int NSLOTS = RNHX_NCLASSES + 1;
constexpr u_int MAX_ELEMS = NSLOTS * RNH_MAX_MEMBERS;

// The elements of each class, the last one of the request first.
struct classes {
    rnh_elem els[MAX_ELEMS];
    u_int order[NSLOTS][RNH_MAX_MEMBERS + 1];
    u_int count[NSLOTS];
    rnh* member[NSLOTS];
};

int slot_of(uint16_t cls, u_int* slot) {
    if (cls == RNHX_DEFAULT_CLASS) *slot = DEFAULT_SLOT;
    else if (cls < RNHX_NCLASSES) *slot = cls;
    else return EINVAL;
    return 0;
}

int classes_collect(classes* c, const void* data, u_int len) {
    u_int n;
    int err = rnh_elems_parse(rnhx_layout, data, len, c->els, MAX_ELEMS, &n);
    if (err != 0) return err;
    if (n > MAX_ELEMS) return E2BIG;
    for (u_int i = n; i-- > 0;) {
        u_int s;
        if (slot_of(c->els[i].cls, &s) != 0) return EINVAL;
        // A class beyond a unilist's size: the unilist request would refuse it.
        if (c->count[s] > RNH_MAX_MEMBERS) return E2BIG;
        c->order[s][c->count[s]++] = i;
    }
    u_int present = 0;
    for (u_int s = 0; s < NSLOTS; s++) present += c->count[s] != 0;
    if (c->count[DEFAULT_SLOT] == 0 && present != RNHX_MAX_ENTRIES) return EINVAL;
    if (present < 2) return EINVAL;
    if (present > RNHX_MAX_ENTRIES) return E2BIG;
    return 0;
}

void classes_release(classes* c) {
    rnh_release_unused(c->member, NSLOTS);
    memset(c->member, 0, sizeof c->member);
}

// Classes with several members become unilists, built in a bounded work area.
int classes_lists(classes* c, rtb* t, int af) {
    auto* work = static_cast<uint8_t*>(malloc(RNHX_WORK_LEN, M_TEMP, M_NOWAIT));
    if (work == nullptr) return ENOMEM;
    int err = 0;
    for (u_int s = 0; s < NSLOTS && err == 0; s++) {
        if (c->count[s] < 2) continue;
        u_int used = 0;
        for (u_int k = 0; k < c->count[s] && err == 0; k++) {
            u_int w = rnhl_elem_write(work + used, RNHX_WORK_LEN - used, c->els[c->order[s][k]]);
            if (w == 0) err = E2BIG;
            used += w;
        }
        const rnh_elem& first = c->els[c->order[s][c->count[s] - 1]];
        if (err == 0) err = rnhlist_request(t, af, RNH_UNILIST, used, work, first.listindex, &c->member[s]);
    }
    free(work, M_TEMP);
    if (err != 0) classes_release(c);
    return err;
}

int classes_members(classes* c, rtb* t, int af) {
    uint32_t accept = rnh_type_bit(RNH_UNICAST) | rnh_type_bit(RNH_HOLD) | rnh_type_bit(RNH_UNILIST);
    for (u_int s = 0; s < NSLOTS; s++) {
        if (c->count[s] != 1) continue;
        int err = rnh_elem_member(t, af, c->els[c->order[s][0]], RNHX_ELEM_LEN, accept, &c->member[s]);
        if (err != 0) {
            classes_release(c);
            return err;
        }
    }
    return 0;
}

}  // namespace

static void idxd_fill(rnh_idxd* x, const classes& c) {
    for (u_int s = 0; s < NSLOTS; s++) {
        if (c.member[s] == nullptr) continue;
        u_int e = x->rnhx_count++;
        x->rnhx_class[e] = s == DEFAULT_SLOT ? RNHX_DEFAULT_CLASS : static_cast<uint16_t>(s);
        x->rnhx_members[e] = c.member[s];
        x->rnhx_key[e] = static_cast<uint32_t>(x->rnhx_class[e]) << 16 | c.member[s]->rnh_index;
    }
}

// Every member of every class must be possible before the first is made: members made for a
// request that is then refused would have been reported.
static int classes_check(const classes* c, rtb* t, int af) {
    for (u_int s = 0; s < NSLOTS; s++) {
        uint32_t accept = c->count[s] == 1
                              ? rnh_type_bit(RNH_UNICAST) | rnh_type_bit(RNH_HOLD) | rnh_type_bit(RNH_UNILIST)
                              : rnh_type_bit(RNH_UNICAST) | rnh_type_bit(RNH_HOLD) | rnh_type_bit(RNH_INDIRECT);
        for (u_int k = 0; k < c->count[s]; k++) {
            const iff* fam;
            if (int err = rnh_elem_member_check(t, af, c->els[c->order[s][k]], RNHX_ELEM_LEN, accept, &fam))
                return err;
        }
    }
    return 0;
}

static int idxd_build(rtb* t, int af, const void* data, u_int len, classes* c) {
    int err = classes_collect(c, data, len);
    if (err == 0) err = classes_check(c, t, af);
    if (err == 0) err = classes_lists(c, t, af);
    if (err == 0) err = classes_members(c, t, af);
    return err;
}

int rnhidxd_request(rtb* t, int af, uint32_t kind, u_int len, const void* data, u_int index, rnh** out) {
    *out = nullptr;
    if (t == nullptr) return ENOPROTOOPT;
    if (kind != RNH_INDEXED) return EINVAL;
    if (int err = rnh_index_free_for(index, RNH_INDEXED)) return err;
    auto* c = static_cast<classes*>(malloc(sizeof(classes), M_TEMP, M_NOWAIT | M_ZERO));
    if (c == nullptr) return ENOMEM;
    int err = idxd_build(t, af, data, len, c);
    rnh_idxd* x = nullptr;
    if (err == 0) {
        x = static_cast<rnh_idxd*>(malloc(sizeof(rnh_idxd), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
        if (x == nullptr) err = ENOMEM;
    }
    if (err == 0) {
        idxd_fill(x, *c);
        rnh_idxd* same = idxd_tree.search(x);
        if (same != nullptr && idxd_same(same, x)) {
            *out = &same->rnhx_nh;
        } else {
            err = rnh_take_index(&x->rnhx_nh, index, "rnhidxd_request");
            if (err == 0) {
                idxd_insert(x);
                rnh_aggregate_attach(&x->rnhx_nh, RNH_INDEXED, rnhidxd_output, nullptr, rnh_table_local_family(t),
                                     x->rnhx_members, x->rnhx_count);
                *out = &x->rnhx_nh;
                x = nullptr;
            }
        }
    }
    // Members made for a record that was not kept (failed or a duplicate) go again.
    if (x != nullptr) {
        free(x, M_RTNEXTHOP);
        classes_release(c);
    }
    free(c, M_TEMP);
    return err;
}

// ---------------------------------------------------------------- output and the rest

int rnhidxd_output(rnh* nh, mbuf* m, int flags) {
    rnh_idxd* x = as_idxd(nh);
    rnh* member = x->rnhx_members[random() % x->rnhx_count];
    member->rnh_packets++;
    member->rnh_bytes += static_cast<uint32_t>(m->m_pkthdr.len);
    return member->rnh_output(member, m, flags);
}

void rnhidxd_free(rnh* nh) {
    rnh_idxd* x = as_idxd(nh);
    rnh_unref_members(x->rnhx_members, x->rnhx_count);
    idxd_remove(x);
    rnh_free(nh);
}

rnh* rtnhidxd_get_default_fwd_nh(const rnh* nh) {
    if (nh == nullptr || nh->rnh_type != RNH_INDEXED) return nullptr;
    const auto* x = reinterpret_cast<const rnh_idxd*>(nh);
    return x->rnhx_count != 0 ? x->rnhx_members[0] : nullptr;
}

int rtnhidxd_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn) {
    if (nh->rnh_type != RNH_INDEXED) return EINVAL;
    rnh_idxd* x = as_idxd(nh);
    return rnh_traverse_members(x->rnhx_members, x->rnhx_count, depth, arg, fn);
}

}  // namespace rk
