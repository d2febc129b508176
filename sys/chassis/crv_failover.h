// Routing-engine failover state: written from user space through hw.re.failover.
#pragma once

#include "kern/types.h"

namespace rk {

// Set from user space; states 1 and 3: a backup engine applying the master's object indexes
// and permissions.
extern int crv_failover_state;

}  // namespace rk
