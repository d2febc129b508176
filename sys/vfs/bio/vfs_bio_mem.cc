// Buffer memory: malloc'd blocks and wired pages of plain buffers, the object pages of
// VM-backed ones, and the page state around their I/O. Page state changes at splvm.
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/vnode/vnode.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"

namespace rk {

constexpr int kMallocBufMax = 2048;  // blocks up to this size may be malloc'd

void vm_hold_load_pages(buf* bp, vm_offset_t from, vm_offset_t to) {
    to = round_page(to);
    from = round_page(from);
    int index = static_cast<int>((from - trunc_page(buf_va(bp->b_data))) >> PAGE_SHIFT);
    for (vm_offset_t pg = from; pg < to; pg += PAGE_SIZE, index++) {
        vm_page* p;
        for (;;) {
            SplGuard g(splvm);
            p = vm_page_alloc(kernel_object, kernel_index(pg), VM_ALLOC_NORMAL);
            if (p != nullptr) break;
            vm_pageout_deficit += static_cast<int>((to - pg) >> PAGE_SHIFT);
            g.lowered([] { vm_wait(); });
        }
        vm_page_wire(p);
        p->valid = VM_PAGE_BITS_ALL;
        p->flags &= ~PG_ZERO;
        pmap_kenter(pg, p->phys_addr);
        bp->b_pages[index] = p;
        vm_page_wakeup(p);
    }
    bp->b_npages = index;
}

void vm_hold_free_pages(buf* bp, vm_offset_t from, vm_offset_t to) {
    from = round_page(from);
    to = round_page(to);
    int newnpages = static_cast<int>((from - trunc_page(buf_va(bp->b_data))) >> PAGE_SHIFT);
    int index = newnpages;
    SplGuard g(splvm);
    for (vm_offset_t pg = from; pg < to; pg += PAGE_SIZE, index++) {
        vm_page* p = bp->b_pages[index];
        if (p != nullptr && index < bp->b_npages) {
            if (p->busy) printf("vm_hold_free_pages: blkno: %d, lblkno: %d\n", static_cast<int>(bp->b_blkno),
                                bp->b_lblkno);
            bp->b_pages[index] = nullptr;
            pmap_kremove(pg);
            vm_page_busy(p);
            vm_page_unwire(p, 0);
            vm_page_free(p);
        }
    }
    bp->b_npages = newnpages;
}

// Plain buffers: a malloc'd block while small, else wired pages.
static void allocbuf_plain(buf* bp, int size) {
    int mbsize = (size + DEV_BSIZE - 1) & ~(DEV_BSIZE - 1);
    int newbsize = (bp->b_flags & B_MALLOC) ? mbsize : static_cast<int>(round_page(static_cast<uint32_t>(size)));
    if (newbsize < bp->b_bufsize) {
        if (bp->b_flags & B_MALLOC) {
            if (newbsize) {
                bp->b_bcount = size;
                return;
            }
            free(bp->b_data, M_BIOBUF);
            bufmallocspace -= static_cast<int>(bp->b_bufsize);
            bufspacewakeup();
            bp->b_data = bp->b_kvabase;
            bp->b_bufsize = 0;
            bp->b_flags &= ~B_MALLOC;
        } else {
            vm_hold_free_pages(bp, buf_va(bp->b_data) + static_cast<vm_offset_t>(newbsize),
                               buf_va(bp->b_data) + static_cast<vm_offset_t>(bp->b_bufsize));
        }
    } else if (newbsize > bp->b_bufsize) {
        if (bp->b_bufsize == 0 && mbsize <= kMallocBufMax && bufmallocspace < maxbufmallocspace) {
            bp->b_data = static_cast<caddr_t>(malloc(static_cast<unsigned long>(mbsize), M_BIOBUF, M_WAITOK));
            bp->b_bufsize = mbsize;
            bp->b_bcount = size;
            bp->b_flags |= B_MALLOC;
            bufmallocspace += mbsize;
            return;
        }
        caddr_t origbuf = nullptr;
        int origbufsize = 0;
        if (bp->b_flags & B_MALLOC) {
            // The contents move into the pages below.
            origbuf = bp->b_data;
            origbufsize = static_cast<int>(bp->b_bufsize);
            bp->b_data = bp->b_kvabase;
            bufmallocspace -= static_cast<int>(bp->b_bufsize);
            bufspacewakeup();
            bp->b_bufsize = 0;
            bp->b_flags &= ~B_MALLOC;
            newbsize = static_cast<int>(round_page(static_cast<uint32_t>(newbsize)));
        }
        vm_hold_load_pages(bp, buf_va(bp->b_data) + static_cast<vm_offset_t>(bp->b_bufsize),
                           buf_va(bp->b_data) + static_cast<vm_offset_t>(newbsize));
        if (origbuf != nullptr) {
            memcpy(bp->b_data, origbuf, static_cast<size_t>(origbufsize));
            free(origbuf, M_BIOBUF);
        }
    }
    if (newbsize < bp->b_bufsize) bufspacewakeup();
    bp->b_bufsize = newbsize;
    bp->b_bcount = size;
}

static void allocbuf_vmio_shrink(buf* bp, int desiredpages) {
    for (int i = desiredpages; i < bp->b_npages; i++) {
        vm_page* m = bp->b_pages[i];
        if (m == bogus_page) panic("allocbuf: bogus page found");
        while (vm_page_sleep_busy(m, true, "biodep")) {
        }
        bp->b_pages[i] = nullptr;
        SplGuard g(splvm);
        vm_page_unwire(m, 0);
    }
    pmap_qremove(trunc_page(buf_va(bp->b_data)) + (static_cast<vm_offset_t>(desiredpages) << PAGE_SHIFT),
                 bp->b_npages - desiredpages);
    bp->b_npages = desiredpages;
}

// The object's page at idx, made when missing (clearing B_CACHE), wired for the buffer.
static vm_page* allocbuf_vmio_page(buf* bp, vm_object* obj, vm_pindex_t idx) {
    for (;;) {
        SplGuard g(splvm);
        vm_page* m = vm_page_lookup(obj, idx);
        if (m == nullptr) {
            m = vm_page_alloc(obj, idx, VM_ALLOC_NORMAL);
            if (m == nullptr) {
                vm_pageout_deficit++;
                g.lowered([] { vm_wait(); });
                continue;
            }
            vm_page_wire(m);
            vm_page_wakeup(m);
            bp->b_flags &= ~B_CACHE;
            return m;
        }
        if (vm_page_sleep_busy(m, false, "pgtblk")) continue;
        if (queue_kind(m) == PQ_CACHE && curproc != pageproc && vm_page_count_severe()) pagedaemon_wakeup();
        m->flags &= ~PG_ZERO;
        vm_page_wire(m);
        return m;
    }
}

static void allocbuf_vmio(buf* bp, int size) {
    if (bp->b_flags & B_MALLOC) panic("allocbuf: VMIO buffer can't be malloced");
    int newbsize = (size + DEV_BSIZE - 1) & ~(DEV_BSIZE - 1);
    int poff = static_cast<int>(bp->b_offset & PAGE_MASK);
    int desiredpages = size == 0 ? 0 : static_cast<int>(round_page(static_cast<uint32_t>(poff + size)) >> PAGE_SHIFT);
    if (size == 0 || bp->b_bufsize == 0) bp->b_flags |= B_CACHE;
    if (newbsize < bp->b_bufsize) {
        if (desiredpages < bp->b_npages) allocbuf_vmio_shrink(bp, desiredpages);
    } else if (size > bp->b_bcount) {
        vm_object* obj = bp->b_vp->v_object;
        vm_pindex_t base = static_cast<vm_pindex_t>(bp->b_offset >> PAGE_SHIFT);
        while (bp->b_npages < desiredpages) {
            bp->b_pages[bp->b_npages] = allocbuf_vmio_page(bp, obj, base + static_cast<vm_pindex_t>(bp->b_npages));
            bp->b_npages++;
        }
        // Valid pages make B_CACHE only when every chunk being added is valid.
        int toff = static_cast<int>(bp->b_bcount);
        int tinc = PAGE_SIZE - static_cast<int>((bp->b_offset + toff) & PAGE_MASK);
        while ((bp->b_flags & B_CACHE) && toff < size) {
            tinc = min(tinc, size - toff);
            int pi = static_cast<int>(((bp->b_offset & PAGE_MASK) + toff) >> PAGE_SHIFT);
            if (!vm_page_is_valid(bp->b_pages[pi], static_cast<int>((bp->b_offset + toff) & PAGE_MASK), tinc))
                bp->b_flags &= ~B_CACHE;
            toff += tinc;
            tinc = PAGE_SIZE;
        }
        bp->b_data = reinterpret_cast<caddr_t>(trunc_page(buf_va(bp->b_data)));
        pmap_qenter(buf_va(bp->b_data), bp->b_pages, bp->b_npages);
        bp->b_data += poff;
    }
    if (newbsize < bp->b_bufsize) bufspacewakeup();
    bp->b_bufsize = newbsize;
    bp->b_bcount = size;
}

int allocbuf(buf* bp, int size) {
    if (BUF_REFCNT(bp) == 0) panic("allocbuf: buffer not busy");
    if (bp->b_kvasize < size) panic("allocbuf: buffer too small");
    if (size != bp->b_bcount) bp->b_fsword = 0;
    if (bp->b_flags & B_VMIO)
        allocbuf_vmio(bp, size);
    else
        allocbuf_plain(bp, size);
    return 1;
}

void vfs_vmio_release(buf* bp) {
    SplGuard g(splvm);
    for (int i = 0; i < bp->b_npages; i++) {
        vm_page* m = bp->b_pages[i];
        bp->b_pages[i] = nullptr;
        vm_page_unwire(m, 0);
        if (m->busy || (m->flags & PG_BUSY) || m->wire_count != 0) continue;
        m->flags &= ~PG_ZERO;
        if (!(bp->b_flags & B_ASYNC) && m->valid == 0 && m->hold_count == 0) {
            vm_page_busy(m);
            vm_page_protect_none(m);
            vm_page_free(m);
        } else if (buf_vm_short()) {
            (void)vm_page_try_to_cache(m);
        }
    }
    pmap_qremove(trunc_page(buf_va(bp->b_data)), bp->b_npages);
    if (bp->b_bufsize) {
        bufspacewakeup();
        bp->b_bufsize = 0;
    }
    bp->b_npages = 0;
    bp->b_flags &= ~B_VMIO;
    if (bp->b_vp != nullptr) brelvp(bp);
}

// The part of page i the buffer covers, from foff, not past the buffer's end.
static void page_span(const buf* bp, int64_t foff, int* base, int* len) {
    int64_t eoff = (foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK);
    eoff = min<int64_t>(eoff, bp->b_offset + bp->b_bcount);
    *base = static_cast<int>(foff & PAGE_MASK);
    *len = static_cast<int>(eoff - foff);
}

void vfs_clean_pages(buf* bp) {
    if (!(bp->b_flags & B_VMIO)) return;
    int64_t foff = bp->b_offset;
    for (int i = 0; i < bp->b_npages; i++) {
        vm_page* m = bp->b_pages[i];
        int base, len;
        page_span(bp, foff, &base, &len);
        if (m != bogus_page && len > 0) vm_page_set_validclean(m, base, len);
        foff = (foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK);
    }
}

void vfs_bio_set_validclean(buf* bp, int base, int size) {
    if (!(bp->b_flags & B_VMIO)) return;
    int n = PAGE_SIZE - static_cast<int>((bp->b_offset + base) & PAGE_MASK);
    for (int i = static_cast<int>(((bp->b_offset & PAGE_MASK) + base) >> PAGE_SHIFT);
         i < bp->b_npages && size > 0; i++) {
        n = min(n, size);
        vm_page_set_validclean(bp->b_pages[i], static_cast<int>((bp->b_offset + base) & PAGE_MASK), n);
        base += n;
        size -= n;
        n = PAGE_SIZE;
    }
}

void vfs_setdirty(buf* bp) {
    if (!(bp->b_flags & B_VMIO) || bp->b_npages == 0) return;
    vm_object* obj = bp->b_pages[0]->object;
    if (obj == nullptr) return;
    if ((obj->flags & OBJ_WRITEABLE) && !(obj->flags & OBJ_MIGHTBEDIRTY))
        printf("Warning: object %p writeable but not mightbedirty\n", static_cast<void*>(obj));
    if (!(obj->flags & OBJ_WRITEABLE) && (obj->flags & OBJ_MIGHTBEDIRTY))
        printf("Warning: object %p mightbedirty but not writeable\n", static_cast<void*>(obj));
    if (!(obj->flags & (OBJ_MIGHTBEDIRTY | OBJ_CLEANING))) return;
    int i = 0;
    for (; i < bp->b_npages; i++) {
        bp->b_pages[i]->flags &= ~PG_ZERO;
        vm_page_test_dirty(bp->b_pages[i]);
    }
    for (i = 0; i < bp->b_npages && bp->b_pages[i]->dirty == 0; i++) {
    }
    int j = bp->b_npages;
    while (j > i && bp->b_pages[j - 1]->dirty == 0) j--;
    int boffset = (i << PAGE_SHIFT) - static_cast<int>(bp->b_offset & PAGE_MASK);
    int eoffset = (j << PAGE_SHIFT) - static_cast<int>(bp->b_offset & PAGE_MASK);
    boffset = max(boffset, 0);
    eoffset = min(eoffset, static_cast<int>(bp->b_bcount));
    if (boffset < eoffset) {
        if (bp->b_dirtyoff > boffset || bp->b_dirtyend == 0) bp->b_dirtyoff = boffset;
        if (bp->b_dirtyend < eoffset) bp->b_dirtyend = eoffset;
    }
}

void vfs_busy_pages(buf* bp, int clear_modify) {
    bp->b_runningbufspace = bp->b_bufsize;
    runningbufspace += static_cast<int>(bp->b_bufsize);
    if (!(bp->b_flags & B_VMIO)) return;
    vm_object* obj = bp->b_vp->v_object;
    vfs_setdirty(bp);
retry:
    for (int i = 0; i < bp->b_npages; i++)
        if (vm_page_sleep_busy(bp->b_pages[i], false, "vbpage")) goto retry;
    bool bogus = false;
    int64_t foff = bp->b_offset;
    for (int i = 0; i < bp->b_npages; i++) {
        vm_page* m = bp->b_pages[i];
        m->flags &= ~PG_ZERO;
        if (!(bp->b_flags & B_CLUSTER)) {
            vm_object_pip_add(obj, 1);
            vm_page_io_start(m);
        }
        vm_page_protect_none(m);
        if (clear_modify) {
            int base, len;
            page_span(bp, foff, &base, &len);
            if (len > 0) vm_page_set_validclean(m, base, len);
        } else if (m->valid == VM_PAGE_BITS_ALL && !(bp->b_flags & B_CACHE)) {
            bp->b_pages[i] = bogus_page;
            bogus = true;
        }
        foff = (foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK);
    }
    if (bogus) pmap_qenter(trunc_page(buf_va(bp->b_data)), bp->b_pages, bp->b_npages);
}

void vfs_unbusy_pages(buf* bp) {
    runningbufwakeup(bp);
    if (!(bp->b_flags & B_VMIO)) return;
    vm_object* obj = bp->b_vp->v_object;
    for (int i = 0; i < bp->b_npages; i++) {
        vm_page* m = bp->b_pages[i];
        if (m == bogus_page) {
            m = vm_page_lookup(obj, static_cast<vm_pindex_t>(bp->b_offset >> PAGE_SHIFT) + static_cast<vm_pindex_t>(i));
            if (m == nullptr) panic("vfs_unbusy_pages: page missing\n");
            bp->b_pages[i] = m;
            pmap_qenter(trunc_page(buf_va(bp->b_data)), bp->b_pages, bp->b_npages);
        }
        vm_object_pip_subtract(obj, 1);
        m->flags &= ~PG_ZERO;
        vm_page_io_finish(m);
    }
}

void vfs_bio_clrbuf(buf* bp) {
    bp->b_fsword = 0;
    if ((bp->b_flags & (B_VMIO | B_MALLOC)) != B_VMIO) {
        memset(bp->b_data, 0, static_cast<size_t>(bp->b_bufsize));
        bp->b_resid = 0;
        return;
    }
    bp->b_flags &= ~(B_INVAL | B_ERROR);
    if (bp->b_npages == 1 && bp->b_bufsize < static_cast<long>(PAGE_SIZE) && (bp->b_offset & PAGE_MASK) == 0) {
        vm_page* m = bp->b_pages[0];
        uint8_t mask = static_cast<uint8_t>((1u << (bp->b_bufsize / DEV_BSIZE)) - 1);
        if ((m->valid & mask) != mask && !(m->flags & PG_ZERO)) memset(bp->b_data, 0, static_cast<size_t>(bp->b_bufsize));
        m->valid |= mask;
        bp->b_resid = 0;
        return;
    }
    caddr_t sa = bp->b_data;
    for (int i = 0; i < bp->b_npages; i++, sa = reinterpret_cast<caddr_t>(trunc_page(buf_va(sa)) + PAGE_SIZE)) {
        vm_page* m = bp->b_pages[i];
        vm_offset_t ea = min<vm_offset_t>(trunc_page(buf_va(sa)) + PAGE_SIZE,
                                          buf_va(bp->b_data) + static_cast<vm_offset_t>(bp->b_bufsize));
        int j = static_cast<int>((buf_va(sa) & PAGE_MASK) / DEV_BSIZE);
        uint8_t mask = static_cast<uint8_t>(((1u << ((ea - buf_va(sa)) / DEV_BSIZE)) - 1) << j);
        if ((m->valid & mask) == mask) continue;
        if (!(m->flags & PG_ZERO)) {
            if ((m->valid & mask) == 0) {
                memset(sa, 0, ea - buf_va(sa));
            } else {
                for (caddr_t p = sa; buf_va(p) < ea; p += DEV_BSIZE, j++)
                    if (!(m->valid & (1u << j))) memset(p, 0, DEV_BSIZE);
            }
        }
        m->valid |= mask;
        m->flags &= ~PG_ZERO;
    }
    bp->b_resid = 0;
}

}  // namespace rk
