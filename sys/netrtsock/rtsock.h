// What the network code uses of the routing socket's request context (stand-in until the
// routing socket lands; the real control block has more).
#pragma once

#include "kern/types.h"
#include "net/rtm_op.h"

namespace rk {

// One master-given object index of a request, placed by its slot.
struct rtcb_obj_index {
    uint32_t kind;
    uint32_t slot;
    uint16_t value;
};

constexpr int RTCB_TYPE_REPLICATION = 6;  // the client that applies the master's objects

// Routing-socket control block of the request being served.
struct rtcb {
    rtcb_obj_index* rtcb_addi;  // object-index array while a driver or family procedure runs
    int rtcb_type;
    uint8_t rtcb_master_indexes;  // the request applies indexes the master chose
    uint8_t rtcb_public_mode;     // the client may read the public index ranges
    uint32_t rtcb_perms;          // permission bits
};

// The request being served; null for the kernel's own changes.
extern rtcb* current_rtcb;

// A backup engine replicating the master: it takes object indexes from the master.
bool rts_replicating_backup();

// Request filtering on a replicating backup.
extern int rts_filter_enable;
extern int rts_rtcb_filter_fail_log;
extern const uint32_t rts_slave_public_perms[RTM_N_OPS];

// 1 when cb may act with op on an object with the given private bit, else 0.
int rts_rtcb_op_ok(const rtcb* cb, int is_private, int op);
// 1 when cb may walk only the private index ranges (the private-only flag of ift_getnext).
int rts_rtcb_read_mode(const rtcb* cb);

}  // namespace rk
