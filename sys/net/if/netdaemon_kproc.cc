// The network daemon's kernel process, started with the other daemons.
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "net/if/netdaemon.h"

namespace rk {

proc* netdaemon_proc;

static void netdaemon_main(void*) { netdaemon(); }

// Before the process starts (and in the host tests until one is given) nothing is charged.
uint64_t netdaemon_proc_ticks() {
    proc* p = netdaemon_proc;
    return p != nullptr ? p->p_uticks + p->p_sticks + p->p_iticks : 0;
}

static const kproc_desc netdaemon_kp = {"netdaemon", netdaemon_main, &netdaemon_proc};
SYSINIT(netdaemon_kproc, STARTUP_DAEMONS, STARTUP_ORDER_FIRST, kproc_start, &netdaemon_kp);

}  // namespace rk
