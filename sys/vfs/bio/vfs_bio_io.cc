// Buffer I/O: reading, writing now, later or in the background, completion and the throttles
// on dirty buffers and write I/O in flight. Completion runs at splbio from disk interrupts.
#include "kern/cred/ucred.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "machine/kstack.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

constexpr int kBioWaitPri = 16;
constexpr int kDrainPri = 4;

void vfs_bio_count_io(bool read) {
    proc* p = curproc;
    if (p == nullptr || p->p_stats == nullptr) return;
    if (read)
        p->p_stats->p_ru.ru_inblock++;
    else
        p->p_stats->p_ru.ru_oublock++;
}

static void set_rcred(buf* bp, cred* cr) {
    if (bp->b_rcred == nullptr && cr != nullptr) {
        crhold(cr);
        bp->b_rcred = cr;
    }
}

// Starts a read of a buffer that getblk returned without B_CACHE.
static void bread_start(vnode* vp, buf* bp, cred* cr, bool async) {
    vfs_bio_count_io(true);
    bp->b_flags |= B_READ;
    bp->b_flags &= ~(B_INVAL | B_ERROR);
    bp->b_fsword = 0;
    if (async) bp->b_flags |= B_ASYNC;
    set_rcred(bp, cr);
    vfs_busy_pages(bp, 0);
    if (async) BUF_KERNPROC(bp);
    VOP_STRATEGY(vp, bp);
}

int bread(vnode* vp, daddr_t blkno, int size, cred* cr, buf** bpp) {
    buf* bp = getblk(vp, blkno, size, 0, 0);
    *bpp = bp;
    if (bp->b_flags & B_CACHE) return 0;
    bread_start(vp, bp, cr, false);
    return biowait(bp);
}

int breadn(vnode* vp, daddr_t blkno, int size, const daddr_t* rablkno, const int* rabsize, int nra, cred* cr,
           buf** bpp) {
    buf* bp = getblk(vp, blkno, size, 0, 0);
    *bpp = bp;
    bool readwait = false;
    if (!(bp->b_flags & B_CACHE)) {
        bread_start(vp, bp, cr, false);
        readwait = true;
    }
    for (int i = 0; i < nra; i++) {
        if (inmem(vp, rablkno[i])) continue;
        buf* rabp = getblk(vp, rablkno[i], rabsize[i], 0, 0);
        if (rabp->b_flags & B_CACHE)
            brelse(rabp);
        else
            bread_start(vp, rabp, cr, true);
    }
    return readwait ? biowait(bp) : 0;
}

static void vfs_backgroundwritedone(buf* bp) {
    SplGuard g(splbio);
    buf* origbp = gbincore(bp->b_vp, bp->b_lblkno);
    if (origbp == nullptr) panic("backgroundwritedone: lost buffer");
    if (bp->b_dep != nullptr && bioops.io_complete != nullptr) bioops.io_complete(bp);
    if (bp->b_dep != nullptr && bioops.io_movedeps != nullptr) bioops.io_movedeps(bp, origbp);
    origbp->b_xflags &= ~BX_BKGRDINPROG;
    if (origbp->b_xflags & BX_BKGRDWAIT) {
        origbp->b_xflags &= ~BX_BKGRDWAIT;
        wakeup(&origbp->b_xflags);
    }
    origbp->b_flags &= ~B_LOCKED;
    // The copy's failure is the buffer's: its data is dirty again, as any failed write is.
    if (bp->b_flags & B_ERROR) {
        origbp->b_error = bp->b_error;
        origbp->b_wfailures++;
        if (!buf_write_hopeless(origbp))
            bdirty(origbp);
        else
            buf_write_lost(origbp, bp->b_error);
    }
    if (BUF_LOCK(origbp, LK_NOWAIT) == 0) {
        bremfree(origbp);
        bqrelse(origbp);
    }
    bp->b_flags |= B_NOCACHE | B_READ;
    bp->b_flags &= ~(B_CACHE | B_CALL | B_DONE);
    bp->b_iodone = nullptr;
    biodone(bp);
}

// Writes a copy of bp while bp itself goes back to the cache; the copy is returned to write.
static buf* bwrite_background(buf* bp) {
    if (bp->b_flags & B_CALL) panic("bwrite: need chained iodone");
    buf* newbp = geteblk(static_cast<int>(bp->b_bufsize));
    memcpy(newbp->b_data, bp->b_data, static_cast<size_t>(bp->b_bufsize));
    bgetvp(bp->b_vp, newbp);
    newbp->b_lblkno = bp->b_lblkno;
    newbp->b_blkno = bp->b_blkno;
    newbp->b_offset = bp->b_offset;
    newbp->b_iodone = vfs_backgroundwritedone;
    newbp->b_flags |= B_ASYNC | B_CALL;
    newbp->b_flags &= ~B_INVAL;
    if (bp->b_dep != nullptr && bioops.io_movedeps != nullptr) bioops.io_movedeps(bp, newbp);
    bp->b_xflags |= BX_BKGRDINPROG;
    bp->b_flags |= B_LOCKED;
    bqrelse(bp);
    return newbp;
}

