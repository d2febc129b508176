// The message buffer: a ring of kernel messages kept across warm reboots.
#pragma once

#include "kern/types.h"

namespace rk {

void msgbufinit(void* ptr, size_t size);

}  // namespace rk
