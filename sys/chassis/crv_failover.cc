#include "chassis/crv_failover.h"

namespace rk {

int crv_failover_state;

}  // namespace rk
