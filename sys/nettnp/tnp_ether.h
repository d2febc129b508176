// What Ethernet input and configuration use of the forwarding-engine transport.
#pragma once

#include "kern/types.h"

namespace rk {

struct ifqueue;
struct ifl;
struct iff;

extern ifqueue tnpintrq;
int tnp_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

}  // namespace rk
