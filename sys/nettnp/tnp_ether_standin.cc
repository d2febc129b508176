// Stand-in until the forwarding-engine transport lands: its input queue exists and fills;
// the family cannot be configured.
#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "net/if/if.h"
#include "nettnp/tnp_ether.h"

namespace rk {

ifqueue tnpintrq = {nullptr, nullptr, 0, 256 * MCLBYTES, 0, 0, 256};
int tnp_ether_iffconfig(ifl*, iff*, int, const void*, iff**, const void*) { return EOPNOTSUPP; }

}  // namespace rk
