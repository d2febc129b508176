// Service next hops: a service (id, two selector bytes and a name) bound to a target next hop
// a family resolves; found by name, never forwarding packets itself. Requests run at splnet.
#include "kern/support/container_of.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/net_notify.h"

namespace rk {

patricia_root* rnh_service_root;

static_assert(offsetof(rnh_service, rnhv_key) == offsetof(rnh_service, rnhv_node) + sizeof(patricia_node));

namespace {

constexpr uint32_t SERVICE_KIND = 5;
constexpr u_int DATA_HEAD = 6;  // u32 id, two selector bytes; the name follows

rnh_service* from_node(patricia_node* n) {
    return container_of(n, &rnh_service::rnhv_node);
}

rnh_service* as_service(rnh* nh) {
    RK_ASSERT(nh->rnh_type == RNH_SERVICE);
    return reinterpret_cast<rnh_service*>(nh);
}

// The key of the service data; the name must end inside the data.
int service_key(const rnh_req& q, uint8_t* key, uint32_t* id) {
    if (q.member_kind != SERVICE_KIND || q.member == nullptr || q.memberlen > RNHSV_DATA_MAX ||
        q.memberlen < DATA_HEAD + 1)
        return EINVAL;
    const auto* d = static_cast<const uint8_t*>(q.member);
    u_int room = min(q.memberlen - DATA_HEAD, RNHSV_NAMELEN);
    u_int namelen = 0;
    while (namelen < room && d[DATA_HEAD + namelen] != 0) namelen++;
    if (namelen == room) return EINVAL;
    memset(key, 0, RNHSV_KEYLEN);
    key[0] = d[4];
    key[1] = d[5];
    memcpy(key + 2, d + DATA_HEAD, namelen);
    memcpy(id, d, sizeof *id);
    return 0;
}

int service_delete(rnh* nh) {
    if (nh == nullptr) return ENOENT;
    if (nh->rnh_type != RNH_SERVICE) return EINVAL;
    rnh_service* v = as_service(nh);
    if (rnh_service_root == nullptr || !patricia_delete(rnh_service_root, &v->rnhv_node))
        panic("%s(): unable to remove %s from tree", "rnh_service_request", reinterpret_cast<char*>(v->rnhv_key + 2));
    rnh* target = v->rnhv_target;
    v->rnhv_target = nullptr;
    if (target != nullptr) rnh_unref(target);
    rnh_detach(nh);
    return 0;
}

int service_add(const rnh_req& q, const uint8_t* key, uint32_t id, rnh** out) {
    if (rnh_frozen) return ENOMEM;
    auto* v = static_cast<rnh_service*>(malloc(sizeof(rnh_service), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
    if (v == nullptr) return ENOMEM;
    iff* f = iff_lookup(q.af, q.ifl);
    rnh* target = nullptr;
    int err = f == nullptr ? ENOENT : (f->iff_procs_ == nullptr || f->iff_procs_->nhrequest == nullptr) ? EOPNOTSUPP : 0;
    if (err == 0)
        err = f->iff_procs_->nhrequest(nullptr, f, RNH_UNICAST, 0, nullptr, 0, q.ifl, SERVICE_KIND, q.member, nullptr,
                                       &target);
    if (err == 0 && target == nullptr) err = ENOENT;
    // The index is taken last: a refused request was never visible and leaves no index behind.
    if (err == 0) err = rnh_take_index(&v->rnhv_nh, q.index, "rnh_service_request");
    if (err != 0) {
        rnh_free_if_unused(target);
        free(v, M_RTNEXTHOP);
        return err;
    }
    memcpy(v->rnhv_key, key, RNHSV_KEYLEN);
    v->rnhv_id = id;
    v->rnhv_iff = f;
    v->rnhv_target = target;
    rnh_ref(target);
    rnh* nh = &v->rnhv_nh;
    nh->rnh_type = RNH_SERVICE;
    nh->rnh_flags = RNHF_NOREF_FREE;
    patricia_node_init_length(&v->rnhv_node, RNHSV_KEYLEN);
    if (!patricia_add(rnh_service_root, &v->rnhv_node)) panic("%s(): unable to add to tree", "rnh_service_request");
    rnh_attach(nh);
    *out = nh;
    return 0;
}

}  // namespace

int rnh_service_request(const rnh_req& q, rnh** out) {
    *out = nullptr;
    if (q.op == RTM_OP_DELETE) return service_delete(rnh_lookup(q.index));
    uint8_t key[RNHSV_KEYLEN];
    uint32_t id;
    int err = service_key(q, key, &id);
    if (err != 0) return err;
    if (rnh_service_root == nullptr) {
        static patricia_root root;  // kept for good once used: static, not allocated
        rnh_service_root = patricia_root_init(&root, false, RNHSV_KEYLEN, 0);
        if (rnh_service_root == nullptr) return ENOMEM;
    }
    rnh_service* found = from_node(patricia_get(rnh_service_root, RNHSV_KEYLEN, key));
    switch (q.op) {
    case RTM_OP_GET:
        if (found == nullptr) return ENOENT;
        *out = &found->rnhv_nh;
        return 0;
    case RTM_OP_ADD:
        if (found != nullptr) {
            *out = &found->rnhv_nh;
            return EEXIST;
        }
        return service_add(q, key, id, out);
    default:
        return EOPNOTSUPP;
    }
}

uint32_t rnh_service_get_id(const rnh* target) {
    if (rnh_service_root == nullptr || target == nullptr) return 0;
    for (patricia_node* n = patricia_find_next(rnh_service_root, nullptr); n != nullptr;
         n = patricia_find_next(rnh_service_root, n))
        if (from_node(n)->rnhv_target == target) return from_node(n)->rnhv_id;
    return 0;
}

void rnh_service_detach(iff* f) {
    if (rnh_service_root == nullptr || f == nullptr) return;
    for (patricia_node* n = patricia_find_next(rnh_service_root, nullptr); n != nullptr;
         n = patricia_find_next(rnh_service_root, n)) {
        rnh_service* v = from_node(n);
        if (v->rnhv_iff != f) continue;
        if (v->rnhv_target != nullptr) rnh_detach(v->rnhv_target);
        v->rnhv_iff = nullptr;
    }
}

void rnh_service_free(rnh* nh) {
    rnh_service* v = as_service(nh);
    if (rnh_service_root == nullptr) panic("%s(): no tree", "rnh_service_free");
    if (!patricia_delete(rnh_service_root, &v->rnhv_node)) panic("%s(): not in tree", "rnh_service_free");
    rnh_free(nh);
}

}  // namespace rk
