// Multicast-route next hops: one per shared interface list, sending each packet to every
// listed unit and, when the list holds index 0, delivering a copy to the router itself.
#pragma once

#include "kern/types.h"

namespace rk {

struct iflist;
struct mbuf;
struct rnh;
struct rtb;
struct ift;


extern ift ip_nhmulti_table;
// The interface-list tree IPv4 multicast routes take their lists from (the route request's
// kind for family 2); the next hop's reference goes back to the same tree.
constexpr int IP_MNH_IFLIST_TREE = 0;

// Op 1 adds (or returns the list's next hop), op 0 gets the next hop at index.
[[nodiscard]] int ip_mnhrequest(rtb* t, u_int index, int op, iflist* l, rnh** out);
int ip_mnhfree(rnh* nh);
int ip_multirt_output(rnh* nh, mbuf* m, int flags);
uint32_t ip_mnh_minmtu(const rnh* nh);
iflist* ip_mnh_list(const rnh* nh);

}  // namespace rk
