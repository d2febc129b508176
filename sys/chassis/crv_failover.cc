// The routing-engine failover state the kernel reads (crv_failover.h).
#include "chassis/crv_failover.h"

namespace rk {

int crv_failover_state;

}  // namespace rk
