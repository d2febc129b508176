// Selection records: one wait channel, selwait, serves every select and poll sleeper. An
// object records the one process selecting on it; a second one marks a collision, and the
// object's wake-up then wakes every sleeper. A wake-up that reaches a process still
// scanning clears its P_SELECTING, so the scan looks again instead of sleeping. Records
// and flags change at splhigh where an interrupt handler may wake.
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/event/select.h"
#include "kern/spl.h"
#include "kern/fd/sys_generic.h"

namespace rk {

int selwait;
int nselcoll;

void selrecord(proc* selector, select_info* sip) {
    pid_t mypid = selector->p_pid;
    if (sip->sel_pid == mypid) return;
    proc* p;
    if (sip->sel_pid != 0 && (p = pfind(sip->sel_pid)) != nullptr && p->p_wchan == &selwait)
        sip->sel_flags |= SI_COLL;
    else
        sip->sel_pid = mypid;
}

void selwakeup(select_info* sip) {
    if (sip->sel_pid == 0) return;
    if (sip->sel_flags & SI_COLL) {
        nselcoll++;
        sip->sel_flags &= static_cast<uint16_t>(~SI_COLL);
        wakeup(&selwait);
    }
    proc* p = pfind(sip->sel_pid);
    sip->sel_pid = 0;
    if (p == nullptr) return;
    SplGuard g(splhigh);
    if (p->p_wchan == &selwait) {
        if (p->p_stat == PSTATE_SLEEP)
            setrunnable(p);
        else
            unsleep(p);
    } else {
        p->p_flag &= ~P_SELECTING;
    }
}

int seltrue(void*, int events, proc*) { return events & (POLLIN | POLLOUT | POLLRDNORM); }

}  // namespace rk
