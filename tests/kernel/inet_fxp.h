// IPv4 on the internal Ethernet for the wire scenarios: a unit with the family on fxpN, its
// addresses, and the buffer counts they compare before and after a peer's traffic.
#pragma once

#include "dev/fxp/if_fxpvar.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/shutdown/shutdown.h"
#include "net/if/if_request.h"

namespace rk::kinet {

fxp_softc* unit_n(int n);
// fxpN up with unit 0 and the IPv4 family on it (MTU mtu, 0: the device's); false (checks
// failed) when something is missing.
bool inet_on_fxp(int n, if_ident* id, uint32_t mtu = 0);
// addr/plen (host order) on the unit.
int add_address(const if_ident& id, uint32_t host_addr, int plen);

inline uint32_t mbufs_in_use() { return mbstat.m_mbufs - mbstat.m_mtypes[MT_FREE]; }
inline uint32_t clusters_in_use() { return mbstat.m_clusters - mbstat.m_clfree; }

// Waits (a minute at most, or limit_ms) for cond, the clock and the network interrupts running
// meanwhile.
template <typename F>
bool settle(F cond, int limit_ms = 60000) {
    for (int i = 0; i < limit_ms && !cond(); i++) DELAY(1000);
    return cond();
}

}  // namespace rk::kinet
