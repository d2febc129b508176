// The backup-engine permission filter of routing-socket requests and replication reads.
#include "chassis/crv_failover.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "netrtsock/core/rtsock.h"
#include "nettnp/tnp_master.h"

namespace rk {

int rts_filter_enable = 1;
int rts_rtcb_filter_fail_log;
SYSCTL_INT(_net, OID_AUTO, rts_filter_enable, CTLFLAG_RW, &rts_filter_enable, 0);
SYSCTL_INT(_net, OID_AUTO, rts_rtcb_filter_fail_log, CTLFLAG_RW, &rts_rtcb_filter_fail_log, 0);
const uint32_t rts_slave_public_perms[RTM_N_OPS] = {1, 3, 3, 3, 1, 1, 3, 3, 3, 3};

bool rts_replicating_backup() {
    return tnp_master_re != 1 && (crv_failover_state == 1 || crv_failover_state == 3);
}

static void rts_rtcb_filter_fail(const rtcb* cb, int is_private, int op) {
    log(LOG_ERR, "%s:Filter fail for tcb=0x%p, private=%d, op=%d, slave_perms=0x%x, required=0x%x\n",
        "rts_rtcb_filter_fail", static_cast<const void*>(cb), is_private, op, cb->rtcb_perms, rts_slave_public_perms[op]);
}

int rts_rtcb_op_ok(const rtcb* cb, int is_private, int op) {
    RK_ASSERT(op < RTM_N_OPS);
    if (cb == nullptr || !rts_filter_enable || !rts_replicating_backup() || is_private) return 1;
    uint32_t need = rts_slave_public_perms[op];
    if ((cb->rtcb_perms & need) == need) return 1;
    if (rts_rtcb_filter_fail_log) rts_rtcb_filter_fail(cb, is_private, op);
    return 0;
}

int rts_rtcb_read_mode(const rtcb* cb) {
    return cb != nullptr && rts_filter_enable && rts_replicating_backup() && !(cb->rtcb_perms & RTS_SLAVE_READ_PUBLIC);
}

// Every request the network code serves comes from a routing socket, so its head is a control block.
static int request_op_ok(const net_request* r, int is_private, int op) {
    return rts_rtcb_op_ok(static_cast<const rtcb*>(r), is_private, op);
}
static int request_read_mode(const net_request* r) { return rts_rtcb_read_mode(static_cast<const rtcb*>(r)); }

static const net_request_policy rts_request_policy = {
    .op_ok = request_op_ok, .read_mode = request_read_mode, .replicating_backup = rts_replicating_backup};

void rts_request_policy_register() { net_request_register(&rts_request_policy); }

}  // namespace rk
