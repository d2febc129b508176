// The live and zombie process lists (kern_proclist_standin.cc until fork and exit land).
#pragma once

#include "kern/proc.h"

namespace rk {

using proclist = List<proc, &proc::p_list>;
extern proclist allproc;   // live processes
extern proclist zombproc;  // exited, not yet reaped

}  // namespace rk
