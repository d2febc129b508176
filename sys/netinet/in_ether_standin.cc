// Stand-in until the IPv4-over-Ethernet family lands: the ARP queue is here and the family
// cannot be configured.
#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "net/if/if.h"
#include "netinet/in_ether.h"

namespace rk {

ifqueue arpintrq = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};

int in_ether_iffconfig(ifl*, iff*, int, const void*, iff**, const void*) { return EOPNOTSUPP; }

}  // namespace rk
