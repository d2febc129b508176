// Releasing buffers to the free queues (brelse, bqrelse). At splbio: completion calls these
// from disk interrupts.
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

bool buf_vm_short() { return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_min; }

// A device that is gone (ENXIO) never takes the write; any other error is retried a few times
// before the data is given up, so a failing disk cannot keep the dirty count at its limit
// and stop every writer in bwillwrite.
bool buf_write_hopeless(const buf* bp) {
    return bp->b_error == ENXIO || bp->b_wfailures >= kWriteRetries;
}

void buf_write_lost(buf* bp, int error) {
    printf("vfs_bio: write of block %d failed %d times (error %d): data lost\n", bp->b_lblkno, bp->b_wfailures,
           error);
    if (bp->b_vp != nullptr) {
        bp->b_vp->v_wberror = error != 0 ? error : EIO;
        bp->b_vp->v_wblost++;
    }
}

static void brelse_invalidate(buf* bp) {
    bp->b_flags |= B_INVAL;
    if (bp->b_dep != nullptr && bioops.io_deallocate != nullptr) bioops.io_deallocate(bp);
    if (bp->b_flags & B_DELWRI) {
        --numdirtybuffers;
        numdirtywakeup(lodirtybuffers);
    }
    bp->b_flags &= ~(B_DELWRI | B_CACHE | B_FREEBUF);
    if (!(bp->b_flags & B_VMIO)) {
        if (bp->b_bufsize) allocbuf(bp, 0);
        if (bp->b_vp != nullptr) brelvp(bp);
    }
}

// Puts back the real pages of bogus entries from index i on.
static void brelse_unbogus(buf* bp, int i) {
    vm_object* obj = bp->b_vp->v_object;
    vm_pindex_t poff = static_cast<vm_pindex_t>(bp->b_offset >> PAGE_SHIFT);
    for (int j = i; j < bp->b_npages; j++) {
        if (bp->b_pages[j] != bogus_page) continue;
        vm_page* m = vm_page_lookup(obj, poff + static_cast<vm_pindex_t>(j));
        if (m == nullptr) panic("brelse: page missing\n");
        bp->b_pages[j] = m;
    }
    if (!(bp->b_flags & B_INVAL))
        pmap_qenter(trunc_page(reinterpret_cast<vm_offset_t>(bp->b_data)), bp->b_pages, bp->b_npages);
}

static void brelse_vmio_pages(buf* bp) {
    int64_t foff = bp->b_offset;
    int resid = static_cast<int>(bp->b_bufsize);
    for (int i = 0; i < bp->b_npages; i++) {
        vm_page* m = bp->b_pages[i];
        m->flags &= ~PG_ZERO;
        if (m == bogus_page) {
            brelse_unbogus(bp, i);
            m = bp->b_pages[i];
        }
        int poff = static_cast<int>(foff & PAGE_MASK);
        int presid = min(resid, static_cast<int>(PAGE_SIZE) - poff);
        // Metadata (negative offsets) too: a freed indirect block's pages must not become the
        // contents of the next block given its name.
        if ((bp->b_flags & (B_NOCACHE | B_ERROR)) && presid > 0) vm_page_set_invalid(m, poff, presid);
        resid -= presid;
        foff = (foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK);
    }
    if (bp->b_flags & (B_INVAL | B_RELBUF)) vfs_vmio_release(bp);
}

