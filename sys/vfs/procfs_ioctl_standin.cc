// Stand-in: waits for the process file system's control file. Its stop control: which
// events a process stops at, waiting for such a stop, and releasing the stopped process.
#include "kern/proc/kern_synch.h"
#include "kern/proc/ptrace.h"
#include "kern/systm.h"
#include "vfs/procfs.h"

namespace rk {

namespace {

procfs_stop_status status_of(const proc* p) {
    return {p->p_stops, p->p_pfsflags, p->p_step, p->p_stype, p->p_xstat};
}

// Sleeps until p waits in a stop event; 0 or the sleep's error (a signal for the waiter).
int wait_for_stop(proc* p) {
    while (p->p_step == 0 && p->p_stat != PSTATE_ZOMBIE) {
        if (int error = tsleep(&p->p_stype, PWAIT | PCATCH, "piocwait", 0)) return error;
    }
    return 0;
}

}  // namespace

int procfs_ioctl(proc*, proc* p, u_long cmd, void* data) {
    auto* word = static_cast<uint32_t*>(data);
    switch (cmd) {
    case PROCFS_STOP_SET: p->p_stops |= *word; return 0;
    case PROCFS_STOP_CLEAR: p->p_stops &= ~*word; return 0;
    case PROCFS_STOP_FLAGS: p->p_pfsflags = static_cast<uint8_t>(*word); return 0;
    case PROCFS_STOP_WAIT: {
        int error = wait_for_stop(p);
        *static_cast<procfs_stop_status*>(data) = status_of(p);
        return error;
    }
    case PROCFS_STOP_RELEASE:
        p->p_step = 0;
        wakeup(&p->p_step);
        return 0;
    default: return ENOTTY;
    }
}

}  // namespace rk
