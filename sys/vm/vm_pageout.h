// The page-out and uncache daemons as the rest of the VM system wakes and calls them.
#pragma once

#include "vm/vm.h"

namespace rk {

struct proc;
extern proc* pageproc;       // the page-out daemon
extern proc* vmuncacheproc;  // the uncache daemon
extern int vm_pageout_page_count;  // pages written in one cluster

void pagedaemon_wakeup();
void vmuncachedaemon_wakeup();
// Sets the free-page reserves and targets of cnt from the page count (at the daemon's start).
void vm_pageout_thresholds();
// Sets the reserves for `pages` pages; 0 (nothing set) when that is fewer than the machine has.
int vm_pageout_free_page_calc(vm_size_t pages);
// Writes a run of busy pages through their object's pager; returns the pages written.
int vm_pageout_flush(vm_page** mc, int count, int flags);

}  // namespace rk
