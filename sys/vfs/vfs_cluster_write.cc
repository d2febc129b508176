// Clustered writes: a vnode's sequential writes are delayed until a run of blocks contiguous on
// the disk is complete, then written as one transfer (cluster_wbuild). Members are taken with
// non-blocking locks only.
#include "kern/proc/ucred.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/mount.h"
#include "vfs/vfs_bio_priv.h"
#include "vfs/vnode.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager_buf.h"
#include "vm/vm_pmap.h"

namespace rk {


int write_behind = 1;
SYSCTL_INT(_vfs, OID_AUTO, write_behind, CTLFLAG_RW, &write_behind, 0);

static vm_offset_t buf_va(const void* p) { return reinterpret_cast<vm_offset_t>(p); }

// Whether the cached block tbp may be member i of the cluster bp.
static bool wbuild_eligible(const buf* bp, const buf* tbp, int i, long size, int maxio) {
    constexpr uint32_t kSame = B_VMIO | B_NEEDCOMMIT;
    return (tbp->b_flags & kSame) == (bp->b_flags & kSame) &&
           (tbp->b_flags & (B_DELWRI | B_CLUSTEROK | B_INVAL | B_LOCKED)) == (B_DELWRI | B_CLUSTEROK) &&
           tbp->b_wcred == bp->b_wcred && tbp->b_bcount == size &&
           tbp->b_blkno == bp->b_blkno + static_cast<int64_t>(i) * (size / DEV_BSIZE) &&
           (bp->b_npages + tbp->b_npages) <= maxio / static_cast<int>(PAGE_SIZE);
}

// Adds a locked member, off its queue, to the cluster; false (the member released) when a
// page of a later member is busy.
static bool wbuild_add(buf* bp, buf* tbp, long size, bool first) {
    if (tbp->b_dep != nullptr && bioops.io_start != nullptr) bioops.io_start(tbp);
    if (tbp->b_flags & B_VMIO) {
        for (int j = 0; !first && j < tbp->b_npages; j++) {
            if (tbp->b_pages[j]->busy || (tbp->b_pages[j]->flags & PG_BUSY)) {
                bqrelse(tbp);
                return false;
            }
        }
        vm_object* obj = tbp->b_vp->v_object;
        for (int j = 0; j < tbp->b_npages; j++) {
            vm_page* m = tbp->b_pages[j];
            vm_page_io_start(m);
            vm_object_pip_add(obj, 1);
            if (bp->b_npages == 0 || bp->b_pages[bp->b_npages - 1] != m) bp->b_pages[bp->b_npages++] = m;
        }
    }
    bp->b_bcount += size;
    bp->b_bufsize += size;
    SplGuard g(splbio);
    bundirty(tbp);
    tbp->b_flags &= ~(B_READ | B_DONE | B_ERROR);
    tbp->b_flags |= B_ASYNC;
    reassignbuf(tbp, tbp->b_vp);
    ++tbp->b_vp->v_numoutput;
    BUF_KERNPROC(tbp);
    tbp->b_cluster.next = nullptr;
    if (bp->b_cluster.tail != nullptr)
        bp->b_cluster.tail->b_cluster.next = tbp;
    else
        bp->b_cluster.head = tbp;
    bp->b_cluster.tail = tbp;
    return true;
}

// Takes member i at lbn for the cluster; false where the cluster ends.
static bool wbuild_take(buf* bp, vnode* vp, daddr_t lbn, int i, long size, int maxio) {
    buf* tbp;
    {
        SplGuard g(splbio);
        tbp = gbincore(vp, lbn);
        if (tbp == nullptr || BUF_REFCNT(tbp) != 0 || !wbuild_eligible(bp, tbp, i, size, maxio) ||
            BUF_LOCK(tbp, LK_NOWAIT) != 0)
            return false;
        bremfree(tbp);
        tbp->b_flags &= ~B_DONE;
    }
    return wbuild_add(bp, tbp, size, false);
}

// The first member: locked and off its queue, or null when the block is skipped.
static buf* wbuild_first(vnode* vp, daddr_t lbn) {
    SplGuard g(splbio);
    buf* tbp = gbincore(vp, lbn);
    if (tbp == nullptr || (tbp->b_flags & (B_LOCKED | B_INVAL | B_DELWRI)) != B_DELWRI ||
        BUF_LOCK(tbp, LK_NOWAIT) != 0)
        return nullptr;
    bremfree(tbp);
    tbp->b_flags &= ~B_DONE;
    return tbp;
}

int cluster_wbuild(vnode* vp, long size, daddr_t start_lbn, int len) {
    int totalwritten = 0;
    int maxio = buf_iosize_max(vp);
    while (len > 0) {
        buf* tbp = wbuild_first(vp, start_lbn);
        if (tbp == nullptr) {
            ++start_lbn;
            --len;
            continue;
        }
        buf* bp;
        if (!(tbp->b_flags & B_CLUSTEROK) || (tbp->b_flags & B_MALLOC) || tbp->b_bcount != tbp->b_bufsize ||
            tbp->b_bcount != size || len == 1 || (bp = getpbuf(&cluster_pbuf_freecnt)) == nullptr) {
            totalwritten += static_cast<int>(tbp->b_bufsize);
            bawrite(tbp);
            ++start_lbn;
            --len;
            continue;
        }
        bp->b_cluster = {};
        bp->b_bcount = bp->b_bufsize = 0;
        bp->b_npages = 0;
        if (tbp->b_wcred != nullptr) {
            bp->b_wcred = tbp->b_wcred;
            crhold(bp->b_wcred);
        }
        bp->b_blkno = tbp->b_blkno;
        bp->b_lblkno = tbp->b_lblkno;
        bp->b_offset = tbp->b_offset;
        bp->b_data = reinterpret_cast<caddr_t>((buf_va(bp->b_data) & ~static_cast<vm_offset_t>(PAGE_MASK)) |
                                               (buf_va(tbp->b_data) & PAGE_MASK));
        bp->b_flags |= B_CALL | B_CLUSTER | (tbp->b_flags & (B_VMIO | B_NEEDCOMMIT));
        bp->b_iodone = cluster_callback;
        pbgetvp(vp, bp);
        (void)wbuild_add(bp, tbp, size, true);
        int i = 1;
        while (i < len && wbuild_take(bp, vp, start_lbn + i, i, size, maxio)) i++;
        pmap_qenter(trunc_page(buf_va(bp->b_data)), bp->b_pages, bp->b_npages);
        if (bp->b_bufsize > bp->b_kvasize)
            panic("cluster_wbuild: b_bufsize(%ld) > b_kvasize(%d)\n", bp->b_bufsize, bp->b_kvasize);
        bp->b_kvasize = static_cast<int>(bp->b_bufsize);
        totalwritten += static_cast<int>(bp->b_bufsize);
        bp->b_dirtyoff = 0;
        bp->b_dirtyend = static_cast<int>(bp->b_bufsize);
        bawrite(bp);
        start_lbn += i;
        len -= i;
    }
    return totalwritten;
}

}  // namespace rk
