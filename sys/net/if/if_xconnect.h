// What Ethernet input and configuration use of the circuit and translational cross-connects.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct ifl;
struct iff;

int ccc_ether_input(ifl* l, mbuf* m);
int tcc_ether_input(ifl* l, mbuf* m);
int ccc_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);
int tcc_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

}  // namespace rk
