// The debugger's calls from user mode: /sbin/init runs the tracing test program (named by
// "init.tests"), which forks the children it traces; init's exit call ends QEMU with the
// verdict.
#include "kern/sysent.h"
#include "ktest.h"
#include "user_run.h"

namespace rk {

namespace {

enum : int { KT_EXIT = 215 };

[[noreturn]] int ptrace_user_exit(proc*, void* uap) { ktest::qemu_exit(*static_cast<int*>(uap)); }

}  // namespace

KSCENARIO(ptrace_user, STARTUP_CONFIG_HOOKS) {
    sysent[ktest::KT_PRINT] = {2, ktest::kt_print};
    sysent[KT_EXIT] = {1, ptrace_user_exit};
    ktest::hand_over_to_init = true;
    KCHECK(true, "the test calls are in place for /sbin/init");
}

}  // namespace rk
