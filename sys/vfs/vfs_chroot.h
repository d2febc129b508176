// The chroot system call, which jail uses to confine a prison to its directory.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

constexpr size_t MAXPATHLEN = 1024;

struct chroot_args {
    const char* path;  // user pointer
};
int chroot(proc* p, void* uap);

}  // namespace rk
