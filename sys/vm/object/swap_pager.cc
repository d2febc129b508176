// The swap pager's bookkeeping: free swap space in one bitmap over every device, the hash of
// metadata blocks that says which swap block holds which page of an object, and the object
// lists, plus the pager slots that only consult them.
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/vm_zone.h"

namespace rk {

blist* swapblist;
int nswap;
int vm_swap_size;
int swap_pager_full;
int swap_pager_almost_full;
int dmmax = kDmmax;

int nsw_rcount, nsw_wcount_sync, nsw_wcount_async, nsw_wcount_async_max;
int nsw_cluster_max = 16;
int swap_async_max = 4;

vm_zone* swap_zone;
static swblock** swhash;
static uintptr_t swhash_mask;

constexpr int NOBJLISTS = 8;
static pager_object_list_t swap_pager_object_list[NOBJLISTS];
static pager_object_list_t swap_pager_un_object_list;
static int sw_alloc_interlock, sw_alloc_interlock_want;

static pager_object_list_t* swap_list_of_handle(const void* handle) {
    if (handle == nullptr) return &swap_pager_un_object_list;
    return &swap_pager_object_list[(reinterpret_cast<uintptr_t>(handle) >> 4) & (NOBJLISTS - 1)];
}
static pager_object_list_t* swap_list_of(const vm_object* object) { return swap_list_of_handle(object->handle); }

static void swap_pager_init() {
    for (pager_object_list_t& l : swap_pager_object_list) l.init();
    swap_pager_un_object_list.init();
    dmmax = kDmmax;
}

void swap_pager_swap_init() {
    nsw_rcount = (nswbuf + 1) / 2;
    nsw_wcount_sync = (nswbuf + 3) / 4;
    nsw_wcount_async = 4;
    nsw_wcount_async_max = nsw_wcount_async;
    nsw_cluster_max = 16;
    if (swap_zone != nullptr) return;  // a second call (host tests) keeps the first zone
    // The zone reserves its address space up front: on machines of gigabytes twice the page
    // count would take much of the kernel's. 65536 blocks map 8 GB of densely used swap.
    constexpr int kMaxMetaBlocks = 65536;
    int n = static_cast<int>(cnt.v_page_count) * 2;
    if (n > kMaxMetaBlocks) n = kMaxMetaBlocks;
    swap_zone = zinit("SWAPMETA", sizeof(swblock), n, ZONE_INTERRUPT, 1);
    if (swap_zone == nullptr) panic("failed to zinit swap_zone.");
    uintptr_t buckets = 1;
    while (buckets < cnt.v_page_count / 4) buckets <<= 1;
    if (cnt.v_page_count >= 8 && buckets < 2) buckets = 2;
    swhash = static_cast<swblock**>(malloc(sizeof(swblock*) * buckets, M_VMPGDATA, M_WAITOK | M_ZERO));
    swhash_mask = buckets - 1;
}

// ---------------------------------------------------------------- space

static void swp_sizecheck() {
    if (vm_swap_size < nswap_lowat) {
        if (swap_pager_almost_full == 0) {
            printf("swap_pager: out of swap space\n");
            swap_pager_almost_full = 1;
        }
    } else {
        swap_pager_full = 0;
        if (vm_swap_size > nswap_hiwat) swap_pager_almost_full = 0;
    }
}

daddr_t (*swp_blist_alloc)(blist* bl, daddr_t count) = blist_alloc;

daddr_t swp_pager_getswapspace(int npages) {
    daddr_t blk = swapblist != nullptr ? swp_blist_alloc(swapblist, npages) : SWAPBLK_NONE;
    if (blk == SWAPBLK_NONE) {
        if (swap_pager_full != 2) {
            printf("swap_pager_getswapspace: failed\n");
            swap_pager_full = 2;
            swap_pager_almost_full = 1;
        }
        return blk;
    }
    vm_swap_size -= npages;
    swp_sizecheck();
    return blk;
}

void swp_pager_freeswapspace(daddr_t blk, int npages) {
    blist_free(swapblist, blk, npages);
    vm_swap_size += npages;
    swp_sizecheck();
}

// ---------------------------------------------------------------- metadata

static swblock** swp_pager_hash(vm_object* object, vm_pindex_t index) {
    index &= ~SWAP_META_MASK;
    swblock** pswap = &swhash[(reinterpret_cast<uintptr_t>(object) ^ index) & swhash_mask];
    while (*pswap != nullptr && ((*pswap)->swb_object != object || (*pswap)->swb_index != index))
        pswap = &(*pswap)->swb_hnext;
    return pswap;
}

static void swp_unlink_block(vm_object* object, swblock** pswap) {
    swblock* swap = *pswap;
    *pswap = swap->swb_hnext;
    zfree(swap_zone, swap);
    --object->un_pager.swp.swp_bcount;
}

void swp_pager_meta_build(vm_object* object, vm_pindex_t index, daddr_t swapblk) {
    if (object->type != OBJT_SWAP) {
        object->type = OBJT_SWAP;
        object->un_pager.swp.swp_bcount = 0;
        swap_list_of(object)->insert_tail(object);
    }
    if (swapblk == SWAPBLK_NONE && object->un_pager.swp.swp_bcount == 0) return;
    swblock** pswap;
    swblock* swap;
    for (;;) {
        pswap = swp_pager_hash(object, index);
        swap = *pswap;
        if (swap != nullptr) break;
        if (swapblk == SWAPBLK_NONE) return;
        swap = static_cast<swblock*>(zalloc(swap_zone));
        if (swap == nullptr) {
            vm_wait();  // the hash may change meanwhile: look again
            continue;
        }
        swap->swb_hnext = nullptr;
        swap->swb_object = object;
        swap->swb_index = index & ~SWAP_META_MASK;
        swap->swb_count = 0;
        for (daddr_t& b : swap->swb_pages) b = SWAPBLK_NONE;
        *pswap = swap;
        ++object->un_pager.swp.swp_bcount;
        break;
    }
    daddr_t& slot = swap->swb_pages[index & SWAP_META_MASK];
    if (slot != SWAPBLK_NONE) {
        swp_pager_freeswapspace(slot, 1);
        --swap->swb_count;
    }
    slot = swapblk;
    if (swapblk != SWAPBLK_NONE) ++swap->swb_count;
}

void swp_pager_meta_free(vm_object* object, vm_pindex_t index, vm_size_t count) {
    if (object->type != OBJT_SWAP || object->un_pager.swp.swp_bcount == 0) return;
    while (count > 0) {
        swblock** pswap = swp_pager_hash(object, index);
        swblock* swap = *pswap;
        if (swap == nullptr) {
            vm_size_t n = SWAP_META_PAGES - (index & SWAP_META_MASK);
            if (n >= count) return;
            count -= n;
            index += n;
            continue;
        }
        daddr_t& slot = swap->swb_pages[index & SWAP_META_MASK];
        if (slot != SWAPBLK_NONE) {
            swp_pager_freeswapspace(slot, 1);
            slot = SWAPBLK_NONE;
            if (--swap->swb_count == 0) swp_unlink_block(object, pswap);
        }
        --count;
        ++index;
    }
}

void swp_pager_meta_free_all(vm_object* object) {
    if (object->type != OBJT_SWAP) return;
    constexpr vm_pindex_t kLimit = 0x20000000;
    for (vm_pindex_t index = 0; index < kLimit && object->un_pager.swp.swp_bcount != 0; index += SWAP_META_PAGES) {
        swblock** pswap = swp_pager_hash(object, index);
        swblock* swap = *pswap;
        if (swap == nullptr) continue;
        for (daddr_t& b : swap->swb_pages) {
            if (b == SWAPBLK_NONE) continue;
            --swap->swb_count;
            swp_pager_freeswapspace(b, 1);
            b = SWAPBLK_NONE;
        }
        if (swap->swb_count != 0) panic("swap_pager_meta_free_all: swb_count != 0");
        swp_unlink_block(object, pswap);
    }
    if (object->un_pager.swp.swp_bcount != 0)
        panic("swp_pager_meta_free_all: failed to locate all swap meta blocks");
}

daddr_t swp_pager_meta_ctl(vm_object* object, vm_pindex_t index, int flags) {
    if (object->type != OBJT_SWAP || object->un_pager.swp.swp_bcount == 0) return SWAPBLK_NONE;
    swblock** pswap = swp_pager_hash(object, index);
    swblock* swap = *pswap;
    if (swap == nullptr) return SWAPBLK_NONE;
    daddr_t& slot = swap->swb_pages[index & SWAP_META_MASK];
    daddr_t r = slot;
    if (r == SWAPBLK_NONE) return r;
    if (flags & SWM_FREE) {
        swp_pager_freeswapspace(r, 1);
        r = SWAPBLK_NONE;
    }
    if (flags & (SWM_FREE | SWM_POP)) {
        slot = SWAPBLK_NONE;
        if (--swap->swb_count == 0) swp_unlink_block(object, pswap);
    }
    return r;
}

// ---------------------------------------------------------------- objects

static vm_object* swap_pager_alloc(void* handle, vm_ooffset_t size, vm_prot_t, vm_ooffset_t offset) {
    vm_pindex_t pages = OFF_TO_IDX(offset + PAGE_MASK + size);
    if (handle == nullptr) {
        vm_object* object = vm_object_allocate(OBJT_DEFAULT, pages);
        SplGuard g(splvm);
        swp_pager_meta_build(object, 0, SWAPBLK_NONE);
        return object;
    }
    pager_alloc_lock(&sw_alloc_interlock, &sw_alloc_interlock_want, "swpalc");
    vm_object* object = vm_pager_object_lookup(swap_list_of_handle(handle), handle);
    if (object != nullptr) {
        vm_object_reference(object);
    } else {
        object = vm_object_allocate(OBJT_DEFAULT, pages);
        object->handle = handle;
        SplGuard g(splvm);
        swp_pager_meta_build(object, 0, SWAPBLK_NONE);
    }
    pager_alloc_unlock(&sw_alloc_interlock, &sw_alloc_interlock_want);
    return object;
}

static void swap_pager_dealloc(vm_object* object) {
    swap_list_of(object)->remove(object);
    vm_object_pip_wait(object, "swpdea");
    SplGuard g(splvm);
    swp_pager_meta_free_all(object);
}

void swap_pager_freespace(vm_object* object, vm_pindex_t start, vm_size_t size) {
    SplGuard g(splvm);
    swp_pager_meta_free(object, start, size);
}

int swap_pager_reserve(vm_object* object, vm_pindex_t start, vm_size_t size) {
    SplGuard g(splvm);
    int n = 0;
    daddr_t blk = SWAPBLK_NONE;
    vm_pindex_t beg = start;
    for (vm_size_t i = 0; i < size; i++) {
        if (n == 0) {
            n = size - i < static_cast<vm_size_t>(kDmmax) ? static_cast<int>(size - i) : kDmmax;
            while ((blk = swp_pager_getswapspace(n)) == SWAPBLK_NONE) {
                n >>= 1;
                if (n == 0) {
                    swp_pager_meta_free(object, beg, start + i - beg);
                    return -1;
                }
            }
        }
        swp_pager_meta_build(object, start + i, blk);
        --n;
        ++blk;
    }
    // The chunks are never larger than what is left, so nothing stays taken and unassigned.
    if (n != 0) swp_pager_freeswapspace(blk, n);
    return 0;
}

void swap_pager_copy(vm_object* srcobject, vm_object* dstobject, vm_pindex_t offset, int destroysource) {
    SplGuard g(splvm);
    if (destroysource && srcobject->type == OBJT_SWAP) swap_list_of(srcobject)->remove(srcobject);
    for (vm_pindex_t i = 0; i < dstobject->size; ++i) {
        daddr_t dstaddr = swp_pager_meta_ctl(dstobject, i, 0);
        if (dstaddr == SWAPBLK_NONE) {
            daddr_t srcaddr = swp_pager_meta_ctl(srcobject, i + offset, SWM_POP);
            if (srcaddr != SWAPBLK_NONE) swp_pager_meta_build(dstobject, i, srcaddr);
        } else {
            (void)swp_pager_meta_ctl(srcobject, i + offset, SWM_FREE);
        }
    }
    if (destroysource && srcobject->type == OBJT_SWAP) {
        swp_pager_meta_free_all(srcobject);
        srcobject->type = OBJT_DEFAULT;
    }
}

bool swap_pager_haspage(vm_object* object, vm_pindex_t pindex, int* before, int* after) {
    constexpr int kNeighbours = 8;
    SplGuard g(splvm);
    daddr_t blk0 = swp_pager_meta_ctl(object, pindex, 0);
    if (blk0 == SWAPBLK_NONE) {
        if (before != nullptr) *before = 0;
        if (after != nullptr) *after = 0;
        return false;
    }
    if (before != nullptr) {
        int i = 1;
        for (; i < kNeighbours; ++i) {
            if (i > static_cast<int>(pindex)) break;
            if (swp_pager_meta_ctl(object, pindex - i, 0) != blk0 - i) break;
        }
        *before = i - 1;
    }
    if (after != nullptr) {
        int i = 1;
        for (; i < kNeighbours; ++i)
            if (swp_pager_meta_ctl(object, pindex + i, 0) != blk0 + i) break;
        *after = i - 1;
    }
    return true;
}

static void swap_pager_unswapped(vm_page* m) { (void)swp_pager_meta_ctl(m->object, m->pindex, SWM_FREE); }

void swap_pager_strategy(vm_object* object, buf* bp);

static void swap_pager_putpages_slot(vm_object* object, vm_page** m, int count, int flags, int* rtvals) {
    swap_pager_putpages(object, m, count, (flags & (VM_PAGER_PUT_SYNC | VM_PAGER_PUT_INVAL)) != 0, rtvals);
}

const pagerops swappagerops = {swap_pager_init,      swap_pager_alloc,         swap_pager_dealloc,
                               swap_pager_getpages,  swap_pager_putpages_slot, swap_pager_haspage,
                               swap_pager_unswapped, swap_pager_strategy};

}  // namespace rk
