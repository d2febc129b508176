// The POSIX.1b option table (sysctl p1003_1b, leaves 1 to 25) and the answers of the calls
// whose facilities are absent.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

constexpr int P31B_FACILITIES = 25;
constexpr int CTL_P1003_1B_PAGESIZE = 20;
extern int facility[P31B_FACILITIES];

// Sets option num (1 to 25); other numbers are ignored.
void p31b_setcfg(int num, int value);
int sched_attach();
// The target of a scheduling call: the caller for pid 0, else the process with that id
// (ESRCH); only a caller with effective user id 0 may name one (EPERM).
[[nodiscard]] int p31b_proc(proc* p, pid_t pid, proc** pp);

// Logs that p tried to use the absent call `name`; ENOSYS.
int syscall_not_present(proc* p, const char* name);

int crvnsys(proc* p, void* uap);
int sched_setparam(proc* p, void* uap);
int sched_getparam(proc* p, void* uap);
int sched_setscheduler(proc* p, void* uap);
int sched_getscheduler(proc* p, void* uap);
int sched_yield(proc* p, void* uap);
int sched_get_priority_max(proc* p, void* uap);
int sched_get_priority_min(proc* p, void* uap);
int sched_rr_get_interval(proc* p, void* uap);

}  // namespace rk
