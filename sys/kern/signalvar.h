// Posting signals to processes.
#pragma once

#include "kern/types.h"

#ifdef RK_HOST
#include <csignal>
#undef SIGFPE
#undef SIGKILL
#undef SIGSYS
#undef SIGXCPU
#endif

namespace rk {

struct proc;

constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGSYS = 12;
constexpr int SIGXCPU = 24;

// Posts sig to p; it is acted on at p's next return to user mode.
void psignal(proc* p, int sig);
// Sends sig with a trap code to p, which caused it in user mode.
void trapsignal(proc* p, int sig, u_long code);
// Kills p with SIGKILL, logging why.
void killproc(proc* p, const char* why);

}  // namespace rk
