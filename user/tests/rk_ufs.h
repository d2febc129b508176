// The UFS mount arguments the user tests pass to mount(2), and a mount of a disk by them.
#pragma once

#include "utest.h"

struct ufs_args {
    const char* fspec;
    char export_args[108];
};
static_assert(sizeof(ufs_args) == 112);

inline int mount_ufs(const char* dir, const char* dev) {
    ufs_args a{};
    a.fspec = dev;
    return syscall(SYS_mount, "ufs", dir, 0, &a);
}
