// Posting signals to processes.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

constexpr int SIGFPE = 8;

// Posts sig to p; it is acted on at p's next return to user mode.
void psignal(proc* p, int sig);
// Sends sig with a trap code to p, which caused it in user mode.
void trapsignal(proc* p, int sig, u_long code);

}  // namespace rk
