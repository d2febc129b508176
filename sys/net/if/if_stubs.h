// Features this system does not have: label switching and the per-interface data sysctl.
#pragma once

#include "kern/sysctl/sysctl.h"

namespace rk {

struct mbuf;
struct ifl;

// No unit takes labelled packets: such a packet is dropped.
void lsi_input(mbuf* m);
int lsi_capable_interface(const ifl* l);
// net.link.generic.ifdata: 0 for a two-component name, else EINVAL; never any data.
int sysctl_ifdata(SYSCTL_HANDLER_ARGS);

}  // namespace rk
