// User test programs run by /sbin/init as process 1 (the tests named by "init.tests" in the
// kernel environment, see user/sbin/init.cc): the test calls stay installed for the whole
// run, and init's exit call ends QEMU with the verdict.
#include "kern/proc.h"
#include "kern/sysent.h"
#include "ktest.h"

namespace rk {

namespace {

enum : int { KT_PRINT = 210, KT_EXIT = 215 };

int init_print(proc*, void* uap) {
    auto* a = static_cast<uint32_t*>(uap);
    char buf[129];
    for (uint32_t off = 0; off < a[1];) {
        uint32_t n = min<uint32_t>(a[1] - off, sizeof buf - 1);
        if (copyin(reinterpret_cast<const void*>(a[0] + off), buf, n) != 0) return EFAULT;
        buf[n] = '\0';
        printf("%s", buf);
        off += n;
    }
    return 0;
}

int init_exit(proc*, void* uap) { ktest::qemu_exit(*static_cast<int*>(uap)); }

}  // namespace

KSCENARIO(init_tests, STARTUP_CONFIG_HOOKS) {
    sysent[KT_PRINT] = {2, init_print};
    sysent[KT_EXIT] = {1, init_exit};
    ktest::hand_over_to_init = true;
    KCHECK(true, "the test calls are in place for /sbin/init");
}

}  // namespace rk
