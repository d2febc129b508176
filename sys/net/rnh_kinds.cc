// Next-hop kinds whose own code is not in the kernel yet (lists, indexed, indirect, resolve,
// sample and service next hops): their requests refuse, and since nothing can create them
// their traversals and accessors have nothing to visit.
#include "kern/systm.h"
#include "net/rnh.h"

namespace rk {

int rnhindr_request(const rnh_req&, rnh** out) {
    *out = nullptr;
    return EOPNOTSUPP;
}
int rnh_sample_request(const rnh_req&, rtb*, rnh** out) {
    *out = nullptr;
    return EOPNOTSUPP;
}
int rnh_service_request(const rnh_req&, rnh** out) {
    *out = nullptr;
    return EOPNOTSUPP;
}
int rnhlist_request(rtb*, int, uint32_t, u_int, const void*, u_int, rnh** out) {
    *out = nullptr;
    return EOPNOTSUPP;
}
int rnhidxd_request(rtb*, int, uint32_t, u_int, const void*, u_int, rnh** out) {
    *out = nullptr;
    return EOPNOTSUPP;
}
int rtr_nhrequest(rtb*, int, u_int, const uint8_t*, rnh** out) {
    *out = nullptr;
    return EOPNOTSUPP;
}
void rtr_user_delete(rtb*, rt*) {}

int rtnhlist_traverse(rnh* nh, uint8_t*, void*, rnh_traverse_fn) {
    return nh->rnh_type == RNH_UNILIST ? 0 : EINVAL;
}
int rtnhidxd_traverse(rnh* nh, uint8_t*, void*, rnh_traverse_fn) {
    return nh->rnh_type == RNH_INDEXED ? 0 : EINVAL;
}
int rnhindr_traverse(rnh* nh, uint8_t*, void*, rnh_traverse_fn) {
    return nh->rnh_type == RNH_INDIRECT ? 0 : EINVAL;
}
rnh* rnhindr_target(const rnh*) { return nullptr; }
rnh* rtnhlist_perprefix_member(const rnh*) { return nullptr; }

}  // namespace rk
