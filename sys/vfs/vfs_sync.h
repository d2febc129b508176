// What the shutdown sync asks of the buffer cache and the mount list.
#pragma once

#include "kern/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;

// System call 36: schedules the write of every dirty buffer of every mount.
// Busy buffers of the buffer cache: not invalid and locked, or a delayed write. With
// drop_orphans a busy buffer of no device takes its vnode's mount off the mount list and is
// not counted.
int count_busy_buffers(bool drop_orphans);
void vfs_unmountall();

// A test's busy count in place of the cache's.
extern int (*busy_buffers_hook)(bool drop_orphans);
// Until the unmount call exists (vfs_unmount_standin.cc): its call count.
extern int unmountall_calls_standin;

}  // namespace rk
