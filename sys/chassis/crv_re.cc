#include "chassis/crv_re.h"

namespace rk {

uint32_t crv_re_type;

}  // namespace rk
