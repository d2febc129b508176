// Stand-in until the IPv4 family set-up and source selection land (the other IPv4 branch):
// no table has an address, and no protocol takes a delivered packet.
#include "ipc/domain.h"
#include "netinet/in_var.h"
#include "netinet/ip_input_impl.h"

namespace rk {

uint32_t in_primary(rtb*, rnh*, u_int, u_int, int) { return 0; }
protosw inetsw[1];
uint8_t ip_protox[256];

}  // namespace rk
