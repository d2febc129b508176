// The mount of the root file system from a disk: the root names ("type:device")
// tried in order, and the operator's prompt when none mounts.
#pragma once

#include "kern/conf/conf.h"

namespace rk {

struct mount;

// Offered by the machine-dependent code and the memory disk, tried in order; either may be null.
extern const char* rootdevnames[2];

// The device the root is being mounted from (a "ufs" root mount reads it); NODEV otherwise.
extern specinfo* rootdev;

// The disk minor number of the text after a device name ("0c", "0s1a", "1"), or -1.
int getdiskminordev(const char* s);
// Sets rootdev from a device path: 0, 1 for a malformed name, 2 for an unknown device.
int setrootbyname(const char* path);
// Mounts spec as the root: 0, or the error (the mount is gone again).
[[nodiscard]] int vfs_mountroot_try(const char* spec);
// Asks on the console until a typed root name mounts (0) or the line is empty (1).
int vfs_mountroot_ask();
// Reads one edited line from the console into buf (size bytes with the terminating 0).
void cons_gets(char* buf, int size);

}  // namespace rk
