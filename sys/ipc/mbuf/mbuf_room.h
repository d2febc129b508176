// Header room in front of a packet, shared by the protocols that put their headers there.
#pragma once

namespace rk {

struct mbuf;

// Room for len bytes in front of packet m: in place when its first mbuf has it, else a new
// mbuf in front; the packet length grows by len. Null when none could be had (m freed).
mbuf* m_prepend_room(mbuf* m, int len);

}  // namespace rk
