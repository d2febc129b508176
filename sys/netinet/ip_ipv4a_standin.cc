// Stand-in until the IPv4 family set-up and source selection land (the other IPv4 branch):
// no table has an address.
#include "ipc/domain.h"
#include "netinet/in_var.h"
#include "netinet/ip_input_impl.h"

namespace rk {

uint32_t in_primary(rtb*, rnh*, u_int, u_int, int) { return 0; }

}  // namespace rk
