// Host stand-in for the callout wheel until it is linked in: weak, so the real definitions
// win. A callout is only marked scheduled; tests run the function themselves.
#include "kern/callout.h"
#include "kern/kernel.h"

namespace rk {

__attribute__((weak)) vm_offset_t callout_tables_layout(vm_offset_t base) { return base; }
__attribute__((weak)) void callout_tables_setup() {}

__attribute__((weak)) void callout_init(callout* c) { *c = callout{}; }

__attribute__((weak)) void callout_reset(callout* c, int to_ticks, timeout_t func, void* arg) {
    c->c_arg = arg;
    c->c_func = func;
    c->c_time = ticks + (to_ticks <= 0 ? 1 : to_ticks);
    c->c_flags |= CALLOUT_ACTIVE | CALLOUT_PENDING;
}

__attribute__((weak)) void callout_stop(callout* c) {
    c->c_flags &= ~(CALLOUT_ACTIVE | CALLOUT_PENDING);
    c->c_func = nullptr;
}

}  // namespace rk
