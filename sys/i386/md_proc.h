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
[[noreturn]] void cpu_exit(proc* p);
void cpu_wait(proc* p);
void cpu_switch(proc* p);

// u-area pages (pmap_uarea.cc).
void pmap_new_proc(proc* p);
void pmap_dispose_proc(proc* p);
void pmap_swapout_proc(proc* p);
void pmap_swapin_proc(proc* p);

user* proc0_uarea();

}  // namespace rk
