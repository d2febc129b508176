// Physical pages. Until the page queues exist the kernel keeps a plain free list of page frames.
#pragma once

#include "kern/types.h"

namespace rk {

// VM statistics (`cnt`). The first five counters are shared with the rest of the kernel.
struct vm_stats {
    u_int v_swtch;    // context switches
    u_int v_trap;     // traps
    u_int v_syscall;  // system calls
    u_int v_intr;     // device interrupts
    u_int v_soft;     // software interrupts
    u_int v_page_size;
    u_int v_page_count;
    u_int v_free_count;
    u_int v_wire_count;
};
extern vm_stats cnt;

extern u_int physmem;       // usable pages found by the memory test
extern u_int Maxmem;        // highest physical page in use + 1
extern vm_paddr_t phys_avail[10];
extern vm_paddr_t avail_start, avail_end;

// Page frames for kernel memory: physical address, or 0 when none is left.
vm_paddr_t vm_page_alloc_phys();
void vm_page_free_phys(vm_paddr_t pa);
void vm_page_startup();  // puts every page of phys_avail on the free list

}  // namespace rk
