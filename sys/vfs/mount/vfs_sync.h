// What the shutdown sync asks of the buffer cache and the mount list.
#pragma once

#include "kern/syscall/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;

// System call 36: schedules the write of every dirty buffer of every mount.
// Busy buffers of the buffer cache: not invalid and locked, or a delayed write. With
// drop_orphans a busy buffer of no device takes its vnode's mount off the mount list and is
// not counted.
int count_busy_buffers(bool drop_orphans);
// Unmounts every file system, newest first, forcibly; failures are reported on the console.
void vfs_unmountall();

// A test's busy count in place of the cache's.
extern int (*busy_buffers_hook)(bool drop_orphans);
// Times vfs_unmountall ran, for the shutdown's tests.
extern int vfs_unmountall_runs;
// The unmount work of the unmount call and of shutdown: the mount is gone when it returns 0.
[[nodiscard]] int dounmount(struct mount* mp, int flags, proc* p);

}  // namespace rk
