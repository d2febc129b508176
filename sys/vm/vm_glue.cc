// The VM side of fork, exit and reaping, and process 0's memory limits.
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"
#include "machine/md_proc.h"
#include "machine/user.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/map/vm_vmspace.h"
#include "vm/page/vm_page.h"

namespace rk {

// Process 0's memory limits, which every process inherits.
static void vm_init_limits(void* arg) {
    auto* p = static_cast<proc*>(arg);
    rlimit* rl = p->p_limit->pl_rlimit;
    rl[RLIMIT_STACK] = {0x800000, 0x4000000};
    rl[RLIMIT_DATA] = {0x8000000, 0x40000000};
    int64_t pages = cnt.v_free_count > 512 ? cnt.v_free_count : 512;
    rl[RLIMIT_RSS] = {pages * PAGE_SIZE, RLIM_INFINITY};
}
SYSINIT(vm_limits, STARTUP_VM_LIMITS, STARTUP_ORDER_FIRST, vm_init_limits, &proc0);

// The u-area's statistics: the usage since fork is zeroed, the rest copied.
static void fork_uarea(proc* p1, proc* p2) {
    pmap_new_proc(p2);
    user* up = p2->p_addr;
    p2->p_stats = &up->u_stats;
    up->u_stats = {};
    if (p2->p_procsig != nullptr && p2->p_procsig->ps_sigacts == nullptr) {
        if (p2->p_procsig->ps_refcnt != 1) printf("PID:%d NULL sigacts with refcnt not 1!\n", p2->p_pid);
        p2->p_procsig->ps_sigacts = &up->u_sigacts;
        if (p1->p_procsig != nullptr && p1->p_procsig->ps_sigacts != nullptr)
            up->u_sigacts = *p1->p_procsig->ps_sigacts;
    }
}

int vm_fork_wait() {
    // Until the page-out daemon runs nothing frees pages: a small machine would wait for ever
    // while start-up creates the daemon itself.
    while (vm_page_count_severe() && pageproc != nullptr)
        if (int error = vm_wait_intr(); error != 0) return error;
    return 0;
}

void vm_fork(proc* p1, proc* p2, uint32_t flags) {
    if (!(flags & FORK_NEWPROC)) {
        if (!(flags & FORK_SHAREMEM) && p1->p_vmspace->vm_refcnt > 1) vmspace_unshare(&p1->p_vmspace, true);
        cpu_fork(p1, p2, flags);
        return;
    }
    if (flags & FORK_SHAREMEM) {
        p2->p_vmspace = p1->p_vmspace;
        p1->p_vmspace->vm_refcnt++;
    }
    while (vm_page_count_severe() && pageproc != nullptr) vm_wait();
    if (!(flags & FORK_SHAREMEM)) {
        p2->p_vmspace = vmspace_fork(p1->p_vmspace);
        pmap_pinit2(&p2->p_vmspace->vm_pmap);
    }
    fork_uarea(p1, p2);
    cpu_fork(p1, p2, flags);
}

// At exit: the user mappings go when no other process shares the address space; the
// record itself is freed at reaping.
void vm_exit_unmap(proc* p) {
    vmspace* vm = p->p_vmspace;
    if (vm == nullptr || vm->vm_refcnt != 1) return;
    pmap_remove_pages(&vm->vm_pmap, 0, VM_MAXUSER_ADDRESS);
    vm_map_lock(&vm->vm_map);
    (void)vm_map_delete(&vm->vm_map, 0, VM_MAXUSER_ADDRESS);
    vm_map_unlock(&vm->vm_map);
}

// At reaping: the u-area and the process's address-space reference.
void vm_waitproc(proc* p) {
    pmap_dispose_proc(p);
    if (p->p_vmspace != nullptr) vmspace_free(p->p_vmspace);
    p->p_vmspace = nullptr;
}

}  // namespace rk
