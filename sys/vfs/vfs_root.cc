// The root file system's device.
#include "vfs/vfs_root.h"

namespace rk {

specinfo* rootdev = NODEV;

}  // namespace rk
