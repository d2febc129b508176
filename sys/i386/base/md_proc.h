// The machine side of processes that machine-independent code calls: fork, exit and reaping,
// the u-area pages, and process 0's u-area.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;
struct user;

void cpu_fork(proc* p1, proc* p2, uint32_t flags);
// The new process starts in func(arg) instead of returning to user mode.
void cpu_set_fork_handler(proc* p, void (*func)(void*), void* arg);
// A process whose u-area was lost: it next runs func(arg) on a fresh kernel stack.
void cpu_restart_in(proc* p, void (*func)(void*), void* arg);
[[noreturn]] void cpu_exit(proc* p);
void cpu_wait(proc* p);
void cpu_switch(proc* p);

// u-area pages (pmap_uarea.cc).
void pmap_new_proc(proc* p);
void pmap_dispose_proc(proc* p);
void pmap_swapout_proc(proc* p);
// False when a page of the u-area could not be read back from swap (it comes zeroed).
bool pmap_swapin_proc(proc* p);

user* proc0_uarea();

// Small address helpers (vm_machdep.cc).
vm_paddr_t kvtop(vm_offset_t va);  // panics on an unmapped address
int grow_stack(proc* p, vm_offset_t sp);  // 1 when the stack now reaches sp
int is_physical_memory(vm_paddr_t addr);  // 0 in the ISA hole
// Touches one user byte so that its page is present (written back as read when prot asks
// for writing); the fetch or store result, -1 on a bad address.
int vm_fault_quick(void* uaddr, int prot);

}  // namespace rk
