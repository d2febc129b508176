// Whether this routing engine is the master of the internal transport (tnp_master.h).
#include "nettnp/tnp_master.h"

namespace rk {

int tnp_master_re;

}  // namespace rk
