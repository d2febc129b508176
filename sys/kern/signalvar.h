// Posting signals to processes, and their delivery on the way back to user mode.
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

// Posts sig to p; it is acted on at p's next return to user mode.
void psignal(proc* p, int sig);
// Sends sig with a trap code to p, which caused it in user mode.
void trapsignal(proc* p, int sig, u_long code);
// The next deliverable signal of p (0: none), and acting on it for the running process.
int issignal(proc* p);
void postsig(int sig);

// Program execution: caught signals back to their defaults, no alternate stack.
void execsigs(proc* p);
// The user registers of a freshly executed program.
void setregs(proc* p, u_long entry, u_long stack, u_long ps_strings);

}  // namespace rk
