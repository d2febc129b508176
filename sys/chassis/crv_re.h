// Routing-engine board kind (stand-in until the chassis subsystem lands).
#pragma once

#include "kern/types.h"

namespace rk {

// 0 plain PC, 1 "cpv5000", 2 "teknor", 3 "force"; nonzero means a chassis.
extern uint32_t crv_re_type;
enum : uint32_t { CRV_BOARD_CPV5000 = 1, CRV_BOARD_TEKNOR = 2, CRV_BOARD_FORCE = 3 };
// This engine's slot in the chassis, and the chassis number the internal transport and the
// internal Ethernet's made-up addresses share.
extern uint8_t crv_re_slotid;
// Multi-bit memory errors the host bridge reported since boot.
extern uint32_t crv_re_eccmbecount;
extern uint8_t tnp_chassis_id;

}  // namespace rk
