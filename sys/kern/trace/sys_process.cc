// The ptrace system call: a debugger's requests on the process it traces. Runs in the
// debugger's context. A request that touches the target needs it stopped with the stop
// collected by wait, so its registers and memory hold still; signals reach it at splhigh.
#include "kern/cred/jail.h"
#include "kern/sched/kern_synch.h"
#include "kern/trace/ptrace.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "machine/reg.h"
#include "machine/uarea_image.h"
#include "kern/trace/procfs.h"

namespace rk {

namespace {

// Keeps the target's u-area in memory while a request reads or changes it.
class HoldGuard {
public:
    explicit HoldGuard(proc* p) : p_(p) { p_->p_lock++; }
    ~HoldGuard() { p_->p_lock--; }
    HoldGuard(const HoldGuard&) = delete;
    HoldGuard& operator=(const HoldGuard&) = delete;

private:
    proc* p_;
};

bool resident(const proc* p) { return (p->p_flag & P_RESIDENT) != 0; }

bool needs_stopped_child(int req) {
    return (req >= PT_READ_I && req <= PT_STEP) || req == PT_DETACH || (req >= PT_GETREGS && req <= PT_SETDBREGS);
}

int attach_permit(proc* curp, proc* p) {
    if (p == curp) return EINVAL;
    if (p->p_flag & P_TRACED) return EBUSY;
    if (p->p_cred->p_ruid != curp->p_cred->p_ruid || (p->p_flag & P_SETID))
        if (int error = suser(curp)) return error;
    if (securelevel > 0 && p->p_pid == 1) return EPERM;
    return 0;
}

// Tracing oneself makes the parent the debugger. init, to which orphans and rfork's
// RFNOWAIT children fall, and the kernel's processes reap or ignore their children but never
// continue a stop: the process would wait for ever.
int trace_me_permit(const proc* p) {
    const proc* pp = p->p_pptr;
    return pp == nullptr || pp == initproc || (pp->p_flag & P_KERNPROC) ? EPERM : 0;
}

// 0 when curp may make request req of p.
int permit(proc* curp, proc* p, int req) {
    if (jailed(curp) && curp->p_prison != p->p_prison) return ESRCH;
    if (p->p_flag & P_EXECUTING) return EAGAIN;
    // A second request would overwrite the saved parent that detach and exit go back to.
    if (req == PT_TRACE_ME) return (p->p_flag & P_TRACED) ? EBUSY : trace_me_permit(p);
    if (req == PT_ATTACH) return attach_permit(curp, p);
    if (!needs_stopped_child(req)) return EINVAL;
    if (!(p->p_flag & P_TRACED)) return EPERM;
    if (p->p_pptr != curp || p->p_stat != PSTATE_STOP || !(p->p_flag & P_STOPWAITED)) return EBUSY;
    return 0;
}

// A stopped target takes sig as the one to act on when it runs again; a running one is sent it.
void deliver(proc* p, int sig) {
    SplGuard g(splhigh);
    if (p->p_stat == PSTATE_STOP) {
        p->p_xstat = static_cast<uint16_t>(sig);
        setrunnable(p);
    } else if (sig != 0) {
        psignal(p, sig);
    }
}

void start_tracing(proc* curp, proc* p) {
    p->p_flag |= P_TRACED;
    p->p_oppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    if (p != curp && p->p_pptr != curp) proc_reparent_jobc(p, curp);
}

// Back to the parent it had before the debugger, or to init when that one is gone.
void detach(proc* p) {
    if (p->p_pptr == nullptr || p->p_oppid != p->p_pptr->p_pid) {
        proc* pp = p->p_oppid != 0 ? pfind(p->p_oppid) : nullptr;
        proc_reparent_jobc(p, pp != nullptr ? pp : initproc);
    }
    p->p_flag &= ~(P_TRACED | P_STOPWAITED);
    p->p_oppid = 0;
}

int resume(proc* p, const ptrace_args* a) {
    if (static_cast<uint32_t>(a->data) >= PT_RESUME_SIGLIMIT) return EINVAL;
    {
        HoldGuard hold(p);
        if (a->req == PT_STEP)
            if (int error = ptrace_single_step(p)) return error;
        if (a->addr != PT_RESUME_HERE)
            if (int error = ptrace_set_pc(p, a->addr)) return error;
    }
    if (a->req == PT_DETACH) detach(p);
    deliver(p, a->data);
    return 0;
}

// One word of the target's memory through the process file system.
int memory_word(proc* curp, proc* p, const ptrace_args* a, bool write) {
    int32_t word = a->data;
    iovec iov = {&word, sizeof word};
    uio u = {&iov, 1, static_cast<off_t>(a->addr), sizeof word, UIO_SYSSPACE, write ? UIO_WRITE : UIO_READ, curp};
    int error = procfs_domem(curp, p, nullptr, &u);
    if (u.uio_resid != 0 && (error == 0 || error == EPERM || error == ENOSPC)) return EINVAL;
    if (error == 0 && !write) curp->p_retval[0] = word;
    return error;
}

int read_u(proc* curp, proc* p, uint32_t off) {
    if (off > PT_UAREA_LAST || (off & 3) != 0 || ptrace_read_u_check(p, off, sizeof(int32_t)) != 0) return EFAULT;
    HoldGuard hold(p);
    if (!resident(p)) return EFAULT;
    curp->p_retval[0] = static_cast<int32_t>(uarea_debugger_word(p, off));
    return 0;
}

int write_u(proc* p, uint32_t off, int32_t value) {
    HoldGuard hold(p);
    if (!resident(p)) return EFAULT;
    return ptrace_write_u(p, off, static_cast<uint32_t>(value));
}

// The register records, between the caller's addr and the target.
int registers(proc* curp, proc* p, const ptrace_args* a) {
    using valid_fn = int (*)(proc*);
    using xfer_fn = int (*)(proc*, proc*, pfsnode*, uio*);
    struct kind {
        valid_fn valid;
        xfer_fn xfer;
        int size;
    };
    static constexpr kind kinds[] = {
        {procfs_validregs, procfs_doregs, sizeof(reg)},
        {procfs_validfpregs, procfs_dofpregs, sizeof(fpreg)},
        {procfs_validdbregs, procfs_dodbregs, sizeof(dbreg)},
    };
    const kind& k = kinds[(a->req - PT_GETREGS) / 2];
    bool write = ((a->req - PT_GETREGS) & 1) != 0;
    if (!k.valid(p)) return EINVAL;
    iovec iov = {reinterpret_cast<void*>(static_cast<uintptr_t>(a->addr)), static_cast<size_t>(k.size)};
    uio u = {&iov, 1, 0, k.size, UIO_USERSPACE, write ? UIO_WRITE : UIO_READ, curp};
    return k.xfer(curp, p, nullptr, &u);
}

int request(proc* curp, proc* p, const ptrace_args* a) {
    switch (a->req) {
    case PT_TRACE_ME: start_tracing(curp, p); return 0;
    case PT_ATTACH:
        start_tracing(curp, p);
        deliver(p, SIGSTOP);
        return 0;
    case PT_READ_I:
    case PT_READ_D: return memory_word(curp, p, a, false);
    case PT_WRITE_I:
    case PT_WRITE_D: return memory_word(curp, p, a, true);
    case PT_READ_U: return read_u(curp, p, a->addr);
    case PT_WRITE_U: return write_u(p, a->addr, a->data);
    case PT_CONTINUE:
    case PT_STEP:
    case PT_DETACH: return resume(p, a);
    case PT_KILL: deliver(p, SIGKILL); return 0;
    default: return registers(curp, p, a);
    }
}

}  // namespace

int ptrace(proc* curp, ptrace_args* a) {
    proc* p = curp;
    if (a->req != PT_TRACE_ME) {
        p = pfind(a->pid);
        if (p == nullptr) return ESRCH;
    }
    if (int error = permit(curp, p, a->req)) return error;
    curp->p_retval[0] = 0;
    return request(curp, p, a);
}

}  // namespace rk
