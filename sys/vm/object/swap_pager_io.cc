// Swap transfers: clusters of pages read and written through physical buffers addressed to
// swapdev_vp, their completion, and block I/O on swap objects for the vnode disk.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

// Twenty-second waits a reader sits through before it gives a silent swap device up.
constexpr int kSwapPatience = 3;
constexpr int kSwapWaitTicksPerSecond = 1;

static int swap_wait_ticks() { return 20 * hz * kSwapWaitTicksPerSecond; }

static vm_offset_t window(const buf* bp) { return reinterpret_cast<vm_offset_t>(bp->b_data); }

// A buffer of the budget, waiting at most kSwapPatience periods: a device that never answers
// holds its buffers for ever, and the next reader must not wait for them without end.
static buf* swp_getpbuf(int* budget) {
    int waits = 0;
    SplGuard g(splvm);
    for (;;) {
        if (buf* bp = trypbuf(budget)) {
            bp->b_caller1 = nullptr;
            return bp;
        }
        const void* chan = budget;
        if (*budget != 0) {
            bswneeded = 1;
            chan = &bswneeded;
        }
        if (tsleep(chan, PVM, "wswbuf0", swap_wait_ticks()) == EWOULDBLOCK && ++waits >= kSwapPatience)
            return nullptr;
    }
}

// The name of the device a swap block lies on, for messages.
static const char* swap_devname(daddr_t blk, int npages) {
    int index;
    daddr_t devpage;
    if (swap_stripe_locate(blk, npages, &index, &devpage) != 0 || swdevt[index].sw_device == nullptr) return "?";
    return devtoname(swdevt[index].sw_device);
}

int swap_pager_getpages(vm_object* object, vm_page** m, int count, int reqpage) {
    vm_page* mreq = m[reqpage];
    if (mreq->object != object) panic("swap_pager_getpages: object mismatch %p/%p", object, mreq->object);
    int i = reqpage, j = reqpage + 1;
    daddr_t blk;
    {
        SplGuard g(splvm);
        blk = swp_pager_meta_ctl(object, mreq->pindex, 0);
        if (blk != SWAPBLK_NONE) {
            for (i = reqpage - 1; i >= 0; --i) {
                daddr_t iblk = swp_pager_meta_ctl(object, m[i]->pindex, 0);
                if (iblk != blk - (reqpage - i) || ((blk ^ iblk) & kDmmaxMask)) break;
            }
            ++i;
            for (j = reqpage + 1; j < count; ++j) {
                daddr_t jblk = swp_pager_meta_ctl(object, m[j]->pindex, 0);
                if (jblk != blk + (j - reqpage) || ((blk ^ jblk) & kDmmaxMask)) break;
            }
        }
        for (int k = 0; k < count; ++k)
            if (k < i || k >= j) vm_page_free(m[k]);
    }
    if (blk == SWAPBLK_NONE) return VM_PAGER_FAIL;
    buf* bp = swp_getpbuf(&nsw_rcount);
    if (bp == nullptr) return VM_PAGER_ERROR;
    int n = j - i;
    pmap_qenter(window(bp), m + i, n);
    bp->b_flags = B_READ | B_CALL;
    bp->b_iodone = swp_pager_async_iodone;
    bp->b_blkno = blk - (reqpage - i);
    bp->b_bcount = bp->b_bufsize = n * PAGE_SIZE;
    bp->b_pager_reqpage = reqpage - i;
    {
        SplGuard g(splvm);
        for (int k = 0; k < n; ++k) {
            m[i + k]->flags |= PG_SWAPINPROG;
            bp->b_pages[k] = m[i + k];
        }
    }
    bp->b_npages = n;
    pbgetvp(swapdev_vp, bp);
    cnt.v_swapin++;
    cnt.v_swappgsin += n;
    vm_object_pip_add(object, n);
    bp->b_lock.lk_lockholder = LK_KERNPROC;
    VOP_STRATEGY(bp->b_vp, bp);

    SplGuard g(splvm);
    int waits = 0;
    while (mreq->flags & PG_SWAPINPROG) {
        mreq->flags |= PG_WANTED | PG_REFERENCED;
        cnt.v_intrans++;
        if (tsleep(mreq, PSWP, "swread", swap_wait_ticks()) != EWOULDBLOCK) continue;
        printf("swap_pager: indefinite wait buffer: device: %s, blkno: %ld, size: %ld\n",
               swap_devname(static_cast<daddr_t>(blk - (reqpage - i)), n), static_cast<long>(bp->b_blkno),
               bp->b_bcount);
        if (++waits < kSwapPatience) continue;
        // The device is not answering. Its transfer keeps the pages (a late answer still
        // writes into them), taken out of the object so that nobody waits on them; the
        // completion frees them.
        for (int k = 0; k < n; ++k) {
            vm_page* p = bp->b_pages[k];
            p->flags |= PG_BUSY;
            vm_page_remove(p);
        }
        vm_object_pip_subtract(object, n);
        bp->b_caller1 = bp;
        printf("swap_pager: giving up read of blkno %ld\n", static_cast<long>(bp->b_blkno));
        return VM_PAGER_ERROR;
    }
    return mreq->valid == VM_PAGE_BITS_ALL ? VM_PAGER_OK : VM_PAGER_ERROR;
}

