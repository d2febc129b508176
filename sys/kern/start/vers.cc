// The kernel's banner text.
#include "kern/kernel.h"

namespace rk {

char version[] = "Router kernel 1.0 (i386)\n";

}  // namespace rk
