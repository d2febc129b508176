// Stand-in for the page-out, uncache and swapper daemons: waiting for the page-out issue.
// No daemon runs yet, so waking one does nothing; a cluster handed to vm_pageout_flush goes
// to its object's pager, which keeps pages it cannot write (no swap, no files yet).
#include "vm/vm_pageout.h"
#include "kern/kernel.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vm_pmap.h"

namespace rk {

proc* pageproc;
proc* vmuncacheproc;
int vm_pageout_page_count = 8;

// The daemon's start sets the reserves even before it runs: without them user faults would
// take the pages the kernel needs to go on.
static void vm_pageout_start(void*) { vm_pageout_thresholds(); }
SYSINIT(pagedaemon, STARTUP_PAGEDAEMON, STARTUP_ORDER_FIRST, vm_pageout_start, nullptr);

void pagedaemon_wakeup() {}
void vmuncachedaemon_wakeup() {}

constexpr int kMaxFlush = 32;

int vm_pageout_flush(vm_page** mc, int count, int flags) {
    int rtvals[kMaxFlush];
    if (count > kMaxFlush) count = kMaxFlush;
    vm_object* object = mc[0]->object;
    for (int i = 0; i < count; i++) {
        vm_page_io_start(mc[i]);
        pmap_page_protect(mc[i], VM_PROT_READ);
    }
    vm_object_pip_add(object, count);
    vm_pager_put_pages(object, mc, count, flags | (object == kernel_object ? VM_PAGER_PUT_SYNC : 0), rtvals);
    int written = 0;
    for (int i = 0; i < count; i++) {
        vm_page* m = mc[i];
        switch (rtvals[i]) {
        case VM_PAGER_OK:
        case VM_PAGER_PEND: written++; break;
        case VM_PAGER_BAD:
            pmap_clear_modify(m);
            m->dirty = 0;
            break;
        case VM_PAGER_FAIL:
        case VM_PAGER_ERROR: vm_page_activate(m); break;
        default: break;
        }
        if (rtvals[i] == VM_PAGER_PEND) continue;
        vm_object_pip_wakeup(object);
        vm_page_io_finish(m);
        pmap_page_protect(m, VM_PROT_READ);
    }
    return written;
}

}  // namespace rk
