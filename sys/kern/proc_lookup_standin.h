// Stand-in until the process tables land (helper procs): lookups by pid and group id, a walk
// over the live processes, and the user-priority recomputation, over a registry that tests
// fill with proc_standin_add.
#pragma once

#include "kern/proc.h"

namespace rk {

proc* pfind(pid_t pid);
pgrp* pgfind(pid_t id);
void resetpriority(proc* p);

// Calls fn(q, arg) for every live process q.
void proc_walk(void (*fn)(proc* q, void* arg), void* arg);

void proc_standin_add(proc* p);
void proc_standin_remove(proc* p);

}  // namespace rk
