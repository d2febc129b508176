// The polite ways down: asking init to shut the system down, and stopping a kernel process
// before the sync (a "shutdown_pre_sync" handler its process registers).
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/shutdown/shutdown.h"
#include "kern/sig/signalvar.h"
#include "kern/systm.h"

namespace rk {

void shutdown_nice(int howto) {
    shutdown_howto = howto;
    if (initproc != nullptr)
        psignal(initproc, SIGINT);
    else
        boot(RB_NOSYNC);
}

void shutdown_kproc(void* arg, int) {
    if (panicstr != nullptr) return;
    auto* p = static_cast<proc*>(arg);
    printf("Waiting (max %d seconds) for system process `%s' to stop...", kproc_shutdown_wait, p->p_comm);
    int error = suspend_kproc(p, kproc_shutdown_wait * hz);
    printf(error == EWOULDBLOCK ? "timed out\n" : "stopped\n");
}

}  // namespace rk
