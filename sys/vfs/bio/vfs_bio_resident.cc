// Reads of file data whose pages are all resident and valid, copied straight from the vnode's
// object through a few kernel windows, without a buffer. A file larger than the buffer cache
// is otherwise read by recycling a buffer for every block (its pages unwired and unmapped, the
// next block's looked up, wired and mapped again) although all of its pages are in memory.
// Process context, the vnode locked.
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace {

constexpr int kWindows = 4;
constexpr int kWindowPages = MAXBSIZE / PAGE_SIZE + 1;  // a block's worth from any page offset

// A window keeps its mappings after use: the same page read again is not mapped again.
struct ReadWindow {
    vm_offset_t kva;
    bool busy;
    vm_paddr_t mapped[kWindowPages];  // 0: nothing mapped there yet
};

ReadWindow windows[kWindows];

void read_windows_init(void*) {
    vm_offset_t base = kmem_alloc_pageable(kernel_map, kWindows * kWindowPages * PAGE_SIZE);
    if (base == 0) return;
    for (int i = 0; i < kWindows; i++) windows[i].kva = base + static_cast<vm_offset_t>(i * kWindowPages) * PAGE_SIZE;
}

SYSINIT(read_windows, STARTUP_VFS, STARTUP_ORDER_ANY, read_windows_init, nullptr);

// No interrupt handler takes a window and the kernel is not preempted: no spl is needed.
ReadWindow* window_take() {
    for (ReadWindow& w : windows) {
        if (w.kva != 0 && !w.busy) {
            w.busy = true;
            return &w;
        }
    }
    return nullptr;
}

// Wires the n pages from pindex when each is resident, not busy and valid over its part of
// [first, first + len) (first: the offset in the first page); the count wired.
int wire_resident(vm_object* obj, vm_pindex_t pindex, int first, int len, int n, vm_page** pages) {
    SplGuard g(splvm);
    int end = first + len;
    for (int i = 0; i < n; i++) {
        vm_page* m = vm_page_lookup(obj, pindex + static_cast<vm_pindex_t>(i));
        int base = i == 0 ? first : 0;
        int size = min(static_cast<int>(PAGE_SIZE), end - i * static_cast<int>(PAGE_SIZE)) - base;
        if (m == nullptr || (m->flags & PG_BUSY) || m->busy || !vm_page_is_valid(m, base, size)) return i;
        vm_page_wire(m);
        pages[i] = m;
    }
    return n;
}

// As the buffer cache lets go of a block's pages.
void unwire_all(vm_page** pages, int n) {
    SplGuard g(splvm);
    for (int i = 0; i < n; i++) {
        vm_page* m = pages[i];
        vm_page_unwire(m, 0);
        if (m->wire_count == 0 && m->busy == 0 && (m->flags & PG_BUSY) == 0 && buf_vm_short())
            (void)vm_page_try_to_cache(m);
    }
}

}  // namespace

int vfs_read_resident(vnode* vp, int bsize, int xfer, uio* uio, int* error) {
    vm_object* obj = vp->v_object;
    *error = 0;
    if (obj == nullptr || (vp->v_flag & VOBJBUF) == 0 || xfer <= 0 || uio->uio_offset < 0 || bsize <= 0 ||
        (bsize & static_cast<int>(PAGE_MASK)) != 0)
        return 0;
    int first = static_cast<int>(uio->uio_offset & PAGE_MASK);
    xfer = min(xfer, kWindowPages * static_cast<int>(PAGE_SIZE) - first);
    // Up to the first block whose buffer someone holds: it is being read or changed, wait for it there.
    int64_t lbn = uio->uio_offset / bsize;
    int in_first = bsize - static_cast<int>(uio->uio_offset % bsize);  // bytes to the first block's end
    {
        SplGuard g(splbio);
        for (int at = 0; at < xfer; at += at == 0 ? in_first : bsize, lbn++) {
            buf* bp = gbincore(vp, static_cast<daddr_t>(lbn));
            if (bp != nullptr && BUF_REFCNT(bp) != 0) {
                xfer = at;
                break;
            }
        }
    }
    if (xfer <= 0) return 0;
    ReadWindow* w = window_take();
    if (w == nullptr) return 0;
    int n = (first + xfer + static_cast<int>(PAGE_MASK)) >> PAGE_SHIFT;
    vm_page* pages[kWindowPages];
    int wired = wire_resident(obj, static_cast<vm_pindex_t>(uio->uio_offset >> PAGE_SHIFT), first, xfer, n, pages);
    if (wired < n) {
        // Whole blocks only: the rest of a block goes through its buffer with the block's start.
        int have = wired * static_cast<int>(PAGE_SIZE) - first;
        xfer = have < in_first ? 0 : in_first + (have - in_first) / bsize * bsize;
    }
    if (xfer > 0) {
        for (int i = 0; i < wired; i++) {
            if (w->mapped[i] == pages[i]->phys_addr) continue;
            pmap_kenter(w->kva + static_cast<vm_offset_t>(i) * PAGE_SIZE, pages[i]->phys_addr);
            w->mapped[i] = pages[i]->phys_addr;
        }
        // The wiring keeps the pages in the object while a fault on the user's side sleeps.
        int before = uio->uio_resid;
        *error = uiomove(reinterpret_cast<char*>(w->kva) + first, xfer, uio);
        xfer = before - uio->uio_resid;
    }
    unwire_all(pages, wired);
    w->busy = false;
    return xfer;
}

}  // namespace rk
