// Whether this routing engine is the master of the internal transport (tnp_master.h).
#include "nettnp/tnp_master.h"

namespace rk {

int tnp_master_re = -1;  // until the mastership code decides

}  // namespace rk
