// What Ethernet input and configuration use of IPv4.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct ifqueue;
struct ifl;
struct iff;

// IPv4 input of a frame whose link header is gone; takes the packet.
void ip_recv_input(mbuf* m);
extern ifqueue arpintrq;
int in_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

}  // namespace rk
