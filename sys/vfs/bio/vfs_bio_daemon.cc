// The buffer daemon: writes dirty buffers, clustered with their neighbours where it can, while
// there are more than lodirtybuffers. Runs at splbio.
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/eventhandler.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/mount/mount.h"
#include "vfs/mount/vfs_sync.h"
#include "vfs/vnode/vnode.h"
#include "vm/page/vm_page.h"

namespace rk {

proc* bufdaemonproc;
constexpr int kDaemonPri = 4;
constexpr int kClusterBytes = 131072;

void bd_wakeup(int dirtybuflevel) {
    if (bd_request == 0 && numdirtybuffers >= dirtybuflevel) {
        bd_request = 1;
        wakeup(&bd_request);
    }
}

void bd_speedup() { bd_wakeup(1); }

int buf_mount_iosize(vnode* vp) {
    return vp->v_mount != nullptr ? static_cast<int>(vp->v_mount->mnt_stat.f_iosize) : 0;
}

int buf_iosize_max(vnode* vp) {
    if (vp->v_mount == nullptr || vp->v_mount->mnt_iosize_max == 0) return MAXPHYS;
    return static_cast<int>(vp->v_mount->mnt_iosize_max);
}

int buf_block_size(vnode* vp, int size) {
    if (vn_isdisk(vp, nullptr)) return DEV_BSIZE;
    if (vp->v_type == VDIR && vp->v_mountedhere != nullptr) return static_cast<int>(vp->v_mountedhere->mnt_stat.f_iosize);
    if (vp->v_mount != nullptr) return static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
    return size;
}

// Whether the block i away from bp may join its cluster write.
static bool awrite_neighbour(vnode* vp, const buf* bp, int i, int size) {
    buf* bpa = gbincore(vp, bp->b_lblkno + i);
    return bpa != nullptr && BUF_REFCNT(bpa) == 0 &&
           (bpa->b_flags & (B_DELWRI | B_CLUSTEROK | B_INVAL)) == (B_DELWRI | B_CLUSTEROK) &&
           bpa->b_bufsize == size && bpa->b_blkno != bpa->b_lblkno &&
           bpa->b_blkno == bp->b_blkno + static_cast<int64_t>(i) * (size / DEV_BSIZE);
}

int vfs_bio_awrite(buf* bp) {
    SplGuard g(splbio);
    vnode* vp = bp->b_vp;
    if (vp->v_type == VREG && vp->v_mount != nullptr && (bp->b_flags & (B_CLUSTEROK | B_INVAL)) == B_CLUSTEROK) {
        int size = buf_mount_iosize(vp);
        int maxcl = size > 0 ? kClusterBytes / size : 0;
        int i = 1;
        for (; i < maxcl && awrite_neighbour(vp, bp, i, size); i++) {
        }
        int j = 1;
        for (; i + j <= maxcl && j <= bp->b_lblkno && awrite_neighbour(vp, bp, -j, size); j++) {
        }
        --j;
        int ncl = i + j;
        if (ncl != 1) return cluster_wbuild(vp, size, bp->b_lblkno - j, ncl);
    }
    (void)BUF_LOCK(bp, 0);
    bremfree(bp);
    bp->b_flags |= B_ASYNC;
    int nwritten = static_cast<int>(bp->b_bufsize);
    g.lowered([bp] { (void)VOP_BWRITE(bp->b_vp, bp); });
    return nwritten;
}

int flushbufqueues() {
    buf* bp = bufqueues[QUEUE_DIRTY].first();
    while (bp != nullptr) {
        if (!(bp->b_flags & B_DELWRI) || (bp->b_xflags & BX_BKGRDINPROG)) {
            bp = BufQueue::next(bp);
            continue;
        }
        if (bp->b_flags & B_INVAL) {
            if (BUF_LOCK(bp, LK_NOWAIT) != 0) panic("flushbufqueues: locked buf");
            bremfree(bp);
            brelse(bp);
            return 1;
        }
        if (bp->b_dep != nullptr && bioops.io_countdeps != nullptr && bioops.io_countdeps(bp, 0) &&
            !(bp->b_flags & B_DEFERRED)) {
            bufqueues[QUEUE_DIRTY].remove(bp);
            bufqueues[QUEUE_DIRTY].insert_tail(bp);
            bp->b_flags |= B_DEFERRED;
            bp = bufqueues[QUEUE_DIRTY].first();
            continue;
        }
        (void)vfs_bio_awrite(bp);
        return 1;
    }
    return 0;
}

int buf_daemon_pass(const char** wmesg) {
    SplGuard g(splbio);
    while (numdirtybuffers > lodirtybuffers && flushbufqueues()) {
        while (runningbufspace > hirunningspace) {
            ++runningbufreq;
            tsleep(&runningbufreq, kDaemonPri, "wdrain", 0);
        }
        numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
    }
    if (numdirtybuffers > lodirtybuffers) {
        *wmesg = "qsleep";
        return hz / 2;
    }
    bd_request = 0;
    *wmesg = "psleep";
    return hz;
}

static void buf_daemon(void*) {
    SplGuard g(splbio);
    for (;;) {
        kproc_suspend_loop(bufdaemonproc);
        const char* wmesg;
        int timo = buf_daemon_pass(&wmesg);
        tsleep(&bd_request, kDaemonPri, wmesg, timo);
    }
}

static const kproc_desc buf_kp = {"bufdaemon", buf_daemon, &bufdaemonproc};
// The shutdown hook is registered here, not by the process when it first runs: what runs
// later would count as grown at init's first census.
static void bufdaemon_start(void*) {
    kproc_start(&buf_kp);
    eventhandler_register(nullptr, "shutdown_pre_sync", shutdown_kproc, bufdaemonproc, SHUTDOWN_PRI_LAST);
}
SYSINIT(bufdaemon, STARTUP_BUFDAEMON, STARTUP_ORDER_FIRST, bufdaemon_start, nullptr);

int (*busy_buffers_hook)(bool drop_orphans);

int count_busy_buffers(bool drop_orphans) {
    if (busy_buffers_hook != nullptr) return busy_buffers_hook(drop_orphans);
    int nbusy = 0;
    for (int i = 0; i < nbuf; i++) {
        buf* bp = &bufarray[i];
        bool busy = ((bp->b_flags & B_INVAL) == 0 && BUF_REFCNT(bp) > 0) ||
                    (bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI;
        if (!busy) continue;
        // A buffer of no device cannot be written by this sync: its mount is forgotten.
        if (drop_orphans && bp->b_dev == nullptr) {
            mount* mp = bp->b_vp != nullptr ? bp->b_vp->v_mount : nullptr;
            if (mp != nullptr && mountlist_t::linked(mp)) mountlist.remove(mp);
            continue;
        }
        nbusy++;
    }
    return nbusy;
}

}  // namespace rk
