// Page zeroing in the idle loop: keeps about four fifths of the free pages zeroed, with
// hysteresis down to two thirds. Queues change at splvm; the zeroing runs with interrupts on.
#include "i386/base/cpufunc.h"
#include "i386/pmap/pmap.h"
#include "kern/spl.h"
#include "vm/page/vm_page.h"

namespace rk {

static int zero_rover;       // colour to take the next page from
static bool zero_hysteresis;  // reached the high mark: wait for the low one
constexpr int ZERO_ROVER_STEP = 5;
u_int vm_page_prezeroed;      // pages zeroed by the idle loop

int vm_page_zero_idle() {
    u_int free = cnt.v_free_count;
    u_int low = free * 2 / 3, high = free * 4 / 5;
    auto zeroed = static_cast<u_int>(vm_page_zero_count);
    if (zero_hysteresis && zeroed >= low) return 0;
    if (zeroed >= high) return 0;

    intrmask_t s = splvm();
    enable_intr();
    zero_hysteresis = false;
    vm_page* m = _vm_page_list_find(PQ_FREE, zero_rover);
    if (m != nullptr && !(m->flags & PG_ZERO)) {
        int q = m->queue;
        vm_page_queues[q].pl.remove(m);
        vm_page_queues[q].lcnt--;
        m->queue = PQ_NONE;
        splx(s);
        pmap_zero_page(m->phys_addr);
        (void)splvm();
        m->flags |= PG_ZERO;
        m->queue = static_cast<uint16_t>(PQ_FREE + m->pc);
        vm_page_queues[m->queue].pl.insert_tail(m);
        vm_page_queues[m->queue].lcnt++;
        vm_page_zero_count++;
        vm_page_prezeroed++;
        if (static_cast<u_int>(vm_page_zero_count) >= high) zero_hysteresis = true;
    }
    zero_rover = (zero_rover + ZERO_ROVER_STEP) & PQ_L2_MASK;
    splx(s);
    disable_intr();
    return 1;
}

}  // namespace rk
