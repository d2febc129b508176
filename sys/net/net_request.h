// The request a network operation serves, as the network layer sees it: the head of the
// routing socket's control block, the slot that says which request the running process
// serves, and the backup-engine policy the socket registers at start-up. With no policy
// registered (the network code alone) nothing is filtered and no engine is a backup.
#pragma once

#include "kern/types.h"

namespace rk {

// One master-given object index of a request, placed by its slot.
struct rtcb_obj_index {
    uint32_t kind;
    uint32_t slot;
    uint16_t value;
};

constexpr int RTCB_TYPE_REPLICATION = 6;  // the client that applies the master's objects

// What the network code reads and writes of a request while it serves it; the routing
// socket's control block starts with it and fills it in for each request.
struct net_request {
    rtcb_obj_index* rtcb_addi;    // object-index array while a driver or family procedure runs
    int rtcb_type;                // message type being served (RTCB_MSG_*), 0 between requests
    uint8_t rtcb_master_indexes;  // the request applies indexes the master chose
    uint32_t rtcb_perms;          // slave mode: permission bits on the backup engine
};

// The request the running process is serving, kept in its process record (with no process
// running, in the kernel's own slot); null for the kernel's own changes.
net_request* net_current_request();
void net_set_current_request(net_request* r);

// Serves the kernel's own change: no request is current until the scope ends.
class NetKernelRequestScope {
public:
    NetKernelRequestScope() : saved_(net_current_request()) { net_set_current_request(nullptr); }
    ~NetKernelRequestScope() { net_set_current_request(saved_); }
    NetKernelRequestScope(const NetKernelRequestScope&) = delete;
    NetKernelRequestScope& operator=(const NetKernelRequestScope&) = delete;

private:
    net_request* saved_;
};

// The backup-engine policy of requests, registered by the routing socket.
struct net_request_policy {
    // 1 when r may act with op on an object with the given private bit, else 0.
    int (*op_ok)(const net_request* r, int is_private, int op);
    // 1 when r may walk only the private index ranges.
    int (*read_mode)(const net_request* r);
    // A backup engine replicating the master: it takes object indexes from the master.
    bool (*replicating_backup)();
};
// Null removes the registered policy.
void net_request_register(const net_request_policy* p);

int net_request_op_ok(const net_request* r, int is_private, int op);
int net_request_read_mode(const net_request* r);
bool net_replicating_backup();

}  // namespace rk
