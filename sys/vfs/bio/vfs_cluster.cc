// Clustered reads: a block with read-ahead of its neighbours, built into one transfer over the
// pages of several buffers (a physical buffer of the cluster pool). Member buffers are taken
// with non-blocking locks only: a busy neighbour ends the cluster.
#include "kern/cred/ucred.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

constexpr int kMaxReadAhead = 32;

void cluster_append(buf* cbp, buf* tbp) {
    tbp->b_cluster.next = nullptr;
    if (cbp->b_cluster.tail != nullptr)
        cbp->b_cluster.tail->b_cluster.next = tbp;
    else
        cbp->b_cluster.head = tbp;
    cbp->b_cluster.tail = tbp;
}

void cluster_add_pages(buf* cbp, buf* tbp, bool read) {
    vm_object* obj = tbp->b_vp->v_object;
    for (int j = 0; j < tbp->b_npages; j++) {
        vm_page* m = tbp->b_pages[j];
        vm_page_io_start(m);
        vm_object_pip_add(obj, 1);
        if (cbp->b_npages == 0 || cbp->b_pages[cbp->b_npages - 1] != m) cbp->b_pages[cbp->b_npages++] = m;
        if (read && m->valid == VM_PAGE_BITS_ALL) tbp->b_pages[j] = bogus_page;
    }
}

void cluster_setup(buf* bp, const buf* first, uint32_t flags) {
    bp->b_data = reinterpret_cast<caddr_t>((buf_va(bp->b_data) & ~static_cast<vm_offset_t>(PAGE_MASK)) |
                                           (buf_va(first->b_data) & PAGE_MASK));
    bp->b_flags = flags;
    bp->b_iodone = cluster_callback;
    bp->b_blkno = first->b_blkno;
    bp->b_lblkno = first->b_lblkno;
    bp->b_offset = first->b_offset;
    bp->b_bcount = bp->b_bufsize = 0;
    bp->b_npages = 0;
    bp->b_cluster = {};
}

// The i-th member of a read cluster, or null where the cluster has to end.
static buf* rbuild_member(vnode* vp, daddr_t lbn, int64_t blkno, long size) {
    buf* tbp = gbincore(vp, lbn);
    if (tbp != nullptr &&
        (BUF_REFCNT(tbp) > 0 || tbp->b_bcount != size || (tbp->b_npages > 0 && tbp->b_pages[0]->valid)))
        return nullptr;
    tbp = getblk(vp, lbn, static_cast<int>(size), 0, 0);
    bool valid = false;
    for (int j = 0; j < tbp->b_npages; j++) valid |= tbp->b_pages[j]->valid != 0;
    if ((tbp->b_flags & (B_CACHE | B_LOCKED)) || !(tbp->b_flags & B_VMIO) || valid) {
        bqrelse(tbp);
        return nullptr;
    }
    tbp->b_flags |= B_READ | B_ASYNC;
    if (tbp->b_blkno == tbp->b_lblkno) {
        tbp->b_blkno = blkno;
    } else if (tbp->b_blkno != blkno) {
        brelse(tbp);
        return nullptr;
    }
    return tbp;
}

static buf* cluster_rbuild(vnode* vp, uint64_t filesize, daddr_t lbn, int64_t blkno, long size, int run,
                           buf* fbp) {
    while (static_cast<uint64_t>(lbn + run) * static_cast<uint64_t>(size) > filesize) --run;
    buf* tbp;
    if (fbp != nullptr) {
        tbp = fbp;
        tbp->b_flags |= B_READ;
    } else {
        tbp = getblk(vp, lbn, static_cast<int>(size), 0, 0);
        if (tbp->b_flags & B_CACHE) return tbp;
        tbp->b_flags |= B_ASYNC | B_READ | B_RAM;
    }
    tbp->b_blkno = blkno;
    buf* bp;
    if ((tbp->b_flags & B_MALLOC) || !(tbp->b_flags & B_VMIO) || run <= 1 ||
        (bp = trypbuf(&cluster_pbuf_freecnt)) == nullptr)
        return tbp;
    cluster_setup(bp, tbp, B_ASYNC | B_READ | B_CALL | B_CLUSTER | B_VMIO);
    pbgetvp(vp, bp);
    int maxio = buf_iosize_max(vp);
    for (int i = 0; i < run; i++, blkno += size / DEV_BSIZE) {
        if (i != 0) {
            if (static_cast<int>(bp->b_npages * PAGE_SIZE + round_page(static_cast<uint32_t>(size))) > maxio) break;
            if ((tbp = rbuild_member(vp, lbn + i, blkno, size)) == nullptr) break;
            if ((fbp != nullptr && i == 1) || i == run - 1) tbp->b_flags |= B_RAM;
        }
        BUF_KERNPROC(tbp);
        cluster_append(bp, tbp);
        cluster_add_pages(bp, tbp, true);
        bp->b_bcount += tbp->b_bcount;
        bp->b_bufsize += tbp->b_bufsize;
    }
    for (int j = 0; j < bp->b_npages; j++)
        if (bp->b_pages[j]->valid == VM_PAGE_BITS_ALL) bp->b_pages[j] = bogus_page;
    if (bp->b_bufsize > bp->b_kvasize)
        panic("cluster_rbuild: b_bufsize(%ld) > b_kvasize(%d)\n", bp->b_bufsize, bp->b_kvasize);
    bp->b_kvasize = static_cast<int>(bp->b_bufsize);
    pmap_qenter(trunc_page(buf_va(bp->b_data)), bp->b_pages, bp->b_npages);
    return bp;
}