static void brelse_queue(buf* bp) {
    if (bp->b_bufsize == 0) {
        bp->b_flags |= B_INVAL;
        bp->b_xflags &= ~BX_BKGRDWRITE;
        if (bp->b_xflags & BX_BKGRDINPROG) panic("losing buffer 1");
        bp->b_qindex = bp->b_kvasize ? QUEUE_EMPTYKVA : QUEUE_EMPTY;
        bufqueues[bp->b_qindex].insert_head(bp);
        BufHashHead::remove(bp);
        invalhash.insert_head(bp);
        bp->b_dev = nullptr;
    } else if (bp->b_flags & (B_ERROR | B_INVAL | B_NOCACHE | B_RELBUF)) {
        bp->b_flags |= B_INVAL;
        bp->b_xflags &= ~BX_BKGRDWRITE;
        if (bp->b_xflags & BX_BKGRDINPROG) panic("losing buffer 2");
        bp->b_qindex = QUEUE_CLEAN;
        bufqueues[QUEUE_CLEAN].insert_head(bp);
        BufHashHead::remove(bp);
        invalhash.insert_head(bp);
        bp->b_dev = nullptr;
    } else if (bp->b_flags & B_LOCKED) {
        bp->b_qindex = QUEUE_LOCKED;
        bufqueues[QUEUE_LOCKED].insert_tail(bp);
    } else {
        bool dirty = bp->b_flags & B_DELWRI, age = bp->b_flags & B_AGE;
        bp->b_qindex = dirty ? QUEUE_DIRTY : QUEUE_CLEAN;
        if (age)
            bufqueues[bp->b_qindex].insert_head(bp);
        else
            bufqueues[bp->b_qindex].insert_tail(bp);
    }
}

static void release_tail(buf* bp) {
    bp->b_flags &= ~(B_ORDERED | B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF);
    BUF_UNLOCK(bp);
}

void brelse(buf* bp) {
    SplGuard g(splbio);
    if (bp->b_flags & B_LOCKED) bp->b_flags &= ~B_ERROR;
    if ((bp->b_flags & (B_READ | B_ERROR | B_INVAL)) == B_ERROR) {
        // A failed write: kept as a delayed write to try again, unless it cannot succeed.
        bp->b_wfailures++;
        if (buf_write_hopeless(bp)) {
            buf_write_lost(bp, bp->b_error);
            bp->b_flags |= B_NOCACHE;
        } else {
            bp->b_flags &= ~B_ERROR;
            bdirty(bp);
        }
    }
    if ((bp->b_flags & (B_NOCACHE | B_INVAL | B_ERROR | B_FREEBUF)) || bp->b_bufsize <= 0) brelse_invalidate(bp);
    if (bp->b_flags & B_DELWRI)
        bp->b_flags &= ~B_RELBUF;
    else if (buf_vm_short() && !(bp->b_xflags & BX_BKGRDINPROG))
        bp->b_flags |= B_RELBUF;
    if (bp->b_flags & B_VMIO) brelse_vmio_pages(bp);
    if (bp->b_qindex != QUEUE_NONE) panic("brelse: free buffer onto another queue???");
    if (BUF_REFCNT(bp) > 1) panic("brelse: multiple refs");
    brelse_queue(bp);
    if ((bp->b_flags & (B_INVAL | B_DELWRI)) == (B_INVAL | B_DELWRI)) {
        bp->b_flags &= ~B_DELWRI;
        --numdirtybuffers;
        numdirtywakeup(lodirtybuffers);
    }
    if ((bp->b_flags & (B_LOCKED | B_DELWRI)) == 0) bufcountwakeup();
    if (bp->b_bufsize || bp->b_kvasize) bufspacewakeup();
    release_tail(bp);
}

void bqrelse(buf* bp) {
    SplGuard g(splbio);
    if (bp->b_qindex != QUEUE_NONE) panic("bqrelse: free buffer onto another queue???");
    if (BUF_REFCNT(bp) > 1) panic("bqrelse: multiple refs");
    if (bp->b_flags & B_LOCKED) {
        bp->b_flags &= ~B_ERROR;
        bp->b_qindex = QUEUE_LOCKED;
        bufqueues[QUEUE_LOCKED].insert_tail(bp);
    } else if (bp->b_flags & B_DELWRI) {
        bp->b_qindex = QUEUE_DIRTY;
        bufqueues[QUEUE_DIRTY].insert_tail(bp);
    } else if (buf_vm_short()) {
        brelse(bp);
        return;
    } else {
        bp->b_qindex = QUEUE_CLEAN;
        bufqueues[QUEUE_CLEAN].insert_tail(bp);
    }
    if (!(bp->b_flags & B_LOCKED) && ((bp->b_flags & B_INVAL) || !(bp->b_flags & B_DELWRI))) bufcountwakeup();
    if (bp->b_bufsize && !(bp->b_flags & B_DELWRI)) bufspacewakeup();
    release_tail(bp);
}

}  // namespace rk
