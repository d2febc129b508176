// The board kind of this routing engine (crv_re.h).
#include "chassis/crv_re.h"

namespace rk {

uint32_t crv_re_type;
uint8_t crv_re_slotid;
uint32_t crv_re_eccmbecount;
uint8_t tnp_chassis_id;

}  // namespace rk
