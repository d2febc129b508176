// Signals as the trap handler and the system calls post them.
#pragma once

#include "kern/sigio.h"
#include "kern/types.h"

#ifdef RK_HOST
#undef SIGILL
#undef SIGFPE
#undef SIGSEGV
#undef SIGSYS
#endif

namespace rk {

struct proc;

constexpr int SIGILL = 4;
constexpr int SIGFPE = 8;
constexpr int SIGSEGV = 11;
constexpr int SIGSYS = 12;

// A signal the process caused itself (a trap): delivered at once when caught and not blocked.
void trapsignal(proc* p, int sig, u_long code);
void psignal(proc* p, int sig);
// The next deliverable signal (0: none) and its delivery, on the way back to user mode.
int issignal(proc* p);
void postsig(int sig);

}  // namespace rk
