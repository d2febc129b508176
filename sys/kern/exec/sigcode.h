// The signal trampoline that exec copies below the process-strings record.
#pragma once

#include "kern/types.h"

namespace rk {

extern const char sigcode[];
extern const uint32_t sigcode_size;  // 80 bytes

}  // namespace rk