int bwrite(buf* bp) {
    if (bp->b_flags & B_INVAL) {
        brelse(bp);
        return 0;
    }
    uint32_t oldflags = bp->b_flags;
    if (BUF_REFCNT(bp) == 0) panic("bwrite: buffer is not busy???");
    {
        SplGuard g(splbio);
        if (bp->b_xflags & BX_BKGRDINPROG) {
            if (bp->b_flags & B_ASYNC) {
                g.lowered([bp] { bdwrite(bp); });
                return 0;
            }
            bp->b_xflags |= BX_BKGRDWAIT;
            tsleep(&bp->b_xflags, kBioWaitPri, "biord", 0);
            if (bp->b_xflags & BX_BKGRDINPROG) panic("bwrite: still writing");
        }
        bundirty(bp);
        if ((bp->b_xflags & BX_BKGRDWRITE) && (bp->b_flags & B_ASYNC) && !buf_vm_short() &&
            !buf_dirty_count_severe())
            bp = bwrite_background(bp);
        bp->b_flags &= ~(B_READ | B_DONE | B_ERROR);
        bp->b_flags |= B_WRITEINPROG | B_CACHE;
        bp->b_vp->v_numoutput++;
        vfs_busy_pages(bp, 1);
    }
    vfs_bio_count_io(false);
    if (oldflags & B_ASYNC) BUF_KERNPROC(bp);
    VOP_STRATEGY(bp->b_vp, bp);
    if (!(oldflags & B_ASYNC)) {
        int rtval = biowait(bp);
        brelse(bp);
        return rtval;
    }
    SplGuard g(splbio);
    while (runningbufspace > hirunningspace) {
        ++runningbufreq;
        tsleep(&runningbufreq, kDrainPri, "wdrain", 0);
    }
    return 0;
}

void bdirty(buf* bp) {
    bp->b_flags &= ~(B_READ | B_RELBUF);
    if (!(bp->b_flags & B_DELWRI)) {
        bp->b_flags |= B_DELWRI | B_DONE;
        reassignbuf(bp, bp->b_vp);
        ++numdirtybuffers;
        bd_wakeup((lodirtybuffers + hidirtybuffers) / 2);
    }
}

void bundirty(buf* bp) {
    if (bp->b_flags & B_DELWRI) {
        bp->b_flags &= ~B_DELWRI;
        reassignbuf(bp, bp->b_vp);
        --numdirtybuffers;
        numdirtywakeup(lodirtybuffers);
    }
    bp->b_flags &= ~B_DEFERRED;
}

void bdwrite(buf* bp) {
    if (BUF_REFCNT(bp) == 0) panic("bdwrite: buffer is not busy");
    if (bp->b_flags & B_INVAL) {
        brelse(bp);
        return;
    }
    bdirty(bp);
    bp->b_flags |= B_CACHE;
    // A block the map cannot resolve keeps its logical address for the strategy to refuse
    // (its write fails and is told), never a write to the disk's block 0.
    if (bp->b_lblkno == bp->b_blkno) {
        daddr_t bn = 0;
        if (VOP_BMAP(bp->b_vp, bp->b_lblkno, nullptr, &bn, nullptr, nullptr) == 0) bp->b_blkno = bn;
    }
    vfs_setdirty(bp);
    vfs_clean_pages(bp);
    bqrelse(bp);
    bd_wakeup((lodirtybuffers + hidirtybuffers) / 2);
}

void bawrite(buf* bp) {
    bp->b_flags |= B_ASYNC;
    (void)VOP_BWRITE(bp->b_vp, bp);
}

int bowrite(buf* bp) {
    bp->b_flags |= B_ORDERED | B_ASYNC;
    return VOP_BWRITE(bp->b_vp, bp);
}

int buf_dirty_count_severe() { return numdirtybuffers >= hidirtybuffers; }

void bwillwrite() {
    // Before the cache has its limits nobody is throttled: a zero limit would wait for ever.
    if (numdirtybuffers < hidirtybuffers || hidirtybuffers == 0) return;
    SplGuard g(splbio);
    while (numdirtybuffers >= hidirtybuffers) {
        bd_speedup();
        needsbuffer |= VFS_BIO_NEED_DIRTYFLUSH;
        tsleep(&needsbuffer, kBufLockPri, "flswai", 0);
    }
}

