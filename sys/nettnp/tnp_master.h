// Master routing-engine flag of the internal transport, kept by the mastership code.
#pragma once

#include "kern/types.h"

namespace rk {

extern int tnp_master_re;  // 1 when this routing engine is the master

// Local entries for the chassis server beside the local address's entry and its alternate
// (the master's), and their removal.
void tnp_chassis_server_add();
void tnp_chassis_server_del();

}  // namespace rk
