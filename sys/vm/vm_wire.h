// Wiring a user range while the kernel copies into it, so that the copies cannot fault.
#pragma once

#include "kern/types.h"

namespace rk {

void vslock(void* addr, size_t len);
void vsunlock(void* addr, size_t len);

}  // namespace rk
