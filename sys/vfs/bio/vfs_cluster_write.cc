// Clustered writes: a vnode's sequential writes are delayed until a run of blocks contiguous on
// the disk is complete, then written as one transfer (cluster_wbuild). Members are taken with
// non-blocking locks only.
#include "kern/cred/ucred.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/bio/cluster_save.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {


int write_behind = 1;
SYSCTL_INT(_vfs, OID_AUTO, write_behind, CTLFLAG_RW, &write_behind, 0);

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
        cluster_add_pages(bp, tbp, false);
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
    cluster_append(bp, tbp);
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
        // Only page-backed buffers can be gathered: a plain buffer's pages are not its file's.
        if (!(tbp->b_flags & B_CLUSTEROK) || (tbp->b_flags & (B_MALLOC | B_VMIO)) != B_VMIO || tbp->b_bcount != tbp->b_bufsize ||
            tbp->b_bcount != size || len == 1 || (bp = getpbuf(&cluster_pbuf_freecnt)) == nullptr) {
            totalwritten += static_cast<int>(tbp->b_bufsize);
            bawrite(tbp);
            ++start_lbn;
            --len;
            continue;
        }
        if (tbp->b_wcred != nullptr) {
            bp->b_wcred = tbp->b_wcred;
            crhold(bp->b_wcred);
        }
        cluster_setup(bp, tbp, bp->b_flags | B_CALL | B_CLUSTER | (tbp->b_flags & (B_VMIO | B_NEEDCOMMIT)));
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

// The buffers of vp's current cluster, read back from its start, and last_bp.
static cluster_save* cluster_collectbufs(vnode* vp, buf* last_bp) {
    int len = vp->v_lastw - vp->v_cstart + 1;
    auto* buflist = static_cast<cluster_save*>(
        malloc(sizeof(cluster_save) + static_cast<unsigned long>(len + 1) * sizeof(buf*), M_SEGMENT, M_WAITOK));
    buflist->bs_nchildren = 0;
    buflist->bs_children = reinterpret_cast<buf**>(buflist + 1);
    auto map = [vp](buf* bp) {
        if (bp->b_blkno == bp->b_lblkno) {
            daddr_t bn = 0;
            (void)VOP_BMAP(vp, bp->b_lblkno, nullptr, &bn, nullptr, nullptr);
            bp->b_blkno = bn;
        }
    };
    for (daddr_t lbn = vp->v_cstart, i = 0; i < len; lbn++, i++) {
        buf* bp;
        (void)bread(vp, lbn, static_cast<int>(last_bp->b_bcount), nullptr, &bp);
        buflist->bs_children[i] = bp;
        map(bp);
    }
    buflist->bs_children[len] = last_bp;
    map(last_bp);
    buflist->bs_nchildren = len + 1;
    return buflist;
}

// Pushes the cluster (start, len) as write_behind says.
static void cluster_push(vnode* vp, long lblocksize, daddr_t start, int len) {
    if (write_behind == 1)
        (void)cluster_wbuild(vp, lblocksize, start, len);
    else if (write_behind == 2 && start >= len)
        (void)cluster_wbuild(vp, lblocksize, start - len, len);
}

// Remembers the last block written; bp may be released already (headers are never freed).
static void cluster_record(vnode* vp, const buf* bp, daddr_t lbn) {
    vp->v_lastw = lbn;
    vp->v_lasta = static_cast<int32_t>(bp->b_blkno);
}

// Ends the cluster being built when bp does not continue it; true when bp was taken care of.
static bool cluster_write_end(vnode* vp, buf* bp, uint64_t filesize, int seqcount, long lblocksize, bool async) {
    daddr_t lbn = bp->b_lblkno;
    int cursize = vp->v_lastw - vp->v_cstart + 1;
    if (static_cast<uint64_t>(bp->b_offset + lblocksize) != filesize || lbn != vp->v_lastw + 1 ||
        vp->v_clen <= cursize) {
        if (!async && seqcount > 0) cluster_push(vp, lblocksize, vp->v_cstart, cursize);
        return false;
    }
    // Appending at the end of the file with room left: ask for a contiguous allocation.
    cluster_save* buflist = cluster_collectbufs(vp, bp);
    int n = buflist->bs_nchildren;
    if (VOP_REALLOCBLKS(vp, buflist) == 0) {
        for (int i = 0; i < n; i++) bdwrite(buflist->bs_children[i]);
        free(buflist, M_SEGMENT);
        cluster_record(vp, bp, lbn);
        return true;
    }
    for (int i = 0; i < n - 1; i++) brelse(buflist->bs_children[i]);
    free(buflist, M_SEGMENT);
    if (seqcount > 1) cluster_push(vp, lblocksize, vp->v_lastw - cursize + 1, cursize);
    return false;
}

void cluster_write(buf* bp, uint64_t filesize, int seqcount) {
    vnode* vp = bp->b_vp;
    bool reg = vp->v_type == VREG && vp->v_mount != nullptr;
    long lblocksize = reg ? vp->v_mount->mnt_stat.f_iosize : bp->b_bufsize;
    bool async = reg && (vp->v_mount->mnt_flag & MNT_ASYNC);
    daddr_t lbn = bp->b_lblkno;
    if (lbn == 0) vp->v_lasta = vp->v_clen = vp->v_cstart = vp->v_lastw = 0;
    if (vp->v_clen == 0 || lbn != vp->v_lastw + 1 || bp->b_blkno != vp->v_lasta + lblocksize / DEV_BSIZE) {
        int maxclen = static_cast<int>(buf_iosize_max(vp) / lblocksize) - 1;
        if (vp->v_clen != 0 && cluster_write_end(vp, bp, filesize, seqcount, lblocksize, async)) return;
        if (reg && static_cast<uint64_t>(bp->b_offset + lblocksize) != filesize && bp->b_blkno == bp->b_lblkno) {
            daddr_t bn = 0;
            if (VOP_BMAP(vp, lbn, nullptr, &bn, &maxclen, nullptr) != 0 || bn == -1) {
                bp->b_blkno = bn;
                bawrite(bp);
                vp->v_clen = 0;
                vp->v_cstart = lbn + 1;
                cluster_record(vp, bp, lbn);
                return;
            }
            bp->b_blkno = bn;
        }
        vp->v_clen = maxclen;
        if (!async && maxclen == 0) {
            vp->v_cstart = lbn + 1;
            bawrite(bp);
        } else {
            vp->v_cstart = lbn;
            bdwrite(bp);
        }
        cluster_record(vp, bp, lbn);
        return;
    }
    if (lbn == vp->v_cstart + vp->v_clen) {
        bdwrite(bp);
        if (seqcount > 1) cluster_push(vp, lblocksize, vp->v_cstart, vp->v_clen + 1);
        vp->v_clen = 0;
        vp->v_cstart = lbn + 1;
    } else if (buf_vm_short()) {
        bawrite(bp);
    } else {
        bdwrite(bp);
    }
    cluster_record(vp, bp, lbn);
}

}  // namespace rk
