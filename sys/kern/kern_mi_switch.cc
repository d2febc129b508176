// The machine-independent half of a context switch: run-time accounting and the CPU limit.
#include "kern/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc.h"
#include "kern/resourcevar.h"
#include "kern/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/vm_page.h"

namespace rk {

constexpr int64_t USEC_PER_SEC = 1000000;

static int64_t tv_usec(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * USEC_PER_SEC + tv.tv_usec; }

void mi_switch() {
    proc* p = curproc;
    SplGuard g(splstatclock);

    timeval now;
    microuptime(&now);
    if (tv_usec(now) < tv_usec(switchtime)) {
        printf("microuptime() went backwards (%ld.%06ld -> %ld.%06ld)\n", static_cast<long>(switchtime.tv_sec),
               static_cast<long>(switchtime.tv_usec), static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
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

int yield(proc* p, void*) {
    p->p_retval[0] = 0;
    SplGuard g(splhigh);
    p->p_priority = MAXPRI;
    setrunqueue(p);
    if (p->p_stats != nullptr) p->p_stats->p_ru.ru_nvcsw++;
    mi_switch();
    return 0;
}

int thr_wakeup(proc* p, void* uap) {
    pid_t pid = *static_cast<const int32_t*>(uap);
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
