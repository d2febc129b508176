#include "chassis/crv_failover.h"
#include "kern/systm.h"
#include "netrtsock/rtsock.h"
#include "nettnp/tnp_master.h"

namespace rk {

rtcb* current_rtcb;
int rts_filter_enable;
int rts_rtcb_filter_fail_log;
const uint32_t rts_slave_public_perms[RTM_N_OPS] = {1, 3, 3, 3, 1, 1, 3, 3, 3, 3};

bool rts_replicating_backup() {
    return tnp_master_re != 1 && (crv_failover_state == 1 || crv_failover_state == 3);
}

static void rts_rtcb_filter_fail(const rtcb* cb, int op) {
    log(LOG_INFO, "rtsock: request op %d refused (perms 0x%x)\n", op, cb->rtcb_perms);
}

int rts_rtcb_op_ok(const rtcb* cb, int is_private, int op) {
    RK_ASSERT(op < RTM_N_OPS);
    if (cb == nullptr || !rts_filter_enable || !rts_replicating_backup() || is_private) return 1;
    uint32_t need = rts_slave_public_perms[op];
    if ((cb->rtcb_perms & need) == need) return 1;
    if (rts_rtcb_filter_fail_log) rts_rtcb_filter_fail(cb, op);
    return 0;
}

int rts_rtcb_read_mode(const rtcb* cb) {
    return cb != nullptr && rts_filter_enable && rts_replicating_backup() && !cb->rtcb_public_mode;
}

}  // namespace rk
