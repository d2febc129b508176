// The page-out and uncache daemons as the rest of the VM system wakes and calls them.
#pragma once

#include "vm/object/vm_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm.h"

namespace rk {

struct proc;
extern proc* vmuncacheproc;  // the uncache daemon
extern proc* vmproc;         // the VM daemon
extern int vm_swap_enabled, vm_swap_idle_enabled, swap_idle_threshold1, swap_idle_threshold2;
extern int vm_pageout_algorithm;
extern int defer_swap_pageouts, disable_swap_pageouts;
// Swap-out requests to the VM daemon.
constexpr int VM_SWAP_NORMAL = 1, VM_SWAP_IDLE = 2;
extern int vm_pageout_req_swapout;
extern int vm_daemon_needed;
extern int vm_uncache_needed, vm_uncache_interval;
extern u_int vm_uncache_freepg;  // pages the uncache daemon freed

// Sets the free-page reserves and targets of cnt from the page count (at the daemon's start).
void vm_pageout_thresholds();
// Sets the reserves for `pages` pages; 0 (nothing set) when that is fewer than the machine has.
int vm_pageout_free_page_calc(vm_size_t pages);
// One shortage pass of the page-out daemon; from the second pass in a row on (pass > 0)
// dirty pages are written without limit.
void vm_pageout_scan(int pass);
// Writes a dirty inactive page with its clusterable neighbours, as the page-out daemon does
// (giving up what keeps failing); the pages written.
int vm_pageout_clean(vm_page* m);
void vm_pageout_page_free(vm_page* m);
// The process killed when swap is gone and memory at its minimum; null when none may be.
proc* vm_pageout_oom_victim();
extern int vm_oom_pages_weighed;  // pages of mapped files the last choice looked at
void vm_req_vmdaemon();
void vm_pageout_map_deactivate_pages(vm_map* map, vm_pindex_t desired);
// Whether the VM daemon may swap the process out for the request.
bool swapout_candidate(const proc* p, int action);
// The swapped-out process the swapper brings in first, or null.
proc* swapin_choice();
void faultin(proc* p);
// Ticks the uncache daemon sleeps for an interval setting (runs per second, kept in 1..hz).
int vm_uncache_ticks(int interval);

}  // namespace rk