int biowait(buf* bp) {
    SplGuard g(splbio);
    while (!(bp->b_flags & B_DONE)) tsleep(bp, kBioWaitPri, (bp->b_flags & B_READ) ? "biord" : "biowr", 0);
    if (bp->b_flags & B_EINTR) {
        bp->b_flags &= ~B_EINTR;
        return EINTR;
    }
    if (bp->b_flags & B_ERROR) return bp->b_error ? bp->b_error : EIO;
    return 0;
}

void runningbufwakeup(buf* bp) {
    if (bp->b_runningbufspace == 0) return;
    runningbufspace -= static_cast<int>(bp->b_runningbufspace);
    bp->b_runningbufspace = 0;
    if (runningbufreq && runningbufspace <= lorunningspace) {
        runningbufreq = 0;
        wakeup(&runningbufreq);
    }
}

// The pages of a completed VM-backed buffer: real pages back, read data valid, busy counts down.
static void biodone_pages(buf* bp) {
    vm_object* obj = bp->b_vp->v_object;
    if (obj == nullptr) panic("biodone: no object");
    if ((bp->b_flags & (B_READ | B_FREEBUF | B_INVAL | B_NOCACHE | B_ERROR)) == B_READ) bp->b_flags |= B_CACHE;
    int64_t foff = bp->b_offset;
    int iosize = static_cast<int>(bp->b_bcount - bp->b_resid);
    bool remap = false;
    SplGuard g(splvm);
    for (int i = 0; i < bp->b_npages; i++) {
        int resid = static_cast<int>(((foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK)) - foff);
        resid = min(resid, iosize);
        vm_page* m = bp->b_pages[i];
        bool bogus = m == bogus_page;
        if (bogus) {
            m = vm_page_lookup(obj, static_cast<vm_pindex_t>(foff >> PAGE_SHIFT));
            if (m == nullptr) panic("biodone: page disappeared");
            bp->b_pages[i] = m;
            remap = true;
        }
        if ((bp->b_flags & B_READ) && !bogus && resid > 0)
            vm_page_set_validclean(m, static_cast<int>(foff & PAGE_MASK), resid);
        m->flags &= ~PG_ZERO;
        if (m->busy == 0) {
            printf("biodone: page busy < 0, pindex: %d, foff: 0x(%x,%x), resid: %d, index: %d\n",
                   static_cast<int>(m->pindex), static_cast<u_int>(foff >> 32), static_cast<u_int>(foff), resid, i);
            printf(" iosize: %ld, lblkno: %d, flags: 0x%lx, npages: %d\n", bp->b_bcount, bp->b_lblkno,
                   static_cast<unsigned long>(bp->b_flags), bp->b_npages);
            printf(" valid: 0x%x, dirty: 0x%x, wired: %d\n", m->valid, m->dirty, m->wire_count);
            panic("biodone: page busy < 0\n");
        }
        vm_page_io_finish(m);
        vm_object_pip_subtract(obj, 1);
        foff = (foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK);
        iosize -= resid;
    }
    if (remap) pmap_qenter(trunc_page(reinterpret_cast<vm_offset_t>(bp->b_data)), bp->b_pages, bp->b_npages);
}

void biodone(buf* bp) {
    kstack_probe();
    SplGuard g(splbio);
    bp->b_flags |= B_DONE;
    if (bp->b_flags & B_READ) bp->b_fsword = 0;
    runningbufwakeup(bp);
    // Buffers of drivers and tests, outside the cache, are only completed and woken.
    bool cached = buf_in_cache(bp);
    if ((bp->b_flags & B_FREEBUF) && cached) {
        brelse(bp);
        return;
    }
    if (!(bp->b_flags & B_READ)) {
        if (!(bp->b_flags & B_ERROR)) bp->b_wfailures = 0;
        // The pager's own buffers raise no pending-write count; cluster buffers do (bwrite).
        if (bp->b_vp != nullptr && (!(bp->b_flags & B_PAGING) || (bp->b_flags & B_CLUSTER))) vwakeup(bp);
    }
    if (bp->b_flags & B_CALL) {
        bp->b_flags &= ~B_CALL;
        bp->b_iodone(bp);
        return;
    }
    if (bp->b_dep != nullptr && bioops.io_complete != nullptr) bioops.io_complete(bp);
    if (bp->b_flags & B_VMIO) biodone_pages(bp);
    if ((bp->b_flags & B_ASYNC) && cached) {
        if (bp->b_flags & (B_NOCACHE | B_INVAL | B_ERROR | B_RELBUF))
            brelse(bp);
        else
            bqrelse(bp);
    } else {
        wakeup(bp);
    }
}

}  // namespace rk
