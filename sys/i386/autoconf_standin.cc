// Stand-in for device configuration until the device tree (nexus, ISA probing, root device)
// exists: only what configure does for interrupts, which lets them in for the first time,
// and the console's completion once the drivers have made their devices.
#include "i386/cpufunc.h"
#include "i386/icu.h"
#include "kern/kernel.h"
#include "tty/cons.h"

namespace rk {

static void configure(void*) {
    enable_intr();
    imen = imen & ~(1u << ICU_SLAVEID);  // the cascade
    icu_write_masks();
    spl0();
    safepri = cpl;
    cninit_finish();
}
SYSINIT(configure, STARTUP_CONFIGURE, STARTUP_ORDER_THIRD, configure, nullptr);

}  // namespace rk
