// Traps that end the system: a board watchdog's NMI whatever panic_on_nmi says, an
// unresolvable kernel page fault through the fatal-trap report, and a system call that
// returns with the interrupt level raised.
#include "chassis/crv_re.h"
#include "i386/base/md_var.h"
#include "i386/bios/vm86.h"
#include "i386/trap/trap.h"
#include "kern/spl.h"
#include "kern/syscall/sysent.h"
#include "ktest.h"
#include "user_run.h"


namespace rk {

namespace {

int raise_level(proc*, void*) {
    (void)splhigh();
    return 0;
}

}  // namespace

KSCENARIO(trap_watchdog_nmi, STARTUP_CONFIG_HOOKS) {
    // The force board's NMI register reads back with the watchdog bit set (an unclaimed port).
    crv_re_type = 3;
    panic_on_nmi = 0;
    trapframe f = {};
    f.tf_trapno = T_NMI;
    f.tf_cs = 0x08;
    f.tf_eflags = PSL_I | PSL_RESERVED1;
    ktest::expect_panic("Hardware watchdog timeout NMI");
    trap(&f);
}

KSCENARIO(trap_kernel_fault, STARTUP_CONFIG_HOOKS) {
    ktest::expect_panic("page fault");
    (void)*reinterpret_cast<volatile uint32_t*>(0xfe800000);
}

KSCENARIO(syscall_cpl_leak, STARTUP_ROOT_FDTAB) {
    sysent[210] = {2, raise_level};  // the program's first call is its console output
    const ktest::user_image img = {"syscall_test"};
    const char* argv[] = {"syscall_test"};
    intrmask_t s = splhigh();
    intrmask_t high = getcpl();
    splx(s);
    static char expected[80];
    snprintf(expected, sizeof expected, "Syscall 210 entered at cpl 0, exited at cpl %x\n", high);
    ktest::expect_panic(expected);
    (void)ktest::user_run(img, argv, 1);
}

}  // namespace rk
