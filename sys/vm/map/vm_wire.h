// Wiring a user range while the kernel copies into it, so that the copies cannot fault.
#pragma once

#include "kern/types.h"

namespace rk {

// 0 when the range is wired; EINVAL for a range outside user space, EAGAIN past the wiring
// limit, EFAULT when part of it is not mapped. Only a wired range is given to vsunlock.
[[nodiscard]] int vslock(void* addr, size_t len);
void vsunlock(void* addr, size_t len);

}  // namespace rk
