// Master routing-engine flag of the internal transport, kept by the mastership code.
#pragma once

#include "kern/types.h"

namespace rk {

extern int tnp_master_re;  // 1 when this routing engine is the master

}  // namespace rk
