// The swap pager: anonymous pages written to swap blocks on up to four devices interleaved in
// stripes, the per-object record of which page sits in which block, and the swap devices.
// Metadata and space accounting change at splvm (completion runs at interrupt level).
#pragma once

#include "kern/support/blist.h"
#include "vm/object/vm_pager.h"

namespace rk {

struct buf;
struct vnode;
struct proc;
struct specinfo;
struct vm_zone;

// One metadata block: the swap blocks of 32 consecutive page indexes of one object.
constexpr int SWAP_META_PAGES = 32;
constexpr vm_pindex_t SWAP_META_MASK = SWAP_META_PAGES - 1;
struct swblock {
    swblock* swb_hnext;
    vm_object* swb_object;
    vm_pindex_t swb_index;  // a multiple of 32
    int swb_count;          // slots in use
    daddr_t swb_pages[SWAP_META_PAGES];
};
static_assert(sizeof(swblock) == 144);

// swp_pager_meta_ctl flags.
constexpr int SWM_FREE = 0x02, SWM_POP = 0x04;

// The stripe: 32 pages, dealt to the device table entries in turn. No transfer crosses one.
constexpr daddr_t kDmmax = 32;
constexpr daddr_t kDmmaxMask = -kDmmax;
extern int dmmax;

// The device table.
constexpr int NSWAPDEV = 4;
constexpr int SW_INUSE = 0x01;
struct swdevt_entry {
    uint32_t sw_dev;      // user form
    int32_t sw_flags;
    int32_t sw_nblks;     // pages
    vnode* sw_vp;         // null: a free entry
    specinfo* sw_device;
};
extern swdevt_entry swdevt[NSWAPDEV];
extern int nswdev;
extern vnode* swapdev_vp;

// Space.
extern blist* swapblist;
extern int nswap;           // blocks the bitmap covers
extern int vm_swap_size;    // free blocks
extern int swap_pager_full;         // 2: an allocation failed (1: set by the page-out daemon)
extern int swap_pager_almost_full;  // free blocks below the low-water mark
constexpr int nswap_lowat = 128, nswap_hiwat = 512;

// Transfer budgets.
extern int nsw_rcount, nsw_wcount_sync, nsw_wcount_async, nsw_wcount_async_max, nsw_cluster_max;
extern int swap_async_max;  // vm.swap_async_max

extern const pagerops swappagerops;
extern vm_zone* swap_zone;

// Budgets, the metadata zone and hash: at the page-out daemon's start.
void swap_pager_swap_init();
void swap_pager_freespace(vm_object* object, vm_pindex_t start, vm_size_t size);
// Swap for every page of the range: 0, or -1 when swap ran out (what this call took is given back).
int swap_pager_reserve(vm_object* object, vm_pindex_t start, vm_size_t size);
void swap_pager_copy(vm_object* srcobject, vm_object* dstobject, vm_pindex_t offset, int destroysource);
int swap_pager_getpages(vm_object* object, vm_page** m, int count, int reqpage);
void swap_pager_putpages(vm_object* object, vm_page** m, int count, bool sync, int* rtvals);
bool swap_pager_haspage(vm_object* object, vm_pindex_t pindex, int* before, int* after);

void swp_pager_meta_build(vm_object* object, vm_pindex_t pindex, daddr_t swapblk);
void swp_pager_meta_free(vm_object* object, vm_pindex_t index, vm_size_t count);
void swp_pager_meta_free_all(vm_object* object);
daddr_t swp_pager_meta_ctl(vm_object* object, vm_pindex_t pindex, int flags);
daddr_t swp_pager_getswapspace(int npages);
// The bitmap's allocator; tests put a fake in its place.
extern daddr_t (*swp_blist_alloc)(blist* bl, daddr_t count);
void swp_pager_freeswapspace(daddr_t blk, int npages);
void swp_pager_async_iodone(buf* bp);

// A run of n blocks from blk cut so as to end at the stripe boundary it would cross.
constexpr int swp_stripe_trim(daddr_t blk, int n) {
    daddr_t end = (blk & kDmmaxMask) + kDmmax;
    return blk + n > end ? static_cast<int>(end - blk) : n;
}
// Where a transfer of npages pages from swap block blk lies: the device table entry and the
// page on that device; EINVAL when it crosses a stripe (with more than one entry).
int swap_stripe_locate(daddr_t blk, int npages, int* index, daddr_t* devpage);

// The strategy operation of swapdev_vp.
int swapdev_strategy(void* ap);
// Adds a swap device (size in 512-byte blocks, 0: ask the device).
[[nodiscard]] int swaponvp(proc* p, vnode* vp, specinfo* dev, uint32_t nblks);

}  // namespace rk