static void swp_pager_sync_iodone(buf* bp) {
    bp->b_flags |= B_DONE;
    bp->b_flags &= ~B_ASYNC;
    wakeup(bp);
}

// Budgets follow vm.swap_async_max, within [1, nswbuf / 2].
static void swp_adjust_async_budget() {
    if (swap_async_max == nsw_wcount_async_max) return;
    int n = swap_async_max;
    if (n > nswbuf / 2) n = nswbuf / 2;
    if (n < 1) n = 1;
    swap_async_max = n;
    SplGuard g(splvm);
    if (nsw_wcount_async + n - nsw_wcount_async_max >= 0) {
        nsw_wcount_async += n - nsw_wcount_async_max;
        nsw_wcount_async_max = n;
        wakeup(&nsw_wcount_async);
    }
}

void swap_pager_putpages(vm_object* object, vm_page** m, int count, bool sync, int* rtvals) {
    if (count != 0 && m[0]->object != object)
        panic("swap_pager_getpages: object mismatch %p/%p", object, m[0]->object);
    if (object->type != OBJT_SWAP) {
        SplGuard g(splvm);
        swp_pager_meta_build(object, 0, SWAPBLK_NONE);
    }
    if (curproc == nullptr || curproc != pageproc) sync = true;
    swp_adjust_async_budget();
    const int maxrun = nsw_cluster_max < SWAP_META_PAGES ? nsw_cluster_max : SWAP_META_PAGES;
    for (int i = 0, n; i < count; i += n) {
        n = count - i < maxrun ? count - i : maxrun;
        daddr_t blk;
        {
            SplGuard g(splvm);
            while ((blk = swp_pager_getswapspace(n)) == SWAPBLK_NONE && n > 4) n >>= 1;
            if (blk == SWAPBLK_NONE) {
                for (int j = 0; j < n; ++j) rtvals[i + j] = VM_PAGER_FAIL;
                continue;
            }
            int t = swp_stripe_trim(blk, n);
            if (t < n) {
                swp_pager_freeswapspace(blk + t, n - t);
                n = t;
            }
        }
        buf* bp = sync ? swp_getpbuf(&nsw_wcount_sync) : swp_getpbuf(&nsw_wcount_async);
        if (bp == nullptr) {
            SplGuard g(splvm);
            swp_pager_freeswapspace(blk, n);
            for (int j = 0; j < n; ++j) rtvals[i + j] = VM_PAGER_FAIL;
            continue;
        }
        bp->b_flags = B_CALL | (sync ? 0 : B_ASYNC);
        pmap_qenter(window(bp), m + i, n);
        bp->b_bcount = bp->b_bufsize = n * PAGE_SIZE;
        bp->b_blkno = blk;
        pbgetvp(swapdev_vp, bp);
        {
            SplGuard g(splvm);
            for (int j = 0; j < n; ++j) {
                vm_page* mj = m[i + j];
                swp_pager_meta_build(mj->object, mj->pindex, blk + j);
                vm_page_dirty(mj);
                rtvals[i + j] = VM_PAGER_OK;
                mj->flags |= PG_SWAPINPROG;
                bp->b_pages[j] = mj;
            }
        }
        bp->b_npages = n;
        bp->b_dirtyoff = 0;
        bp->b_dirtyend = static_cast<int>(bp->b_bcount);
        cnt.v_swapout++;
        cnt.v_swappgsout += n;
        if (sync) {
            bp->b_iodone = swp_pager_sync_iodone;
            VOP_STRATEGY(bp->b_vp, bp);
            {
                SplGuard g(splbio);
                while ((bp->b_flags & B_DONE) == 0) tsleep(bp, PVM, "swwrt", 0);
            }
            for (int j = 0; j < n; ++j) rtvals[i + j] = VM_PAGER_PEND;
            swp_pager_async_iodone(bp);
        } else {
            bp->b_iodone = swp_pager_async_iodone;
            bp->b_lock.lk_lockholder = LK_KERNPROC;
            for (int j = 0; j < n; ++j) rtvals[i + j] = VM_PAGER_PEND;
            VOP_STRATEGY(bp->b_vp, bp);
        }
    }
}

