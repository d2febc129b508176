// Stand-in for unmounting at shutdown: waits for the unmount call (dounmount) and a root that
// can be unmounted. The only mounts are the root stand-in's and the device file system's,
// which hold nothing to write back, so shutdown leaves them mounted and counts the call.
#include "vfs/vfs_sync.h"

namespace rk {

int unmountall_calls_standin;

void vfs_unmountall() { unmountall_calls_standin++; }

}  // namespace rk
