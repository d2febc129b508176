// Unilist next hops: 2 to 16 weighted members shared by content, one member per packet.
// Requests run at splnet; member references change at splimp; output runs in packet paths.
#include "kern/support/container_of.h"
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "kern/support/random.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/net_request.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"

namespace rk {

patricia_root* rnhlist_root;
bool rnhlist_root_initialized;

static_assert(offsetof(rnh_list, rnhl_slots) >= offsetof(rnh_list, rnhl_node) + sizeof(patricia_node));
constexpr u_int RNHL_KEY_OFFSET = offsetof(rnh_list, rnhl_slots) - offsetof(rnh_list, rnhl_node) - sizeof(patricia_node);

rnh_list* rnhlist_from_patnode(patricia_node* n) {
    return container_of(n, &rnh_list::rnhl_node);
}

static rnh_list* as_list(rnh* nh) {
    RK_ASSERT(nh->rnh_type == RNH_UNILIST);
    return reinterpret_cast<rnh_list*>(nh);
}
static const rnh_list* as_list(const rnh* nh) {
    RK_ASSERT(nh->rnh_type == RNH_UNILIST);
    return reinterpret_cast<const rnh_list*>(nh);
}

int rnh_index_free_for(u_int index, int type) {
    const rnh* held = index != 0 ? rnh_lookup(index) : nullptr;
    return held != nullptr && held->rnh_type != type ? EEXIST : 0;
}

// Takes the index asked for, or a public one; unilists are public and ignore the freeze.
int rnh_take_index(rnh* nh, u_int index, const char* who) {
    // Visible by index from here on: until its creator fills it, it discards.
    if (nh->rnh_output == nullptr) nh->rnh_output = discard_output;
    if (index != 0) {
        if (ift_lookup(&rnhtable, index) != nullptr) return EEXIST;
        int err = ift_insert(&rnhtable, nh, index);
        if (err != 0) return err;
        nh->rnh_index = static_cast<uint16_t>(index);
        return 0;
    }
    uint16_t idx;
    if (ift_alloc(&rnhtable, nh, nullptr, &idx, false) != 0) return ENOMEM;
    nh->rnh_index = idx;
    if (net_replicating_backup())
        log(LOG_ERR, "%s: nhindex 0 for public nexthop unexpected, assigning %d\n", who, idx);
    return 0;
}

void rnh_ref_members(rnh* const* members, u_int n) {
    SplGuard g(splimp);
    for (u_int i = 0; i < n; i++) members[i]->rnh_refcnt++;
}

void rnh_aggregate_attach(rnh* nh, uint8_t type, rnh_output_t output, rnh_minmtu_t minmtu, iff* f,
                          rnh* const* members, u_int n) {
    nh->rnh_output = output;
    nh->rnh_get_minmtu = minmtu;
    nh->rnh_iff = f;
    nh->rnh_type = type;
    nh->rnh_flags = RNHF_NOREF_FREE;
    rnh_ref_members(members, n);
    rnh_attach(nh);
}

void rnh_unref_members(rnh* const* members, u_int n) {
    for (u_int i = 0; i < n; i++) rnh_unref(members[i]);
}

static void list_members(const rnh_list* l, rnh** out) {
    for (u_int i = 0; i < l->rnhl_nhops; i++) out[i] = l->rnhl_slots[i].nh;
}

// Fills the slots from the elements; members made here are released on failure.
static int list_fill(rnh_list* l, rtb* t, int af, const rnh_elem* els, u_int n) {
    uint32_t accept = rnh_type_bit(RNH_UNICAST) | rnh_type_bit(RNH_HOLD) | rnh_type_bit(RNH_INDIRECT);
    // Every member must be possible before the first is made.
    for (u_int i = 0; i < n; i++) {
        const iff* fam;
        if (int err = rnh_elem_member_check(t, af, els[i], RNHL_ELEM_LEN, accept, &fam)) return err;
    }
    for (u_int i = 0; i < n; i++) {
        rnh* m = nullptr;
        int err = rnh_elem_member(t, af, els[i], RNHL_ELEM_LEN, accept, &m);
        if (err != 0) {
            rnh* made[RNH_MAX_MEMBERS];
            list_members(l, made);
            rnh_release_unused(made, l->rnhl_nhops);
            return err;
        }
        l->rnhl_slots[i] = {m, els[i].weight, els[i].second};
        l->rnhl_nhops = static_cast<uint16_t>(i + 1);
    }
    return 0;
}

static int list_tree_init() {
    if (rnhlist_root_initialized) return 0;
    // A root of static storage: made on first use and kept, it must not read as allocator growth.
    static patricia_root root;
    rnhlist_root = patricia_root_init(&root, false, RNHL_KEYLEN, RNHL_KEY_OFFSET);
    if (rnhlist_root == nullptr) return ENOMEM;
    rnhlist_root_initialized = true;
    return 0;
}

int rnhlist_request(rtb* t, int af, uint32_t kind, u_int len, const void* data, u_int index, rnh** out) {
    *out = nullptr;
    if (kind != RNH_UNILIST) return EINVAL;
    rnh_elem els[RNH_MAX_MEMBERS];
    u_int n;
    int err = rnh_elems_parse(rnhl_layout, data, len, els, RNH_MAX_MEMBERS, &n);
    if (err != 0) return err;
    if (n < 2) return EINVAL;
    if (n > RNH_MAX_MEMBERS) return E2BIG;
    // An index another kind of next hop holds is refused before members are made and
    // reported (a list with the same members would be one that holds it).
    if ((err = rnh_index_free_for(index, RNH_UNILIST)) != 0) return err;
    if (list_tree_init() != 0) return ENOMEM;
    auto* l = static_cast<rnh_list*>(malloc(sizeof(rnh_list), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
    if (l == nullptr) return ENOMEM;
    err = list_fill(l, t, af, els, n);
    if (err != 0) {
        free(l, M_RTNEXTHOP);
        return err;
    }
    if (rnh_list* same = rnhlist_from_patnode(patricia_get(rnhlist_root, RNHL_KEYLEN, l->rnhl_slots))) {
        free(l, M_RTNEXTHOP);
        *out = &same->rnhl_nh;
        return 0;
    }
    err = rnh_take_index(&l->rnhl_nh, index, "rnhlist_request");
    if (err != 0) {
        rnh* made[RNH_MAX_MEMBERS];
        list_members(l, made);
        rnh_release_unused(made, l->rnhl_nhops);
        free(l, M_RTNEXTHOP);
        return err;
    }
    patricia_node_init_length(&l->rnhl_node, RNHL_KEYLEN);
    if (!patricia_add(rnhlist_root, &l->rnhl_node)) panic("rnhlist_request unable to add to tree");
    rnh* members[RNH_MAX_MEMBERS];
    list_members(l, members);
    rnh_aggregate_attach(&l->rnhl_nh, RNH_UNILIST, rnhlist_output, rnhlist_get_minmtu_rnh, iff_lookup(af, 0),
                         members, l->rnhl_nhops);
    *out = &l->rnhl_nh;
    return 0;
}

void rnhlist_free(rnh* nh) {
    rnh_list* l = as_list(nh);
    rnh* members[RNH_MAX_MEMBERS];
    list_members(l, members);
    rnh_unref_members(members, l->rnhl_nhops);
    if (!rnhlist_root_initialized) panic("rnhlist_free no list");
    if (!patricia_delete(rnhlist_root, &l->rnhl_node)) panic("rnhlist_free not in tree");
    rnh_free(nh);
}

void rnhlist_get_low_weights(const rnh* nh, uint16_t* low, u_int* count) {
    const rnh_list* l = as_list(nh);
    uint16_t lo = 0xffff;
    for (u_int i = 0; i < l->rnhl_nhops; i++) lo = min(lo, l->rnhl_slots[i].weight);
    u_int c = 0;
    for (u_int i = 0; i < l->rnhl_nhops; i++) c += l->rnhl_slots[i].weight == lo;
    *low = lo;
    *count = lo == 0 ? l->rnhl_nhops : c;
}

// The j-th member carrying traffic (of weight low; any member when low is 0), or null.
static rnh* nth_active(const rnh_list* l, uint16_t low, u_int j) {
    if (low == 0) return j < l->rnhl_nhops ? l->rnhl_slots[j].nh : nullptr;
    for (u_int i = 0; i < l->rnhl_nhops; i++)
        if (l->rnhl_slots[i].weight == low && j-- == 0) return l->rnhl_slots[i].nh;
    return nullptr;
}

int rnhlist_output(rnh* nh, mbuf* m, int flags) {
    const rnh_list* l = as_list(nh);
    uint16_t low;
    u_int count;
    rnhlist_get_low_weights(nh, &low, &count);
    rnh* member = nth_active(l, low, static_cast<u_int>(random() % count));
    member->rnh_packets++;
    member->rnh_bytes += static_cast<uint32_t>(m->m_pkthdr.len);
    return member->rnh_output(member, m, flags);
}

rnh* rnhlist_get_final_nh(const rt* r, rnh* nh) {
    if (nh == nullptr || nh->rnh_type != RNH_UNILIST) return nh;
    const rnh_list* l = as_list(nh);
    const uint8_t* key = rt_keyp(r);
    u_int bytes = r->rt_keylen == 0 ? 4 : rt_keywords(r->rt_keylen) * 4;
    uint8_t hash = 0;
    for (u_int i = 0; i < bytes; i++) hash ^= static_cast<uint8_t>(key[i] << 4 | key[i] >> 4);
    uint16_t low;
    u_int count;
    rnhlist_get_low_weights(nh, &low, &count);
    u_int j = hash % count;
    if (j >= count)
        panic("rt_get_final_nexthop(): address_hash returned %d, rnhl_nhops=%d\n", j, l->rnhl_nhops);
    rnh* m = nth_active(l, low, j);
    if (m == nullptr) {
        log(LOG_ERR, "Unlist %d failed to per-prefix hash properly - nhops=%d index=%d\n", nh->rnh_index,
            l->rnhl_nhops, j);
        return l->rnhl_slots[0].nh;
    }
    return m;
}

rnh* rnh_min_mtu_of(rnh* const* members, u_int n, int* depth) {
    rnh* best = nullptr;
    uint32_t best_mtu = 0;
    for (u_int i = 0; i < n; i++) {
        rnh* c = members[i];
        if (c->rnh_get_minmtu != nullptr) c = c->rnh_get_minmtu(c, depth);
        if (c == nullptr || c->rnh_iff == nullptr) continue;
        uint32_t mtu = c->rnh_iff->iff_mtu;
        if (best == nullptr || best_mtu == 0 || mtu < best_mtu) {
            best = c;
            best_mtu = mtu;
        }
    }
    return best;
}

rnh* rnhlist_get_minmtu_rnh(rnh* nh, int* depth) {
    if (nh->rnh_type != RNH_UNILIST) return nh;
    const rnh_list* l = as_list(nh);
    uint16_t low;
    u_int count;
    rnhlist_get_low_weights(nh, &low, &count);
    rnh* active[RNH_MAX_MEMBERS];
    for (u_int j = 0; j < count; j++) active[j] = nth_active(l, low, j);
    rnh* best = rnh_min_mtu_of(active, count, depth);
    return best != nullptr ? best : nh;
}

int rtnhlist_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn) {
    if (nh->rnh_type != RNH_UNILIST) return EINVAL;
    rnh* members[RNH_MAX_MEMBERS];
    list_members(as_list(nh), members);
    return rnh_traverse_members(members, as_list(nh)->rnhl_nhops, depth, arg, fn);
}

int rnhlist_get_info_entry(uint16_t* ifl, const uint8_t** addr, uint8_t* linkarg, uint16_t* index, uint8_t* rewrite,
                           uint8_t* type, u_int* remaining, const uint8_t** cursor) {
    if (*cursor == nullptr || *remaining < RNHL_ELEM_LEN) return EINVAL;
    rnh_elem el;
    u_int n;
    // One element alone: it must be well formed inside what is left.
    uint16_t len;
    memcpy(&len, *cursor, sizeof len);
    u_int take = min(*remaining, rnh_round4(len));
    if (rnh_elems_parse(rnhl_layout, *cursor, take, &el, 1, &n) != 0 || n != 1) return EINVAL;
    *ifl = el.ifl;
    *addr = el.addr;
    *linkarg = el.linkarg;
    *index = el.index;
    *type = el.type;
    memcpy(rewrite, *cursor + rnhl_layout.rewrite_off, RNH_REWRITE_LEN);
    *cursor += take;
    *remaining -= take;
    return 0;
}

}  // namespace rk
