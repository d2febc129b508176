// Signals (stand-in: no process can receive a signal yet).
#include "kern/sigio.h"

namespace rk {

void pgsigio(sigio*, int, int) {}

}  // namespace rk
