// Stand-in until the network daemon lands: the globals that decide whether a network
// interrupt is deferred to it. Weak, so the daemon's own definitions take their place.
#include "kern/types.h"

namespace rk {

__attribute__((weak)) volatile uint32_t netdaemon_isr;
__attribute__((weak)) volatile uint32_t netratelimit;
__attribute__((weak)) int netdaemon_prio = 18;
__attribute__((weak)) void netdaemon_wakeup() {}

}  // namespace rk
