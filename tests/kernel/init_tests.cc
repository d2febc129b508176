// User test programs run by /sbin/init as process 1 (the tests named by "init.tests" in the
// kernel environment, see user/sbin/init.cc): the test calls stay installed for the whole
// run, and init's exit call ends QEMU with the verdict.
#include "kern/proc.h"
#include "kern/sysent.h"
#include "ktest.h"
#include "user_run.h"

namespace rk {

namespace {

enum : int { KT_PRINT = 210, KT_EXIT = 215 };


int init_exit(proc*, void* uap) { ktest::qemu_exit(*static_cast<int*>(uap)); }

}  // namespace

KSCENARIO(init_tests, STARTUP_CONFIG_HOOKS) {
    sysent[KT_PRINT] = {2, ktest::kt_print};
    sysent[KT_EXIT] = {1, init_exit};
    ktest::hand_over_to_init = true;
    KCHECK(true, "the test calls are in place for /sbin/init");
}

}  // namespace rk
