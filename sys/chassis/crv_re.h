// Routing-engine board kind (stand-in until the chassis subsystem lands).
#pragma once

#include "kern/types.h"

namespace rk {

// 0 plain PC, 1 "cpv5000", 2 "teknor", 3 "force"; nonzero means a chassis.
extern uint32_t crv_re_type;

}  // namespace rk
