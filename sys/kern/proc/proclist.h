// The live and zombie process lists (kern_proc.cc).
#pragma once

#include "kern/proc/proc.h"

namespace rk {

using proclist = List<proc, &proc::p_list>;
extern proclist allproc;   // live processes
extern proclist zombproc;  // exited, not yet reaped

}  // namespace rk
