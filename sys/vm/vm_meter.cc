// Load averages: every 5 seconds the number of runnable processes (and short-term kernel
// sleepers) is folded into exponentially decaying 1, 5 and 15 minute averages.
#include "kern/proc/kern_synch.h"
#include "kern/proc/proc.h"

namespace rk {

// exp(-5/60), exp(-5/300), exp(-5/900) in 11-bit fixed point.
static constexpr uint32_t cexp[3] = {1884, 2014, 2037};
static constexpr int LOADAV_SECONDS = 5;

static void loadav(loadavg* avg) {
    uint32_t nrun = 0;
    for (proc* p : allproc) {
        switch (p->p_stat) {
        case PSTATE_SLEEP:
        case PSTATE_STOP:
            if (p->p_priority > PZERO || p->p_slptime != 0) continue;
            [[fallthrough]];
        case PSTATE_RUN:
        case PSTATE_NEW: nrun++; break;
        default: break;
        }
    }
    for (int i = 0; i < 3; i++)
        avg->ldavg[i] = (cexp[i] * avg->ldavg[i] + nrun * FSCALE * (FSCALE - cexp[i])) >> FSHIFT;
}

// Once a second from schedcpu.
void vmmeter() {
    static int seconds;
    if (++seconds % LOADAV_SECONDS == 0) loadav(&averunnable);
}

}  // namespace rk