void cluster_callback(buf* bp) {
    int error = (bp->b_flags & B_ERROR) ? bp->b_error : 0;
    pmap_qremove(trunc_page(buf_va(bp->b_data)), bp->b_npages);
    for (buf* tbp = bp->b_cluster.head; tbp != nullptr;) {
        buf* next = tbp->b_cluster.next;
        if (error) {
            tbp->b_flags |= B_ERROR;
            tbp->b_error = error;
        } else {
            tbp->b_dirtyoff = tbp->b_dirtyend = 0;
            tbp->b_flags &= ~(B_INVAL | B_ERROR);
        }
        biodone(tbp);
        tbp = next;
    }
    // relpbuf drops no credentials: the write credential cluster_wbuild took goes here.
    if (bp->b_wcred != nullptr) {
        crfree(bp->b_wcred);
        bp->b_wcred = nullptr;
    }
    relpbuf(bp, &cluster_pbuf_freecnt);
}

static void cluster_start_read(vnode* vp, buf* bp) {
    vfs_busy_pages(bp, 0);
    bp->b_flags &= ~(B_ERROR | B_INVAL);
    if (bp->b_flags & (B_ASYNC | B_CALL)) BUF_KERNPROC(bp);
    VOP_STRATEGY(vp, bp);
    vfs_bio_count_io(true);
}

// Step 3 of a cached block: marks read-ahead points; the first missing block, or 0 when all are cached.
static daddr_t cluster_read_cached(vnode* vp, buf* bp, daddr_t lblkno, int maxra, int racluster) {
    bp->b_flags &= ~B_RAM;
    SplGuard g(splbio);
    int i = 1;
    for (; i < maxra; i++) {
        buf* rbp = gbincore(vp, lblkno + i);
        if (rbp == nullptr || !(rbp->b_flags & B_CACHE)) break;
        if ((i % racluster) == racluster - 1 || i == maxra - 1) rbp->b_flags |= B_RAM;
    }
    return i >= maxra ? 0 : lblkno + i;
}

int cluster_read(vnode* vp, uint64_t filesize, daddr_t lblkno, long size, cred*, long totread, int seqcount,
                 buf** bpp) {
    int racluster = max(buf_iosize_max(vp) / static_cast<int>(size), 1);
    int maxra = 2 * racluster + static_cast<int>(totread / size);
    maxra = min(maxra, kMaxReadAhead);
    maxra = min(maxra, nbuf / 8);
    buf* bp = getblk(vp, lblkno, static_cast<int>(size), 0, 0);
    *bpp = bp;
    buf* reqbp = nullptr;
    daddr_t rablkno;
    if (bp->b_flags & B_CACHE) {
        if (!seqcount || !(bp->b_flags & B_RAM)) return 0;
        if ((rablkno = cluster_read_cached(vp, bp, lblkno, maxra, racluster)) == 0) return 0;
    } else {
        reqbp = bp;
        if (static_cast<uint64_t>(totread) + static_cast<uint64_t>(bp->b_offset) > filesize)
            totread = static_cast<long>(filesize - static_cast<uint64_t>(bp->b_offset));
        rablkno = lblkno + 1;
        if (totread > size) {
            int nblks = min(static_cast<int>((totread + size - 1) / size), racluster);
            daddr_t blkno = 0;
            int ncontig = 0;
            int error = VOP_BMAP(vp, lblkno, nullptr, &blkno, &ncontig, nullptr);
            if (error == 0 && blkno != -1 && ncontig != 0) {
                ncontig = min(ncontig + 1, nblks);
                bp = cluster_rbuild(vp, filesize, lblkno, blkno, size, ncontig, bp);
                rablkno = lblkno + static_cast<daddr_t>(bp->b_bcount / size);
            } else {
                bp->b_flags |= B_READ | B_RAM;
            }
        } else {
            bp->b_flags |= B_READ | B_RAM;
        }
    }
    buf* rbp = nullptr;
    if (seqcount && rablkno < lblkno + seqcount &&
        static_cast<uint64_t>(rablkno + 1) * static_cast<uint64_t>(size) <= filesize) {
        daddr_t blkno = 0;
        int ncontig = 0;
        int error = VOP_BMAP(vp, rablkno, nullptr, &blkno, &ncontig, nullptr);
        if (error == 0 && blkno != -1) {
            int n = max(seqcount, static_cast<int>((totread + size - 1) / size));
            n = min(n, ncontig + 1);
            if (ncontig) {
                rbp = cluster_rbuild(vp, filesize, rablkno, blkno, size, n, nullptr);
            } else {
                rbp = getblk(vp, rablkno, static_cast<int>(size), 0, 0);
                rbp->b_flags |= B_READ | B_ASYNC | B_RAM;
                rbp->b_blkno = blkno;
            }
        }
    }
    int error = 0;
    if (reqbp != nullptr) cluster_start_read(vp, bp);
    if (rbp != nullptr) {
        if (error) {
            rbp->b_flags &= ~(B_ASYNC | B_READ);
            brelse(rbp);
        } else if (rbp->b_flags & B_CACHE) {
            rbp->b_flags &= ~(B_ASYNC | B_READ);
            bqrelse(rbp);
        } else {
            cluster_start_read(vp, rbp);
        }
    }
    if (reqbp != nullptr) return biowait(reqbp);
    return error;
}

}  // namespace rk
