// Stand-in until IPv4 input and the IPv4-over-Ethernet family land: input goes to a hook
// (scenarios and tests install one) or is counted and freed; the family cannot be configured.
#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "net/if/if.h"
#include "netinet/in_ether.h"
#include "netinet/in_standin.h"

namespace rk {

ifqueue arpintrq = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
void (*ip_recv_input_hook)(mbuf* m);
uint32_t ip_recv_input_count;

int in_ether_iffconfig(ifl*, iff*, int, const void*, iff**, const void*) { return EOPNOTSUPP; }

}  // namespace rk
