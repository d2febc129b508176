// Stand-in until the permanent next-hop outputs land with multicast group membership:
// broadcast, multicast, receive, multicast-discard and reject next hops drop what they get.
#include "net/nexthop/rnh.h"
#include "netinet/in_rttable.h"

namespace rk {

int in_bmcast_output(rnh* nh, mbuf* m, int flags) { return discard_output(nh, m, flags); }
int in_recv_output(rnh* nh, mbuf* m, int flags) { return discard_output(nh, m, flags); }
int in_mdiscard_output(rnh* nh, mbuf* m, int flags) { return discard_output(nh, m, flags); }
int in_reject_output(rnh* nh, mbuf* m, int flags) { return discard_output(nh, m, flags); }

}  // namespace rk
