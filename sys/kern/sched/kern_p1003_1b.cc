// Facilities this system does not have: the Corvane call and the POSIX.1b scheduling calls
// answer ENOSYS with a log line; the POSIX.1b option table behind the p1003_1b sysctls.
// The table is written at start-up only.
#include "kern/sched/kern_p1003_1b.h"

#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

int facility[P31B_FACILITIES];

#define P31B_SYSCTL(num, name) \
    SYSCTL_INT(_p1003_1b, num, name, CTLFLAG_RD, &facility[(num) - 1], 0)

P31B_SYSCTL(1, asynchronous_io);
P31B_SYSCTL(2, mapped_files);
P31B_SYSCTL(3, memlock);
P31B_SYSCTL(4, memlock_range);
P31B_SYSCTL(5, memory_protection);
P31B_SYSCTL(6, message_passing);
P31B_SYSCTL(7, prioritized_io);
P31B_SYSCTL(8, priority_scheduling);
P31B_SYSCTL(9, realtime_signals);
P31B_SYSCTL(10, semaphores);
P31B_SYSCTL(11, fsync);
P31B_SYSCTL(12, shared_memory_objects);
P31B_SYSCTL(13, synchronized_io);
P31B_SYSCTL(14, timers);
P31B_SYSCTL(15, aio_listio_max);
P31B_SYSCTL(16, aio_max);
P31B_SYSCTL(17, aio_prio_delta_max);
P31B_SYSCTL(18, delaytimer_max);
P31B_SYSCTL(19, mq_open_max);
P31B_SYSCTL(20, pagesize);
P31B_SYSCTL(21, rtsig_max);
P31B_SYSCTL(22, sem_nsems_max);
P31B_SYSCTL(23, sem_value_max);
P31B_SYSCTL(24, sigqueue_max);
P31B_SYSCTL(25, timer_max);

void p31b_setcfg(int num, int value) {
    if (num >= 1 && num <= P31B_FACILITIES) facility[num - 1] = value;
}

static void p31binit(void*) { p31b_setcfg(CTL_P1003_1B_PAGESIZE, PAGE_SIZE); }
SYSINIT(p31b, STARTUP_POSIX4, STARTUP_ORDER_ANY, p31binit, nullptr);

int sched_attach() { return 0; }

int p31b_proc(proc* p, pid_t pid, proc** pp) {
    proc* other = pid == 0 ? p : pfind(pid);
    if (other == nullptr) return ESRCH;
    if (p->p_cred == nullptr || p->p_cred->pc_ucred->cr_uid != 0) return EPERM;
    *pp = other;
    return 0;
}

int crvnsys(proc*, void*) {
    log(LOG_ERR, "PFE not configured, Corvane syscall not available\n");
    return ENOSYS;
}

int syscall_not_present(proc* p, const char* name) {
    log(LOG_ERR, "cmd %s pid %d tried to use non-present %s\n", p->p_comm, p->p_pid, name);
    return ENOSYS;
}

#define SYSCALL_NOT_PRESENT(name) \
    int name(proc* p, void*) { return syscall_not_present(p, #name); }

SYSCALL_NOT_PRESENT(sched_setparam)
SYSCALL_NOT_PRESENT(sched_getparam)
SYSCALL_NOT_PRESENT(sched_setscheduler)
SYSCALL_NOT_PRESENT(sched_getscheduler)
SYSCALL_NOT_PRESENT(sched_yield)
SYSCALL_NOT_PRESENT(sched_get_priority_max)
SYSCALL_NOT_PRESENT(sched_get_priority_min)
SYSCALL_NOT_PRESENT(sched_rr_get_interval)

}  // namespace rk
