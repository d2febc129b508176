// Stand-in for sync, the busy-buffer count and unmounting: waiting for the buffer cache and
// file-system issues. No buffer cache and no mounts yet, so nothing is ever busy. A host test
// may name a busy count to drive the sync passes.
#include "vfs/vfs_sync.h"

namespace rk {

int (*busy_buffers_standin)(bool drop_orphans);
int sync_calls_standin;
int unmountall_calls_standin;

int sync(proc* , sync_args*) {
    sync_calls_standin++;
    return 0;
}

int count_busy_buffers(bool drop_orphans) {
    return busy_buffers_standin != nullptr ? busy_buffers_standin(drop_orphans) : 0;
}

void vfs_unmountall() { unmountall_calls_standin++; }

}  // namespace rk
