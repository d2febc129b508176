// The non-maskable interrupt: board watchdogs, hardware failures and the debugger.
#include "chassis/crv_re.h"
#include "ddb/ddb.h"
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/intr/icu.h"
#include "i386/trap/trap.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "machine/globaldata.h"

namespace rk {

int ddb_on_nmi = 1;
SYSCTL_INT(_machdep, OID_AUTO, ddb_on_nmi, CTLFLAG_RW, &ddb_on_nmi, 0);

namespace {
constexpr uint32_t RE_TEKNOR = 2, RE_FORCE = 3;
constexpr uint16_t TEKNOR_NMI_STATUS = 0x197, ISA_PORT_B = 0x61;
constexpr uint16_t FORCE_INDEX = 0x100, FORCE_DATA = 0x101;
constexpr uint8_t FORCE_NMI_REG = 4, FORCE_WATCHDOG = 0x02;
}  // namespace

bool nmi_is_watchdog() {
    switch (crv_re_type) {
    case RE_TEKNOR:
        // A parity NMI shows in both status bits; anything else is the watchdog.
        return !((inb(TEKNOR_NMI_STATUS) & 0x01) != 0 && (inb(ISA_PORT_B) & 0x80) != 0);
    case RE_FORCE:
        outb(FORCE_INDEX, FORCE_NMI_REG);
        return (inb(FORCE_DATA) & FORCE_WATCHDOG) != 0;
    default: return false;
    }
}

int trap_nmi(trapframe* f, bool usermode) {
    bool watchdog = nmi_is_watchdog();
    bool failure = !watchdog && isa_nmi(int(f->tf_err)) != 0;
    switch (nmi_decide(watchdog, failure, usermode, panic_on_nmi, ddb_on_nmi)) {
    case nmi_action::none: break;
    case nmi_action::debugger:
        printf("NMI ... going to debugger\n");
        (void)kdb_trap(int(f->tf_trapno), 0, f);
        break;
    case nmi_action::panic_watchdog: panic("Hardware watchdog timeout NMI");
    case nmi_action::fatal: trap_fatal(f, 0); break;
    case nmi_action::panic_failure: panic("NMI indicates hardware failure");
    case nmi_action::kill_process: {
        proc* p = curproc;
        if (p == nullptr) break;
        log(LOG_CRIT, "NMI indicates hardware failure - delivering SIGKILL to pid %lu (%s)\n",
            static_cast<u_long>(p->p_pid), p->p_comm);
        return SIGKILL;
    }
    }
    return 0;
}

}  // namespace rk
