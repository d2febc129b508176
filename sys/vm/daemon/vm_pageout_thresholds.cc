// The memory thresholds of the VM statistics, set once from the page count at the page-out
// daemon's start: what normal allocations leave to the kernel, and where waiting begins.
#include "kern/kernel.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/page/vm_page.h"

namespace rk {

int vm_pageout_free_page_calc(vm_size_t pages) {
    if (pages < cnt.v_page_count) return 0;
    constexpr vm_size_t kSmall = 1024;
    u_int base = pages <= kSmall ? 4 : 4 + static_cast<u_int>((pages - kSmall) / 200);
    cnt.v_pageout_free_min = cnt.v_interrupt_free_min + 32;
    cnt.v_free_reserved = cnt.v_interrupt_free_min + static_cast<u_int>(vm_pageout_page_count) +
                          static_cast<u_int>(pages / 768) + 64;
    cnt.v_free_min = base + cnt.v_free_reserved;
    cnt.v_free_severe = base / 2 + cnt.v_free_reserved;
    return 1;
}

void vm_pageout_thresholds() {
    cnt.v_interrupt_free_min = 2;
    if (cnt.v_page_count < 2000) vm_pageout_page_count = 8;
    (void)vm_pageout_free_page_calc(cnt.v_page_count);
    u_int free = cnt.v_free_count;
    cnt.v_free_target = cnt.v_free_reserved + cnt.v_free_min * (free > 6144 ? 4 : 2);
    if (free > 2048) {
        cnt.v_cache_min = cnt.v_free_target;
        cnt.v_cache_max = 2 * cnt.v_cache_min;
        cnt.v_inactive_target = 3 * cnt.v_free_target / 2;
    } else {
        cnt.v_cache_min = cnt.v_cache_max = 0;
        cnt.v_inactive_target = free / 4;
    }
    if (cnt.v_inactive_target > free / 3) cnt.v_inactive_target = free / 3;
}

}  // namespace rk
