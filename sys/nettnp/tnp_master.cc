#include "nettnp/tnp_master.h"

namespace rk {

int tnp_master_re;

}  // namespace rk
