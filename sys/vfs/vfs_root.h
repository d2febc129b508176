// The root file system's device and the mount of the root from a disk.
#pragma once

#include "kern/conf.h"

namespace rk {

// The device the root is being mounted from (a "ufs" root mount reads it); NODEV otherwise.
extern specinfo* rootdev;

}  // namespace rk
