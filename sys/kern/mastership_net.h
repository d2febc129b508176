// Where mastership meets the internal transport: the transport installs these at start-up,
// the chassis code's mastership calls them. Until installed the engine has no transport
// address, and mastership writes are taken and ignored.
#pragma once

#include "kern/types.h"

namespace rk {

struct mastership_net_ops {
    int* master;                        // the transport's master flag
    uint32_t (*local_addr)();           // 0 until the engine has its address
    uint32_t (*chassis_server_addr)();
    void (*add_server_entries)();       // local entries for the chassis server's address
    void (*del_server_entries)();
};
inline const mastership_net_ops* mastership_net;

}  // namespace rk
