// Stand-in until ip_init lands with the family set-up: the four IPv4 input queues and their
// limits, the identification counter.
#include "ipc/mbuf.h"
#include "net/if/if.h"
#include "netinet/ip_var.h"

namespace rk {

ifqueue splfwd_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
ifqueue splnet_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
ifqueue option_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
ifqueue mismatch_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
uint16_t ip_id;

}  // namespace rk
