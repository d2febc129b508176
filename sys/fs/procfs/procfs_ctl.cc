// Process control through the control file (attach, detach, step, run, wait and signals by
// name), the note files, and the stop-event ioctls. Process context.
#include "kern/trace/procfs.h"

#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/proc/kinfo_proc.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "machine/reg.h"
#include "vm/daemon/vm_pageout.h"

namespace rk {

namespace {

constexpr vfs_namemap ctlnames[] = {
    {"attach", PROCFS_CTL_ATTACH}, {"detach", PROCFS_CTL_DETACH}, {"step", PROCFS_CTL_STEP},
    {"run", PROCFS_CTL_RUN},       {"wait", PROCFS_CTL_WAIT},     {nullptr, 0},
};

constexpr vfs_namemap signames[] = {
    {"hup", 1},    {"int", 2},     {"quit", 3},  {"ill", 4},   {"trap", 5},    {"abrt", 6},  {"iot", 6},
    {"emt", 7},    {"fpe", 8},     {"kill", 9},  {"bus", 10},  {"segv", 11},   {"sys", 12},  {"pipe", 13},
    {"alrm", 14},  {"term", 15},   {"urg", 16},  {"stop", 17}, {"tstp", 18},   {"cont", 19}, {"chld", 20},
    {"ttin", 21},  {"ttou", 22},   {"io", 23},   {"xcpu", 24}, {"xfsz", 25},   {"vtalrm", 26}, {"prof", 27},
    {"winch", 28}, {"info", 29},   {"usr1", 30}, {"usr2", 31}, {nullptr, 0},
};

bool traced_child_of(proc* p, proc* curp) {
    return (p->p_flag & P_TRACED) && p->p_pptr == curp;
}

bool stopped_traced_child(proc* p, proc* curp) { return p->p_stat == PSTATE_STOP && traced_child_of(p, curp); }

// p is the same process it was before a sleep: not exited and reaped meanwhile.
bool still(proc* p, pid_t pid) { return pfind(pid) == p; }

int attach(proc* curp, proc* p) {
    if (p->p_flag & P_TRACED) return EBUSY;
    if (p == curp) return EINVAL;
    p->p_flag |= P_TRACED;
    faultin(p);
    p->p_xstat = 0;
    if (p->p_pptr != curp) {
        p->p_oppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
        proc_reparent(p, curp);
    }
    psignal(p, SIGSTOP);
    return 0;
}

void detach(proc* curp, proc* p) {
    if ((p->p_flag & P_TRACED) == 0) return;
    p->p_flag &= ~P_TRACED;
    sigdelset(&p->p_siglist, SIGTRAP);
    if (p->p_oppid != 0 && (p->p_pptr == nullptr || p->p_oppid != p->p_pptr->p_pid)) {
        if (proc* pp = pfind(p->p_oppid); pp != nullptr) proc_reparent(p, pp);
    }
    p->p_oppid = 0;
    p->p_flag &= ~P_STOPWAITED;
    wakeup(curp);
}

// The waits re-check every second too: an exit wakes the parent, not this channel.
int wait_stop(proc* curp, proc* p) {
    pid_t pid = p->p_pid;
    if (p->p_flag & P_TRACED) {
        int error = 0;
        while (error == 0 && p->p_stat != PSTATE_STOP && p->p_stat != PSTATE_ZOMBIE && traced_child_of(p, curp)) {
            error = tsleep(p, PWAIT | PCATCH, "procfsx", hz);
            if (error == EWOULDBLOCK) error = 0;
        }
        if (error == 0 && !stopped_traced_child(p, curp)) error = EBUSY;
        return error;
    }
    while (still(p, pid) && p->p_stat != PSTATE_STOP && p->p_stat != PSTATE_ZOMBIE) {
        int error = tsleep(p, PWAIT | PCATCH, "procfs", hz);
        if (error != 0 && error != EWOULDBLOCK) return error;
    }
    return 0;
}

void make_runnable(proc* p) {
    SplGuard g(splhigh);
    if (p->p_stat == PSTATE_STOP) setrunnable(p);
}

}  // namespace

int procfs_control(proc* curp, proc* p, int op) {
    if (p->p_flag & P_EXECUTING) return EAGAIN;
    if (op != PROCFS_CTL_DETACH) {
        if (securelevel > 0 && p->p_pid == 1) return EPERM;
        if (procfs_debug_permit(curp, p) != 0) return EPERM;
    }
    if (op == PROCFS_CTL_ATTACH) return attach(curp, p);
    if ((op == PROCFS_CTL_STEP || op == PROCFS_CTL_RUN) && !stopped_traced_child(p, curp)) return EBUSY;
    if (op != PROCFS_CTL_WAIT) p->p_xstat = 0;
    switch (op) {
    case PROCFS_CTL_DETACH: detach(curp, p); break;
    case PROCFS_CTL_STEP: {
        p->p_lock++;
        faultin(p);  // also waits for a swap-in the swapper has under way
        int error = procfs_sstep(p);
        p->p_lock--;
        if (error != 0) return error;
        break;
    }
    case PROCFS_CTL_RUN: break;
    case PROCFS_CTL_WAIT: return wait_stop(curp, p);
    default: panic("procfs_control");
    }
    make_runnable(p);
    return 0;
}

int procfs_doctl(proc* curp, proc* p, pfsnode*, uio* uio) {
    if (uio->uio_rw != UIO_WRITE) return EOPNOTSUPP;
    char msg[9];
    int xlen = sizeof msg - 1;
    if (int error = vfs_getuserstr(uio, msg, &xlen); error != 0) return error;
    msg[xlen] = '\0';
    if (xlen > 0 && msg[xlen - 1] == '\n') msg[--xlen] = '\0';
    if (const vfs_namemap* nm = vfs_findname(ctlnames, msg, xlen); nm != nullptr) return procfs_control(curp, p, nm->nm_val);
    const vfs_namemap* nm = vfs_findname(signames, msg, xlen);
    if (nm == nullptr) return EOPNOTSUPP;
    if (stopped_traced_child(p, curp)) {
        p->p_xstat = static_cast<uint16_t>(nm->nm_val);
        make_runnable(p);
    } else {
        // Signals go where kill(2) would let them.
        if (curp != nullptr && p_trespass(curp, p) != 0) return EPERM;
        psignal(p, nm->nm_val);
    }
    return 0;
}

int procfs_donote(proc*, proc*, pfsnode*, uio* uio) {
    if (uio->uio_rw != UIO_WRITE) return EINVAL;
    char note[64];
    int xlen = sizeof note;
    if (int error = vfs_getuserstr(uio, note, &xlen); error != 0) return error;
    return EOPNOTSUPP;
}

int procfs_stopctl(proc* curp, proc* p, u_long cmd, void* data) {
    if (p->p_flag & P_EXECUTING) return EAGAIN;
    if (procfs_debug_permit(curp, p) != 0) return EPERM;
    auto* word = static_cast<uint32_t*>(data);
    auto fill = [p](void* out, int state) {
        auto* ps = static_cast<procfs_status*>(out);
        ps->state = state;
        ps->flags = p->p_pfsflags;
        ps->events = p->p_stops;
        ps->why = state ? p->p_stype : 0;
        ps->val = state ? p->p_xstat : 0;
    };
    switch (cmd) {
    case PIOCBIS: p->p_stops |= *word; return 0;
    case PIOCBIC: p->p_stops &= ~*word; return 0;
    case PIOCSFL:
        if ((*word & PF_ISUGID) && curp != nullptr && suser_xxx(nullptr, curp, 0) != 0) return EPERM;
        p->p_pfsflags = static_cast<uint8_t>(*word);
        return 0;
    case PIOCGFL: *word = p->p_pfsflags; return 0;
    case PIOCSTATUS: fill(data, p->p_step != 0 ? 1 : 0); return 0;
    case PIOCWAIT: {
        pid_t pid = p->p_pid;
        while (p->p_step == 0) {
            int error = tsleep(&p->p_stype, PWAIT | PCATCH, "piocwait", hz);
            if (error != 0 && error != EWOULDBLOCK) return error;
            // An exit wakes nobody here; a reaped process is gone.
            if (!still(p, pid) || p->p_stat == PSTATE_ZOMBIE) return ENOENT;
        }
        fill(data, 1);
        return 0;
    }
    case PIOCCONT: {
        if (p->p_step == 0) return EINVAL;
        uint32_t sig = *word;
        if (sig != 0) {
            if (sig > 31) return EINVAL;
            psignal(p, static_cast<int>(sig));
        }
        p->p_step = 0;
        wakeup(&p->p_step);
        return 0;
    }
    default: return ENOTTY;
    }
}

}  // namespace rk
