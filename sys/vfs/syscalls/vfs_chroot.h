// The chroot system call, which jail uses to confine a prison to its directory.
#pragma once

#include "kern/syscall/sysargs.h"
#include "kern/types.h"
#include "vfs/lookup/namei.h"

namespace rk {

struct proc;

}  // namespace rk
