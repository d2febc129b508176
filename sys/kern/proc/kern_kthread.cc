// Kernel processes: forked from process 0 with its address space shared, resident for
// good, and started in their main function. Suspension uses SIGSTOP in the pending set as
// the request flag (kernel processes take no signals).
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/systm.h"
#include "machine/md_proc.h"

namespace rk {

void kproc_start(const void* udata) {
    auto* kp = static_cast<const kproc_desc*>(udata);
    if (int error = kthread_create(kp->func, nullptr, kp->global_procpp, "%s", kp->arg0); error != 0)
        panic("kproc_start: %s: error %d", kp->arg0, error);
}

int kthread_create(void (*func)(void*), void* arg, proc** newpp, const char* fmt, ...) {
    // The start time is what proc0_post sets; the clock may still read second 0.
    if (proc0.p_stats == nullptr || (proc0.p_stats->p_start.tv_sec == 0 && proc0.p_stats->p_start.tv_usec == 0))
        panic("kthread_create called too soon");
    proc* p2;
    if (int error = fork1(&proc0, FORK_SHAREMEM | FORK_COPYFD | FORK_NEWPROC, &p2); error != 0) return error;
    if (newpp != nullptr) *newpp = p2;
    p2->p_flag |= P_RESIDENT | P_KERNPROC;
    if (p2->p_procsig != nullptr) p2->p_procsig->ps_flag |= PS_NOCLDWAIT;
    p2->p_lock++;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p2->p_comm, sizeof p2->p_comm, fmt, ap);
    va_end(ap);
    cpu_set_fork_handler(p2, func, arg);
    return 0;
}

void kthread_exit(int ecode) {
    proc_reparent(curproc, initproc);
    exit1(curproc, ecode << 8);
}

int suspend_kproc(proc* p, int timo) {
    if (!(p->p_flag & P_KERNPROC)) return EINVAL;
    sigaddset(&p->p_siglist, SIGSTOP);
    return tsleep(&p->p_siglist, PPAUSE, "suspkp", timo);
}

int resume_kproc(proc* p) {
    if (!(p->p_flag & P_KERNPROC)) return EINVAL;
    sigdelset(&p->p_siglist, SIGSTOP);
    wakeup(&p->p_siglist);
    return 0;
}

void kproc_suspend_loop(proc* p) {
    while (sigismember(&p->p_siglist, SIGSTOP)) {
        wakeup(&p->p_siglist);
        tsleep(&p->p_siglist, PPAUSE, "kpsusp", 0);
    }
}

}  // namespace rk
