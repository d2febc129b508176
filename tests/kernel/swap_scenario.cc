// Swap on the memory disk: the malloc md unit becomes a swap device, pages of an anonymous
// object go out to it through the page-out path and come back through the swap pager with
// the pattern written into them, and the swap they used is free again when the object goes.
#include "dev/diskslice.h"
#include "dev/md.h"
#include "kern/conf.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "ktest.h"
#include "vfs/vnode.h"
#include "vm/swap_pager.h"
#include "vm/vm_object.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"

namespace rk {

namespace {

constexpr int kPages = 48;

uint32_t pattern(vm_pindex_t i, int word) { return 0x5a000000u ^ (static_cast<uint32_t>(i) << 12) ^ word; }

void fill(vm_page* m) {
    vm_offset_t kva = vm_pager_map_page(m);
    auto* w = reinterpret_cast<uint32_t*>(kva);
    for (int k = 0; k < static_cast<int>(PAGE_SIZE / 4); k++) w[k] = pattern(m->pindex, k);
    vm_pager_unmap_page(kva);
}

bool holds_pattern(vm_page* m) {
    vm_offset_t kva = vm_pager_map_page(m);
    auto* w = reinterpret_cast<uint32_t*>(kva);
    bool ok = true;
    for (int k = 0; k < static_cast<int>(PAGE_SIZE / 4) && ok; k++) ok = w[k] == pattern(m->pindex, k);
    vm_pager_unmap_page(kva);
    return ok;
}

}  // namespace

KSCENARIO(swap_md, STARTUP_DAEMONS) {
    cold = 0;  // the disk's answers are waited for
    int unit = mdunits - 1;  // the malloc unit comes last
    specinfo* dev = makedev(MD_MAJOR, dkmakeminor(unit, WHOLE_DISK_SLICE, RAW_PART));
    vnode* vp = nullptr;
    KCHECK_EQ(bdevvp(dev, &vp), 0, "a vnode for the malloc md unit");
    if (vp == nullptr) return;
    constexpr uint32_t kSectors = 4096 * 8;  // 16 MB of the unit's 10: asked for less
    KCHECK_EQ(swaponvp(curproc, vp, dev, MD_MALLOC_SECTORS < kSectors ? MD_MALLOC_SECTORS : kSectors), 0,
              "the unit is a swap device");
    int free_swap = vm_swap_size;
    KCHECK_EQ(free_swap, static_cast<int>(MD_MALLOC_SECTORS / 8 - 32), "all but its first stripe is free");

    vm_object* o = vm_object_allocate(OBJT_DEFAULT, kPages);
    vm_page* mc[kPages];
    for (vm_pindex_t i = 0; i < kPages; i++) {
        vm_page* m = vm_page_alloc(o, i, VM_ALLOC_NORMAL);
        fill(m);
        m->valid = VM_PAGE_BITS_ALL;
        m->dirty = VM_PAGE_BITS_ALL;
        vm_page_wakeup(m);
        vm_page_deactivate(m);
        mc[i] = m;
    }
    u_int pgsout = cnt.v_swappgsout;
    int written = 0;
    for (int i = 0; i < kPages; i += 16) written += vm_pageout_flush(mc + i, 16, 0);
    KCHECK_EQ(written, kPages, "every page went out");
    KCHECK_EQ(cnt.v_swappgsout - pgsout, static_cast<u_int>(kPages), "counted as swapped out");
    KCHECK_EQ(o->type, OBJT_SWAP, "the object is a swap object now");
    KCHECK_EQ(vm_swap_size, free_swap - kPages, "one block a page");
    bool clean = true;
    for (vm_page* m : mc) clean = clean && m->dirty == 0 && m->busy == 0;
    KCHECK(clean, "the written pages are clean and idle");
    vm_object_page_remove(o, 0, 0, false);
    KCHECK_EQ(o->resident_page_count, 0, "nothing resident");

    u_int pgsin = cnt.v_swappgsin;
    int back = 0, good = 0;
    for (vm_pindex_t i = 0; i < kPages; i++) {
        if (vm_page_lookup(o, i) != nullptr) continue;  // came with an earlier cluster
        vm_page* m[8];
        int n = 0;
        for (vm_pindex_t j = i; j < kPages && n < 8; j++) m[n++] = vm_page_alloc(o, j, VM_ALLOC_NORMAL);
        if (vm_pager_get_pages(o, m, n, 0) == VM_PAGER_OK) back++;
        vm_page_wakeup(m[0]);
    }
    for (vm_pindex_t i = 0; i < kPages; i++) {
        vm_page* m = vm_page_lookup(o, i);
        if (m != nullptr && m->valid == VM_PAGE_BITS_ALL && holds_pattern(m)) good++;
    }
    KCHECK(back > 0 && back <= kPages, "the reads succeeded");
    KCHECK_EQ(good, kPages, "every page came back with its pattern");
    KCHECK_EQ(cnt.v_swappgsin - pgsin, static_cast<u_int>(kPages), "counted as swapped in");
    vm_object_deallocate(o);
    KCHECK_EQ(vm_swap_size, free_swap, "the object's swap is free again");
}

}  // namespace rk
