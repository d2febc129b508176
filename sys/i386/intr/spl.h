// Interrupt priority levels, the machine's part: the three words, the class masks and the
// masks doreti runs software interrupts with. The interface everyone calls is kern/spl.h.
#pragma once

#include "kern/spl.h"
#include "kern/types.h"

namespace rk {

extern "C" {
extern volatile intrmask_t cpl;
extern volatile intrmask_t ipending;
extern volatile intrmask_t idelayed;
extern volatile uint32_t netisr;
extern intrmask_t imasks[NHWI + NSWI];
}

extern intrmask_t tty_imask, bio_imask, net_imask, cam_imask, soft_imask, softnet_imask,
    softtty_imask, stat_imask;

}  // namespace rk
