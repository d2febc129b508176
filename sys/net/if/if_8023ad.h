// What Ethernet devices use of the 802 MAC filters and the 802.3ad marker responder.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct ether_ifd;

// Sets up the device's MAC filter with its own and the broadcast address; 0 or an error.
int i802_filter_init(ether_ifd* ed);
int i802_3ad_recv_input(mbuf* m);

}  // namespace rk
