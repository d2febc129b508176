// A frame's way out through a unit: the device's output, with the unit's traffic counters.
#pragma once

namespace rk {

struct ifl;
struct mbuf;

// Hands a frame to the unit's device (which takes it) and counts it on the unit when it went;
// ENETDOWN, the frame freed, when the device has no output.
int ifl_send(ifl* l, mbuf* m);

}  // namespace rk
