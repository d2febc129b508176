// The interface list of a routing socket: the logical interfaces on which its daemon turns
// multicast reception on. Changes at splnet in the socket owner's process.
#pragma once

#include "kern/types.h"

namespace rk {

struct rtcb;

constexpr int RTS_IFMULTI_RUN = 118;  // indexes one plain mbuf holds

// Lists (on 1) or unlists (on 0) a logical-interface index; 0 or an error.
[[nodiscard]] int rts_setifmulti(rtcb* cb, u_int index, u_int on);
// Empties the list when the socket goes, turning reception off where it is still on.
void rts_delifmulti(rtcb* cb);

}  // namespace rk
