// Select records (stand-in: no process sleeps in select yet, so recording and waking only
// keep the record).
#include "kern/proc.h"
#include "kern/select.h"

namespace rk {

void selrecord(proc* selector, select_info* sip) {
    pid_t mypid = selector != nullptr ? selector->p_pid : 0;
    if (sip->sel_pid == mypid) return;
    if (sip->sel_pid != 0)
        sip->sel_flags |= SI_COLL;
    else
        sip->sel_pid = mypid;
}

void selwakeup(select_info* sip) {
    if (sip->sel_pid == 0) return;
    sip->sel_flags &= static_cast<uint16_t>(~SI_COLL);
    sip->sel_pid = 0;
}

}  // namespace rk
