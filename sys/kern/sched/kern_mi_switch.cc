// The machine-independent half of a context switch: run-time accounting and the CPU limit.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/ratelimit.h"
#include "kern/systm.h"
#include "kern/time/clock.h"
#include "kern/time/kern_time.h"
#include "vm/page/vm_page.h"

namespace rk {

constexpr int64_t USEC_PER_SEC = 1000000;

static int64_t tv_usec(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * USEC_PER_SEC + tv.tv_usec; }

// A clock that steps back does so at every switch until it catches up: a burst of reports,
// then about one a second.
void uptime_went_backwards(const timeval& from, const timeval& to) {
    static crv_ratelimit_cookie limit;
    if (crv_ratelimit_throttle_allows(&limit) == 0) return;
    printf("microuptime() went backwards (%ld.%06ld -> %ld.%06ld)\n", static_cast<long>(from.tv_sec),
           static_cast<long>(from.tv_usec), static_cast<long>(to.tv_sec), static_cast<long>(to.tv_usec));
}

void mi_switch() {
    proc* p = curproc;
    SplGuard g(splstatclock);

    timeval now;
    microuptime(&now);
    if (tv_usec(now) < tv_usec(switchtime)) {
        uptime_went_backwards(switchtime, now);
        now = switchtime;
    } else {
        p->p_runtime += static_cast<uint64_t>(tv_usec(now) - tv_usec(switchtime));
    }
    if (p->p_stat != PSTATE_ZOMBIE) limit_cpu_check(p);

    cnt.v_swtch++;
    switchtime = now;
    cpu_switch(p);
    if (switchtime.tv_sec == 0) microuptime(&switchtime);
    switchticks = ticks;
}

int yield(proc* p, yield_args*) {
    p->p_retval[0] = 0;
    SplGuard g(splhigh);
    p->p_priority = MAXPRI;
    setrunqueue(p);
    if (p->p_stats != nullptr) p->p_stats->p_ru.ru_nvcsw++;
    mi_switch();
    return 0;
}

int thr_sleep(proc* p, thr_sleep_args* uap) {
    const timespec* tsp = uap->timeout;
    int timo = 0;
    if (tsp != nullptr) {
        timespec ts;
        int error = copyin(tsp, &ts, sizeof ts);
        timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
        if (error == 0 && (ts.tv_nsec < 0 || ts.tv_nsec > 999999999 || itimerfix(&tv) != 0)) error = EINVAL;
        if (error != 0) {
            p->p_wakeup = 0;
            return error;
        }
        timo = tvtohz(&tv);
    }
    p->p_retval[0] = 0;
    if (p->p_wakeup == 0) {
        int start = ticks;
        p->p_flag |= P_INTRSLEEP;  // a signal ends the sleep early, without an error
        int error = tsleep(p, PRIBIO, "thrslp", timo);
        p->p_flag &= ~P_INTRSLEEP;
        if (error == EWOULDBLOCK) p->p_retval[0] = EWOULDBLOCK;
        else if (tsp == nullptr) p->p_retval[0] = ticks - start;
    }
    p->p_wakeup = 0;
    return 0;
}

int thr_wakeup(proc* p, thr_wakeup_args* uap) {
    pid_t pid = uap->pid;
    p->p_retval[0] = 0;
    proc* q = p->p_leader;
    while (q != nullptr && q->p_pid != pid) q = q->p_peers;
    if (q == nullptr) {
        p->p_retval[0] = ESRCH;
        return 0;
    }
    q->p_wakeup++;
    if (q->p_stat == PSTATE_SLEEP && q->p_wchan == q) wakeup(q);
    else p->p_retval[0] = EWOULDBLOCK;
    return 0;
}

}  // namespace rk