// The completion of a transfer a reader gave up: its pages belong to no object any more.
static void swp_pager_abandoned_iodone(buf* bp) {
    for (int i = 0; i < bp->b_npages; ++i) {
        vm_page* m = bp->b_pages[i];
        m->flags &= ~(PG_SWAPINPROG | PG_BUSY);
        vm_page_free(m);
    }
}

void swp_pager_async_iodone(buf* bp) {
    bp->b_flags |= B_DONE;
    bool reading = (bp->b_flags & B_READ) != 0;
    if (bp->b_flags & B_ERROR)
        printf("swap_pager: I/O error - %s failed; blkno %ld,size %ld, error %d\n", reading ? "pagein" : "pageout",
               static_cast<long>(bp->b_blkno), bp->b_bcount, bp->b_error);
    SplGuard g(splvm);
    pmap_qremove(window(bp), bp->b_npages);
    vm_object* object = bp->b_npages > 0 ? bp->b_pages[0]->object : nullptr;
    if (bp->b_caller1 != nullptr) {
        swp_pager_abandoned_iodone(bp);
        object = nullptr;
    } else {
        for (int i = 0; i < bp->b_npages; ++i) {
            vm_page* m = bp->b_pages[i];
            m->flags &= ~PG_SWAPINPROG;
            if (bp->b_flags & B_ERROR) {
                if (reading) {
                    m->valid = 0;
                    m->flags &= ~PG_ZERO;
                    if (i != bp->b_pager_reqpage) vm_page_free(m);
                    else if (m->flags & PG_WANTED) {
                        m->flags &= ~PG_WANTED;
                        wakeup(m);
                    }
                } else {
                    vm_page_dirty(m);
                    vm_page_activate(m);
                    vm_page_io_finish(m);
                }
            } else if (reading) {
                pmap_clear_modify(m);
                m->valid = VM_PAGE_BITS_ALL;
                m->dirty = 0;
                m->flags &= ~PG_ZERO;
                if (i != bp->b_pager_reqpage) {
                    vm_page_deactivate(m);
                    vm_page_wakeup(m);
                } else if (m->flags & PG_WANTED) {
                    m->flags &= ~PG_WANTED;
                    wakeup(m);
                }
            } else {
                pmap_clear_modify(m);
                m->dirty = 0;
                vm_page_io_finish(m);
                if (vm_page_count_severe() && vm_page_try_to_cache(m)) continue;
                pmap_page_protect(m, VM_PROT_READ);
            }
        }
    }
    if (object != nullptr) vm_object_pip_subtract(object, bp->b_npages);
    int* budget = reading ? &nsw_rcount : (bp->b_flags & B_ASYNC) ? &nsw_wcount_async : &nsw_wcount_sync;
    relpbuf(bp, budget);
}

