// Stand-in for the memory device's start-up: waits for the memory devices, whose start-up
// record runs the range driver's init (and whose ioctl entry calls mem_range_ioctl).
#include "i386/mem_range.h"
#include "kern/kernel.h"

namespace rk {

static void mem_range_standin_init(void*) {
    if (mem_range_sc.mr_op != nullptr) mem_range_sc.mr_op->init(&mem_range_sc);
}
// Where the memory device's own record runs: the driver stage, by its major number (2).
SYSINIT(mem_range_standin, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + 2, mem_range_standin_init, nullptr);

}  // namespace rk
