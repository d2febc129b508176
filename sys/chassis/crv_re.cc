// The board kind of this routing engine (crv_re.h).
#include "chassis/crv_re.h"

namespace rk {

uint32_t crv_re_type;

}  // namespace rk
