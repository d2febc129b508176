// Clock globals. The clock interrupt comes with the clock Parts.
#include "kern/kernel.h"

namespace rk {

int hz = 100;
volatile int ticks;

}  // namespace rk