// ---------------------------------------------------------------- block I/O on swap objects

static void swap_chain_start(buf* nbp) {
    if (nbp->b_flags & B_READ) {
        cnt.v_swapin++;
        cnt.v_swappgsin += static_cast<u_int>(nbp->b_bcount / PAGE_SIZE);
    } else {
        cnt.v_swapout++;
        cnt.v_swappgsout += static_cast<u_int>(nbp->b_bcount / PAGE_SIZE);
        nbp->b_dirtyend = static_cast<int>(nbp->b_bcount);
    }
    flushchainbuf(nbp);
}

void swap_pager_strategy(vm_object* object, buf* bp) {
    if (bp->b_bcount & PAGE_MASK) {
        bp->b_error = EINVAL;
        bp->b_flags |= B_ERROR | B_INVAL;
        biodone(bp);
        printf("swap_pager_strategy: bp %p b_vp %p blk %d size %d, not page bounded\n", static_cast<void*>(bp),
               static_cast<void*>(bp->b_vp), static_cast<int>(bp->b_blkno), static_cast<int>(bp->b_bcount));
        return;
    }
    bp->b_error = 0;
    bp->b_flags &= ~B_ERROR;
    bp->b_resid = bp->b_bcount;
    vm_pindex_t start = static_cast<vm_pindex_t>(bp->b_blkno);
    int count = static_cast<int>(bp->b_bcount / PAGE_SIZE);
    caddr_t data = bp->b_data;
    if (bp->b_flags & B_FREEBUF) {
        swap_pager_freespace(object, start, static_cast<vm_size_t>(count));
        bp->b_resid = 0;
        biodone(bp);
        return;
    }
    bool reading = (bp->b_flags & B_READ) != 0;
    bool sync = (bp->b_flags & B_ASYNC) == 0;
    buf* nbp = nullptr;
    intrmask_t s = splvm();
    for (int i = 0; i < count; ++i) {
        daddr_t blk = swp_pager_meta_ctl(object, start + i, 0);
        if (!reading && blk == SWAPBLK_NONE) {
            blk = swp_pager_getswapspace(1);
            if (blk == SWAPBLK_NONE) {
                bp->b_error = ENOMEM;
                bp->b_flags |= B_ERROR;
                break;
            }
            swp_pager_meta_build(object, start + i, blk);
        }
        // A child ends where the blocks stop being consecutive or change stripe.
        if (nbp != nullptr &&
            (blk == SWAPBLK_NONE || nbp->b_blkno + nbp->b_bcount / PAGE_SIZE != blk ||
             ((nbp->b_blkno ^ blk) & kDmmaxMask) != 0)) {
            splx(s);
            swap_chain_start(nbp);
            s = splvm();
            nbp = nullptr;
        }
        caddr_t page = data + static_cast<ptrdiff_t>(i) * PAGE_SIZE;
        if (blk == SWAPBLK_NONE) {  // a read of a page never written: zeros
            memset(page, 0, PAGE_SIZE);
            bp->b_resid -= PAGE_SIZE;
            continue;
        }
        if (nbp == nullptr) {
            splx(s);
            nbp = getchainbuf(bp, swapdev_vp, bp->b_flags & (B_READ | B_ASYNC));
            s = splvm();
            nbp->b_blkno = blk;
            nbp->b_bcount = 0;
            nbp->b_data = page;
        }
        nbp->b_bcount += PAGE_SIZE;
    }
    splx(s);
    if (nbp != nullptr) swap_chain_start(nbp);
    if (sync)
        waitchainbuf(bp, 0, true);
    else
        autochaindone(bp);
}

}  // namespace rk
