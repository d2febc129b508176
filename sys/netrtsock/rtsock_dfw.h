// Routing-socket reports and replication of firewall filters.
#pragma once

#include "kern/types.h"

namespace rk {

struct dfw_filter;

// Legacy filter listeners: every filter change is reported (ops 1 add, 2 change, 3 delete).
int rts_dfwmreport(int op, int family, u_int index, uint32_t size);
void rts_dfw_ifstate_attach(dfw_filter* f);
void rts_dfw_ifstate_change(dfw_filter* f);
void rts_dfw_ifstate_detach(dfw_filter* f);

}  // namespace rk
