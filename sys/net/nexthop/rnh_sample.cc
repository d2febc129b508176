// Sample next hops: every packet goes to each of 2 to 16 unicast members (a copy each), with
// sampling parameters for the forwarding engines; identical member sets are shared.
// Requests run at splnet inside next-hop requests; output runs in packet paths.
#include "kern/support/container_of.h"
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/net_request.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace rk {

patricia_root* rnh_sample_root;

static_assert(offsetof(rnh_sample, rnhs_members) >= offsetof(rnh_sample, rnhs_node) + sizeof(patricia_node));
constexpr u_int RNHS_KEY_OFFSET =
    offsetof(rnh_sample, rnhs_members) - offsetof(rnh_sample, rnhs_node) - sizeof(patricia_node);

namespace {

rnh_sample* rnh_patnode_to_sample(patricia_node* n) {
    return container_of(n, &rnh_sample::rnhs_node);
}

rnh_sample* as_sample(rnh* nh) {
    RK_ASSERT(nh->rnh_type == RNH_SAMPLE);
    return reinterpret_cast<rnh_sample*>(nh);
}

// Device kinds that cannot carry a sampled copy.
bool kind_refused(const iff* f) {
    if (f == nullptr || f->iff_ifl == nullptr || f->iff_ifl->ifl_dev == nullptr) return true;
    const uint8_t* a = f->iff_ifl->ifl_dev->ifd_attr;
    uint16_t kind = static_cast<uint16_t>(a[IFDA_KIND] << 8 | a[IFDA_KIND + 1]);
    return kind == 0 || kind == 29 || kind == 30 || kind == 37;
}

// Insertion sort by next-hop index; equal indexes are refused.
int rnh_sample_nh_list_sort(rnh_elem* els, u_int n) {
    for (u_int i = 1; i < n; i++) {
        rnh_elem e = els[i];
        u_int j = i;
        for (; j > 0 && els[j - 1].index > e.index; j--) els[j] = els[j - 1];
        els[j] = e;
    }
    for (u_int i = 1; i < n; i++)
        if (els[i].index == els[i - 1].index) return EINVAL;
    return 0;
}

int sample_member(rtb* t, int af, const rnh_elem& el, rnh** out) {
    *out = nullptr;
    if (el.len == RNHS_ELEM_LEN && el.index != 0) {
        rnh* nh = rnh_lookup(el.index);
        if (nh == nullptr || nh->rnh_type != RNH_UNICAST) return EINVAL;
        *out = nh;
    } else {
        if (net_replicating_backup()) (void)rnh_addi_set_nhindex(el.index, el.index2);
        int err = rt_nhfind(t, el.ifl, el.addr, el.linkarg, el.index, 0, nullptr, out, el.rewrite, af);
        if (err != 0) return err;
    }
    return kind_refused((*out)->rnh_iff) ? EINVAL : 0;
}

// What sample_member would refuse, making nothing.
int sample_member_check(rtb* t, int af, const rnh_elem& el) {
    const iff* f = nullptr;
    if (el.len == RNHS_ELEM_LEN && el.index != 0) {
        const rnh* nh = rnh_lookup(el.index);
        if (nh == nullptr || nh->rnh_type != RNH_UNICAST) return EINVAL;
        f = nh->rnh_iff;
    } else if (int err = rt_nhfind_check(t, el.ifl, el.addr, 0, el.rewrite, af, &f)) {
        return err;
    }
    return kind_refused(f) ? EINVAL : 0;
}

int sample_fill(rnh_sample* s, rtb* t, int af, rnh_elem* els, u_int n) {
    int err = rnh_sample_nh_list_sort(els, n);
    // Every member must be possible before the first is made: a refused request makes none.
    for (u_int i = 0; i < n && err == 0; i++) err = sample_member_check(t, af, els[i]);
    for (u_int i = 0; i < n && err == 0; i++) {
        err = sample_member(t, af, els[i], &s->rnhs_members[i]);
        if (err == 0) s->rnhs_count = static_cast<uint16_t>(i + 1);
    }
    return err;
}

int sample_params(rnh_sample* s, const rnh_req& q) {
    u_int words = q.sample_words != nullptr ? *q.sample_words : 0;
    // The parameter area holds so many words: more would run past the record.
    if (words > RNHS_MAX_WORDS || (words != 0 && q.sample_params == nullptr)) return EINVAL;
    s->rnhs_nwords = static_cast<uint8_t>(words);
    const auto* p = static_cast<const uint8_t*>(q.sample_params);
    for (u_int i = 0; i < words * 4 && p[i] != 0; i++) s->rnhs_params[i] = p[i];
    return 0;
}

void sample_install(rnh_sample* s, rtb* t) {
    patricia_node_init_length(&s->rnhs_node, RNHS_KEYLEN);
    if (!patricia_add(rnh_sample_root, &s->rnhs_node)) panic("%s(): unable to add to tree", "rnh_sample_request");
    rnh_aggregate_attach(&s->rnhs_nh, RNH_SAMPLE, rnh_sample_output, rnh_sample_get_minmtu_rnh,
                         rnh_table_local_family(t), s->rnhs_members, s->rnhs_count);
}

}  // namespace

int rnh_sample_request(const rnh_req& q, rtb* t, rnh** out) {
    *out = nullptr;
    if (q.member_kind != RNH_UNILIST) return EINVAL;
    rnh_elem els[RNH_MAX_MEMBERS];
    u_int n;
    int err = rnh_elems_parse(rnhs_layout, q.member, q.memberlen, els, RNH_MAX_MEMBERS, &n);
    if (err != 0) return err;
    if (n > RNH_MAX_MEMBERS) return E2BIG;
    if (n < 2) return EINVAL;
    if (q.op != RTM_OP_ADD && q.op != RTM_OP_GET) return EOPNOTSUPP;
    bool add = q.op == RTM_OP_ADD;
    // The owner family comes from the table.
    if (add && t == nullptr) return ENOENT;
    if (rnh_sample_root == nullptr) {
        static patricia_root root;  // kept for good once used: static, not allocated
        rnh_sample_root = patricia_root_init(&root, false, RNHS_KEYLEN, RNHS_KEY_OFFSET);
        if (rnh_sample_root == nullptr) return ENOMEM;
    }
    // The index is taken last: a refused request was never visible and leaves no index behind.
    auto* s = static_cast<rnh_sample*>(malloc(sizeof(rnh_sample), add ? M_RTNEXTHOP : M_TEMP, M_NOWAIT | M_ZERO));
    if (s == nullptr) return ENOMEM;
    err = rnh_frozen ? ENOMEM : sample_params(s, q);
    if (err == 0) err = sample_fill(s, t, q.af, els, n);
    rnh_sample* same = nullptr;
    if (err == 0) {
        same = rnh_patnode_to_sample(patricia_get(rnh_sample_root, RNHS_KEYLEN, s->rnhs_members));
        if (same != nullptr) *out = &same->rnhs_nh;
        if (add && same != nullptr) err = EEXIST;
        if (!add && same == nullptr) err = ENOENT;
    }
    if (err == 0 && add) err = rnh_take_index(&s->rnhs_nh, q.index, "rnh_sample_request");
    if (err == 0 && add) {
        sample_install(s, t);
        *out = &s->rnhs_nh;
        return 0;
    }
    rnh_release_unused(s->rnhs_members, s->rnhs_count);
    free(s, add ? M_RTNEXTHOP : M_TEMP);
    return err;
}

int rnh_sample_output(rnh* nh, mbuf* m, int flags) {
    rnh_sample* s = as_sample(nh);
    int failed = 0;
    for (u_int i = 0; i < s->rnhs_count; i++) {
        rnh* member = s->rnhs_members[i];
        // Each member's output takes the packet it is given: all but the last get a copy.
        mbuf* copy = i + 1 < s->rnhs_count ? m_copypacket(m, M_DONTWAIT) : m;
        if (copy == nullptr) {
            failed = 1;
            continue;
        }
        member->rnh_packets++;
        member->rnh_bytes += static_cast<uint32_t>(copy->m_pkthdr.len);
        if (member->rnh_output(member, copy, flags) != 0) failed = 1;
    }
    return failed ? EINVAL : 0;
}

rnh* rnh_sample_get_minmtu_rnh(rnh* nh, int* depth) {
    if (nh->rnh_type != RNH_SAMPLE) return nullptr;
    rnh_sample* s = as_sample(nh);
    return rnh_min_mtu_of(s->rnhs_members, s->rnhs_count, depth);
}

void rnh_sample_free(rnh* nh) {
    rnh_sample* s = as_sample(nh);
    rnh_unref_members(s->rnhs_members, s->rnhs_count);
    if (rnh_sample_root == nullptr) panic("%s(): no tree", "rnh_sample_free");
    if (!patricia_delete(rnh_sample_root, &s->rnhs_node)) panic("%s(): not in tree", "rnh_sample_free");
    rnh_free(nh);
}

int rnh_sample_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn) {
    if (nh->rnh_type != RNH_SAMPLE) return EINVAL;
    rnh_sample* s = as_sample(nh);
    return rnh_traverse_members(s->rnhs_members, s->rnhs_count, depth, arg, fn);
}

}  // namespace rk
