// Signal handlers in user mode: a handler on its frame and back through sigreturn, masks,
// the alternate stack, a fault's extended arguments; a frame corrupted by its handler or with
// no room ends the program with a clean signal, never a kernel fault.
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "ktest.h"
#include "user_run.h"


namespace rk {

namespace {

const ktest::user_image signal_test = {"signal_test"};

int run_signal_test(const char* how) {
    char pid[12];
    snprintf(pid, sizeof pid, "%d", ktest::USER_RUN_PID);
    const char* argv[] = {"signal_test", how, pid};
    return ktest::user_run(signal_test, argv, 3).wstatus;
}

}  // namespace

KSCENARIO(user_signals, STARTUP_ROOT_FDTAB) {
    ktest::TestCalls calls;
    KCHECK_EQ(run_signal_test("handlers"), w_exitcode(0, 0), "handlers, masks and the alternate stack");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK_EQ(ktest::console_count("sigreturn: cs = 0x"), 0, "no context refused so far");
    KCHECK_EQ(run_signal_test("badcs"), w_exitcode(0, SIGBUS), "a kernel code selector in the context: SIGBUS");
    KCHECK_EQ(ktest::console_count("sigreturn: cs = 0x8"), 1, "with the refusal on the console");
    KCHECK_EQ(run_signal_test("badeip"), w_exitcode(0, SIGSEGV), "a handler that wrecks its eip: SIGSEGV");
    KCHECK_EQ(run_signal_test("badstack"), w_exitcode(0, SIGILL), "no room for the frame: SIGILL");
}

}  // namespace rk
