// Stand-in selection records until select and poll land: without process records the
// selector is recorded as a placeholder pid, and a wake-up wakes every selector.
#include "kern/kern_synch.h"
#include "kern/select.h"

namespace rk {

int selwait;
int nselcoll;

constexpr pid_t kStandinSelector = -1;

void selrecord(proc*, select_info* sip) { sip->sel_pid = kStandinSelector; }

void selwakeup(select_info* sip) {
    if (sip->sel_pid == 0) return;
    if (sip->sel_flags & SI_COLL) {
        nselcoll++;
        sip->sel_flags &= ~SI_COLL;
    }
    sip->sel_pid = 0;
    wakeup(&selwait);
}

}  // namespace rk
