// Stand-in: waits for exit1 of the process model. The one place where a user process ends
// until then: its wait status goes to the hook a kernel scenario installed, which does not
// return (it resumes the scenario); without a hook the end is a panic.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

// W_EXITCODE: exit value in bits 8-15, the terminating signal in bits 0-6.
constexpr int w_exitcode(int ret, int sig) { return (ret & 0xff) << 8 | sig; }

extern void (*exit_standin_hook)(proc* p, int wstatus);
[[noreturn]] void exit_standin(proc* p, int wstatus);

}  // namespace rk
