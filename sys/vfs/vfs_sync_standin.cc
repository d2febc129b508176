// Stand-in for the sync system call and unmounting at shutdown: waiting for the mount and
// unmount calls. No file system is mounted yet, so there is nothing to sync or unmount; the
// busy-buffer count is the buffer cache's own (vfs_bio_daemon.cc).
#include "vfs/vfs_sync.h"

namespace rk {

int sync_calls_standin;
int unmountall_calls_standin;

int sync(proc* , sync_args*) {
    sync_calls_standin++;
    return 0;
}

void vfs_unmountall() { unmountall_calls_standin++; }

}  // namespace rk
