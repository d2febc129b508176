// What every host network fixture stands on: the mbuf pools, the replication tables of the
// routing socket and the interface tables.
#pragma once

#include "mbuf_host.h"
#include "net/if/if.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk::host {

inline void net_tables_setup() {
    mbuf_setup_once();
    rts_ifstate_init(nullptr);
    rts_rt_ifstate_init(nullptr);
    rts_if_ifstate_init(nullptr);
    ifinit();
}

}  // namespace rk::host
