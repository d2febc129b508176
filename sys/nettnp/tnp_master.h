// Master routing-engine flag of the internal transport (stand-in until the transport lands).
#pragma once

#include "kern/types.h"

namespace rk {

extern int tnp_master_re;  // 1 when this routing engine is the master

}  // namespace rk
