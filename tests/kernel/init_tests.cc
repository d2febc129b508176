// User test programs run by /sbin/init as process 1 (the tests named by "init.tests" in the
// kernel environment, see user/sbin/init.cc): the test calls stay installed for the whole
// run, and init's exit call ends QEMU with the verdict.
#include "i386/pmap/pmap.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/start/kern_environment.h"
#include "kern/syscall/sysent.h"
#include "ktest.h"
#include "machine/md_proc.h"
#include "user_run.h"
#include "vfs/vnode/vnode.h"
#include "vm/map/vm_map.h"
#include "vm/vm_kern.h"

namespace rk {

namespace {

enum : int { KT_PRINT = 210, KT_EXIT = 215 };


// The kernel pmap's resident count less the pageable (managed) pages it maps: 0 while every
// removal takes off only what it counted. Space freed with pages entered by hand (a pipe's
// direct-write window) drove it below 0, after which no removal cleared anything.
int32_t kernel_pmap_uncounted() {
    int32_t n = kernel_pmap->pm_stats.resident_count;
    for (vm_offset_t va = vm_map_min(kernel_map); va < kernel_vm_end && va >= vm_map_min(kernel_map);) {
        uint32_t pde = kernel_pmap->pm_pdir[va >> PDRSHIFT];
        if (!(pde & PG_V) || (pde & PG_PS)) {
            va = (va + NBPDR) & ~(NBPDR - 1);
            continue;
        }
        if (*pmap_pte_quick(kernel_pmap, va) & PG_MANAGED) n--;
        va += PAGE_SIZE;
    }
    return n;
}

int init_exit(proc*, void* uap) {
    int failed = *static_cast<int*>(uap);
    if (int32_t n = kernel_pmap_uncounted(); n != 0) {
        printf("FAIL init_tests: the kernel pmap's resident count is off its pageable pages by %d\n", n);
        failed++;
    }
    ktest::qemu_exit(failed);
}

}  // namespace

KSCENARIO(init_tests, STARTUP_CONFIG_HOOKS) {
    sysent[KT_PRINT] = {2, ktest::kt_print};
    sysent[KT_EXIT] = {1, init_exit};
    ktest::hand_over_to_init = true;
    KCHECK(true, "the test calls are in place for /sbin/init");
}

}  // namespace rk

namespace rk {

namespace {

// Test runs that do not hand over to /sbin/init keep process 1 waiting in the kernel (the root
// image may hold an init, which would run beside the scenarios), and so do runs without an init,
// instead of panicking "no init".
void init_waits(void*) {
    for (;;) tsleep(&initproc, PWAIT, "noinit", 0);
}

void test_init(void*) {
    if (getenv("test") != nullptr && !ktest::hand_over_to_init && initproc != nullptr) {
        cpu_set_fork_handler(initproc, init_waits, nullptr);
        return;
    }
    nameidata nd;
    NDINIT(&nd, LOOKUP, 0, UIO_SYSSPACE, "/sbin/init", curproc);
    if (namei(&nd) == 0) {
        vrele(nd.ni_vp);
        return;
    }
    if (getenv("test") != nullptr && initproc != nullptr) cpu_set_fork_handler(initproc, init_waits, nullptr);
}

}  // namespace

SYSINIT(ktest_init, STARTUP_INIT, STARTUP_ORDER_SECOND, test_init, nullptr);

}  // namespace rk
