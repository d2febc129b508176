// What an NMI leads to, from what the hardware reported and the settings. A failure that
// does not panic is survived in the kernel, but the user process it interrupted may have
// read bad memory, so it is killed.
#include "i386/trap/trap.h"

namespace rk {

nmi_action nmi_decide(bool watchdog, bool hardware_failure, bool usermode, int panic_setting, int ddb_setting) {
    if (watchdog) return nmi_action::panic_watchdog;
    if (!hardware_failure) return ddb_setting != 0 ? nmi_action::debugger : nmi_action::none;
    if (panic_setting != 0) return usermode ? nmi_action::panic_failure : nmi_action::fatal;
    return usermode ? nmi_action::kill_process : nmi_action::none;
}

}  // namespace rk
