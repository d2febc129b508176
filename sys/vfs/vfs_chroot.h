// The chroot system call, which jail uses to confine a prison to its directory.
#pragma once

#include "kern/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;

constexpr size_t MAXPATHLEN = 1024;

}  // namespace rk
