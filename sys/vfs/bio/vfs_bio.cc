// The buffer cache: headers, limits, the hash, finding and recycling buffers. Every queue, hash
// chain and counter changes at splbio, because completion releases asynchronous buffers from
// disk interrupts.
#include "kern/cred/ucred.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "machine/kstack.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {

const char* buf_wmesg = "bufwait";
int buftimelock;
bio_ops bioops;

int nbuf;
buf* bufarray;
int maxbufspace, hibufspace, lobufspace, bufspace;
int lorunningspace = 512 * 1024, hirunningspace = 1024 * 1024, runningbufspace;
int maxbufmallocspace, bufmallocspace;
int hidirtybuffers, lodirtybuffers, numdirtybuffers;
int lofreebuffers, hifreebuffers, numfreebuffers;
int getnewbufcalls, getnewbufrestarts, bufdefragcnt, buffreekvacnt, bufreusecnt;
int needsbuffer, bd_request, runningbufreq;
int bufhashmask;
vm_page* bogus_page;
BufQueue bufqueues[BUFFER_QUEUES];
BufHashHead* bufhashtbl;
List<buf, &buf::b_hash> invalhash;

SYSCTL_INT(_vfs, OID_AUTO, maxbufspace, CTLFLAG_RD, &maxbufspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, hibufspace, CTLFLAG_RD, &hibufspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, lobufspace, CTLFLAG_RD, &lobufspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, bufspace, CTLFLAG_RD, &bufspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, lorunningspace, CTLFLAG_RW, &lorunningspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, hirunningspace, CTLFLAG_RW, &hirunningspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, runningbufspace, CTLFLAG_RD, &runningbufspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, maxmallocbufspace, CTLFLAG_RW, &maxbufmallocspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, bufmallocspace, CTLFLAG_RD, &bufmallocspace, 0);
SYSCTL_INT(_vfs, OID_AUTO, hidirtybuffers, CTLFLAG_RW, &hidirtybuffers, 0);
SYSCTL_INT(_vfs, OID_AUTO, lodirtybuffers, CTLFLAG_RW, &lodirtybuffers, 0);
SYSCTL_INT(_vfs, OID_AUTO, numdirtybuffers, CTLFLAG_RD, &numdirtybuffers, 0);
SYSCTL_INT(_vfs, OID_AUTO, lofreebuffers, CTLFLAG_RW, &lofreebuffers, 0);
SYSCTL_INT(_vfs, OID_AUTO, hifreebuffers, CTLFLAG_RW, &hifreebuffers, 0);
SYSCTL_INT(_vfs, OID_AUTO, numfreebuffers, CTLFLAG_RD, &numfreebuffers, 0);
SYSCTL_INT(_vfs, OID_AUTO, getnewbufcalls, CTLFLAG_RW, &getnewbufcalls, 0);
SYSCTL_INT(_vfs, OID_AUTO, getnewbufrestarts, CTLFLAG_RW, &getnewbufrestarts, 0);
SYSCTL_INT(_vfs, OID_AUTO, bufdefragcnt, CTLFLAG_RW, &bufdefragcnt, 0);
SYSCTL_INT(_vfs, OID_AUTO, buffreekvacnt, CTLFLAG_RW, &buffreekvacnt, 0);
SYSCTL_INT(_vfs, OID_AUTO, bufreusecnt, CTLFLAG_RW, &bufreusecnt, 0);

constexpr int kHiSpaceSlack = 10 * 65536;  // ten of the largest blocks
constexpr int kLoSpaceGap = 65536;

BufLimits buf_limits(int n) {
    BufLimits l{};
    l.maxbufspace = n * BKVASIZE;
    l.hibufspace = max(l.maxbufspace - kHiSpaceSlack, l.maxbufspace * 3 / 4);
    l.lobufspace = l.hibufspace - kLoSpaceGap;
    l.maxbufmallocspace = l.hibufspace / 20;
    l.hidirtybuffers = n / 4 + 20;
    while (l.hidirtybuffers * BKVASIZE > l.hibufspace * 3 / 4) l.hidirtybuffers >>= 1;
    l.lodirtybuffers = l.hidirtybuffers / 2;
    l.lofreebuffers = n / 18 + 5;
    l.hifreebuffers = 2 * l.lofreebuffers;
    l.hashlen = 8;
    while (l.hashlen < n / 4) l.hashlen <<= 1;
    return l;
}

vm_offset_t bufhashinit(vm_offset_t start) {
    int len = buf_limits(nbuf).hashlen;
    bufhashtbl = reinterpret_cast<BufHashHead*>(start);
    bufhashmask = len - 1;
    return start + static_cast<vm_offset_t>(len) * sizeof(BufHashHead);
}

static void alloc_bogus_page() {
    if (bogus_page != nullptr) return;
    vm_offset_t va = kmem_alloc_pageable(kernel_map, PAGE_SIZE);
    SplGuard g(splvm);
    bogus_page = vm_page_alloc(kernel_object, kernel_index(va), VM_ALLOC_NORMAL);
    if (bogus_page == nullptr) panic("bufinit: no bogus page");
    // A placeholder in transfers, never busy: a read that waited on it would wait for ever.
    vm_page_wakeup(bogus_page);
    cnt.v_wire_count++;
}

void bufinit() {
    invalhash.init();
    for (int i = 0; i <= bufhashmask; i++) bufhashtbl[i].init();
    for (BufQueue& q : bufqueues) q.init();
    for (int i = 0; i < nbuf; i++) {
        buf* bp = new (&bufarray[i]) buf;
        bp->b_flags = B_INVAL;
        bp->b_qindex = QUEUE_EMPTY;
        bp->b_offset = -1;
        lockinit(&bp->b_lock, kBufLockPri, buf_wmesg, 0, 0);
        bufqueues[QUEUE_EMPTY].insert_tail(bp);
        invalhash.insert_head(bp);
    }
    BufLimits l = buf_limits(nbuf);
    maxbufspace = l.maxbufspace;
    hibufspace = l.hibufspace;
    lobufspace = l.lobufspace;
    maxbufmallocspace = l.maxbufmallocspace;
    hidirtybuffers = l.hidirtybuffers;
    lodirtybuffers = l.lodirtybuffers;
    lofreebuffers = l.lofreebuffers;
    hifreebuffers = l.hifreebuffers;
    numfreebuffers = nbuf;
    bufspace = runningbufspace = bufmallocspace = numdirtybuffers = 0;
    needsbuffer = bd_request = runningbufreq = 0;
    alloc_bogus_page();
}

int BUF_TIMELOCK(buf* bp, uint32_t flags, const char* wmesg, int prio, int timo) {
    SplGuard g(splbio);
    bp->b_lock.lk_wmesg = wmesg;
    bp->b_lock.lk_prio = static_cast<uint16_t>(prio);
    bp->b_lock.lk_timo = timo;
    int error = BUF_LOCK(bp, flags);
    bp->b_lock.lk_wmesg = buf_wmesg;
    bp->b_lock.lk_prio = kBufLockPri;
    bp->b_lock.lk_timo = 0;
    return error;
}

void bufspacewakeup() {
    if (needsbuffer & VFS_BIO_NEED_BUFSPACE) {
        needsbuffer &= ~VFS_BIO_NEED_BUFSPACE;
        wakeup(&needsbuffer);
    }
}

void numdirtywakeup(int level) {
    if (numdirtybuffers <= level && (needsbuffer & VFS_BIO_NEED_DIRTYFLUSH)) {
        needsbuffer &= ~VFS_BIO_NEED_DIRTYFLUSH;
        wakeup(&needsbuffer);
    }
}

void bufcountwakeup() {
    ++numfreebuffers;
    if (needsbuffer) {
        needsbuffer &= ~VFS_BIO_NEED_ANY;
        if (numfreebuffers >= hifreebuffers) needsbuffer &= ~VFS_BIO_NEED_FREE;
        wakeup(&needsbuffer);
    }
}

void bfreekva(buf* bp) {
    if (bp->b_kvasize == 0) return;
    ++buffreekvacnt;
    bufspace -= bp->b_kvasize;
    vm_map_lock(buffer_map);
    (void)vm_map_delete(buffer_map, reinterpret_cast<vm_offset_t>(bp->b_kvabase),
                        reinterpret_cast<vm_offset_t>(bp->b_kvabase) + static_cast<vm_offset_t>(bp->b_kvasize));
    vm_map_unlock(buffer_map);
    bp->b_kvasize = 0;
    bufspacewakeup();
}

void bremfree(buf* bp) {
    SplGuard g(splbio);
    uint16_t old = bp->b_qindex;
    if (old != QUEUE_NONE) {
        bufqueues[old].remove(bp);
        bp->b_qindex = QUEUE_NONE;
    } else if (BUF_REFCNT(bp) <= 1) {
        panic("bremfree: removing a buffer not on a queue");
    }
    // A valid dirty buffer was never counted free.
    if ((bp->b_flags & B_INVAL) || !(bp->b_flags & B_DELWRI)) {
        if (old >= QUEUE_CLEAN && old <= QUEUE_EMPTY) --numfreebuffers;
    }
}

buf* gbincore(vnode* vp, daddr_t blkno) {
    for (buf* bp : *bufhash(vp, blkno))
        if (bp->b_vp == vp && bp->b_lblkno == blkno) return bp;
    return nullptr;
}

buf* incore(vnode* vp, daddr_t blkno) {
    SplGuard g(splbio);
    return gbincore(vp, blkno);
}

int inmem(vnode* vp, daddr_t blkno) {
    if (incore(vp, blkno) != nullptr) return 1;
    if (vp->v_mount == nullptr || vp->v_object == nullptr || !(vp->v_flag & VOBJBUF)) return 0;
    int size = buf_mount_iosize(vp);
    if (size <= 0) return 0;
    int64_t off = static_cast<int64_t>(blkno) * size;
    for (int toff = 0; toff < size; toff += PAGE_SIZE) {
        vm_page* m = vm_page_lookup(vp->v_object, static_cast<vm_pindex_t>((off + toff) >> PAGE_SHIFT));
        if (m == nullptr) return 0;
        int tinc = min(static_cast<int>(PAGE_SIZE), size - toff);
        int poff = static_cast<int>((off + toff) & PAGE_MASK);
        tinc = min(tinc, static_cast<int>(PAGE_SIZE) - poff);
        if (!vm_page_is_valid(m, poff, tinc)) return 0;
    }
    return 1;
}

// Strips a recycled buffer down to an empty header.
static void buf_scrub(buf* bp, uint16_t qindex) {
    if (qindex == QUEUE_CLEAN) {
        if (bp->b_flags & B_VMIO) {
            bp->b_flags &= ~B_ASYNC;
            vfs_vmio_release(bp);
        }
        if (bp->b_vp != nullptr) brelvp(bp);
    }
    if (bp->b_rcred != nullptr) crfree(bp->b_rcred);
    if (bp->b_wcred != nullptr) crfree(bp->b_wcred);
    bp->b_rcred = bp->b_wcred = nullptr;
    if (bp->b_dep != nullptr && bioops.io_deallocate != nullptr) bioops.io_deallocate(bp);
    if (bp->b_xflags & BX_BKGRDINPROG) panic("losing buffer 3");
    BufHashHead::remove(bp);
    invalhash.insert_head(bp);
    if (bp->b_bufsize) allocbuf(bp, 0);
    bp->b_flags = 0;
    bp->b_xflags = 0;
    bp->b_fsword = 0;
    bp->b_wfailures = 0;
    bp->b_vp = nullptr;
    bp->b_blkno = bp->b_lblkno = 0;
    bp->b_offset = -1;
    bp->b_iodone = nullptr;
    bp->b_error = 0;
    bp->b_resid = 0;
    bp->b_bcount = 0;
    bp->b_npages = 0;
    bp->b_dirtyoff = bp->b_dirtyend = 0;
    bp->b_dev = nullptr;
}

// The first candidate for getnewbuf, as its scan order says: queue 4, then 2, then 5.
static buf* next_candidate(buf* bp, uint16_t* q, bool defrag, int maxsize) {
    if (bp != nullptr) {
        bp = BufQueue::next(bp);
        if (bp != nullptr) return bp;
        if (*q == QUEUE_EMPTY) {
            *q = QUEUE_EMPTYKVA;
            if ((bp = bufqueues[QUEUE_EMPTYKVA].first()) != nullptr) return bp;
        }
        if (*q == QUEUE_EMPTYKVA) {
            *q = QUEUE_CLEAN;
            return bufqueues[QUEUE_CLEAN].first();
        }
        return nullptr;
    }
    *q = QUEUE_EMPTYKVA;
    if ((bp = bufqueues[QUEUE_EMPTYKVA].first()) != nullptr) return bp;
    if (defrag || bufspace >= lobufspace) {
        *q = QUEUE_CLEAN;
        bp = bufqueues[QUEUE_CLEAN].first();
    }
    if (bp == nullptr && !defrag && bufspace + maxsize < hibufspace) {
        *q = QUEUE_EMPTY;
        bp = bufqueues[QUEUE_EMPTY].first();
    }
    return bp;
}

// Gives the buffer a window of maxsize bytes; false when buffer_map has no such range or no
// entry for it.
static bool buf_give_kva(buf* bp, int maxsize) {
    if (maxsize == bp->b_kvasize) return true;
    bfreekva(bp);
    vm_offset_t addr = 0;
    vm_map_lock(buffer_map);
    if (vm_map_findspace(buffer_map, vm_map_min(buffer_map), static_cast<vm_size_t>(maxsize), &addr) != 0) {
        vm_map_unlock(buffer_map);
        return false;
    }
    // No map entry to be had (the kernel maps' zone keeps its last ones for frees): as for no
    // room, another buffer's space is given back, with its entry.
    int rv = vm_map_insert(buffer_map, nullptr, 0, addr, addr + static_cast<vm_offset_t>(maxsize), VM_PROT_ALL,
                           VM_PROT_ALL, MAP_NOFAULT);
    vm_map_unlock(buffer_map);
    if (rv != KERN_SUCCESS) return false;
    bp->b_kvabase = reinterpret_cast<caddr_t>(addr);
    bp->b_kvasize = maxsize;
    bufspace += maxsize;
    ++bufreusecnt;
    return true;
}

static buf* getnewbuf(int slpflag, int slptimeo, int maxsize) {
    static bool flushingbufs;
    bool defrag = false;
    ++getnewbufcalls;
    --getnewbufrestarts;
restart:
    ++getnewbufrestarts;
    uint16_t qindex = QUEUE_NONE;
    buf* bp = nullptr;
    while ((bp = next_candidate(bp, &qindex, defrag, maxsize)) != nullptr) {
        if (defrag && bp->b_kvasize == 0) {
            printf("Warning: defrag empty buffer %p\n", static_cast<void*>(bp));
            continue;
        }
        if (BUF_LOCK(bp, LK_NOWAIT) != 0) panic("getnewbuf: locked buf");
        bremfree(bp);
        buf_scrub(bp, qindex);
        if (defrag) {
            bp->b_flags |= B_INVAL;
            bfreekva(bp);
            brelse(bp);
            defrag = false;
            goto restart;
        }
        if (bufspace >= hibufspace) flushingbufs = true;
        if (flushingbufs && bp->b_kvasize != 0) {
            bp->b_flags |= B_INVAL;
            bfreekva(bp);
            brelse(bp);
            goto restart;
        }
        if (bufspace < lobufspace) flushingbufs = false;
        break;
    }
    if (bp == nullptr) {
        int flags = VFS_BIO_NEED_ANY;
        const char* wmesg = "newbuf";
        if (defrag) {
            flags = VFS_BIO_NEED_BUFSPACE;
            wmesg = "nbufkv";
        } else if (bufspace >= hibufspace) {
            flags = VFS_BIO_NEED_BUFSPACE;
            wmesg = "nbufbs";
        }
        bd_speedup();
        needsbuffer |= flags;
        while (needsbuffer & flags) {
            if (tsleep(&needsbuffer, kBufLockPri | slpflag, wmesg, slptimeo) != 0) return nullptr;
        }
        return nullptr;
    }
    maxsize = (maxsize + BKVASIZE - 1) & ~(BKVASIZE - 1);
    if (!buf_give_kva(bp, maxsize)) {
        ++bufdefragcnt;
        defrag = true;
        bp->b_flags |= B_INVAL;
        brelse(bp);
        goto restart;
    }
    bp->b_data = bp->b_kvabase;
    return bp;
}

// getblk's find step: the locked cached buffer resized to size; null with *again when the
// lookup has to start over, null without when a sleep failed.
static buf* getblk_cached(buf* bp, int size, int slpflag, int slptimeo, bool* again) {
    *again = true;
    if (BUF_LOCK(bp, LK_NOWAIT) != 0) {
        // Having slept, the buffer may be another block's now: look again.
        int error = BUF_TIMELOCK(bp, LK_SLEEPFAIL, "getblk", kBufLockPri + slpflag, slptimeo);
        if (error == ENOLCK) return nullptr;
        if (error != 0) {
            *again = false;
            return nullptr;
        }
    }
    if (bp->b_flags & B_INVAL)
        bp->b_flags &= ~B_CACHE;
    else if ((bp->b_flags & (B_VMIO | B_INVAL)) == 0)
        bp->b_flags |= B_CACHE;
    bremfree(bp);
    if (bp->b_bcount != size && (!(bp->b_flags & B_VMIO) || bp->b_kvasize < size)) {
        if ((bp->b_flags & B_DELWRI) || !(bp->b_flags & B_VMIO) || bp->b_dep != nullptr) {
            bp->b_flags |= B_NOCACHE;
            (void)VOP_BWRITE(bp->b_vp, bp);
        } else {
            bp->b_flags |= B_RELBUF;
            brelse(bp);
        }
        return nullptr;
    }
    if (bp->b_bcount != size) allocbuf(bp, size);
    if ((bp->b_flags & (B_DELWRI | B_CACHE)) == B_DELWRI) {
        (void)VOP_BWRITE(bp->b_vp, bp);
        return nullptr;
    }
    bp->b_flags &= ~B_DONE;
    *again = false;
    return bp;
}

buf* getblk(vnode* vp, daddr_t blkno, int size, int slpflag, int slptimeo) {
    kstack_probe();
    if (size > MAXBSIZE) panic("getblk: size(%d) > MAXBSIZE(%d)\n", size, MAXBSIZE);
    SplGuard g(splbio);
    for (;;) {
        if (numfreebuffers == 0) {
            if (curproc == nullptr) return nullptr;
            needsbuffer |= VFS_BIO_NEED_ANY;
            (void)tsleep(&needsbuffer, kBufLockPri | slpflag, "newbuf", slptimeo);
        }
        if (buf* bp = gbincore(vp, blkno); bp != nullptr) {
            bool again;
            buf* got = getblk_cached(bp, size, slpflag, slptimeo, &again);
            if (got != nullptr || !again) return got;
            continue;
        }
        int bsize = buf_block_size(vp, size);
        int64_t offset = static_cast<int64_t>(blkno) * bsize;
        bool vmio = vp->v_object != nullptr && (vp->v_flag & VOBJBUF);
        int maxsize = vmio ? size + static_cast<int>(offset & PAGE_MASK) : size;
        maxsize = max(maxsize, bsize);
        buf* bp = getnewbuf(slpflag, slptimeo, maxsize);
        if (bp == nullptr) {
            if (slpflag || slptimeo) return nullptr;
            continue;
        }
        if (gbincore(vp, blkno) != nullptr) {
            bp->b_flags |= B_INVAL;
            brelse(bp);
            continue;
        }
        bp->b_blkno = bp->b_lblkno = blkno;
        bp->b_offset = offset;
        bgetvp(vp, bp);
        BufHashHead::remove(bp);
        bufhash(vp, blkno)->insert_head(bp);
        if (vmio)
            bp->b_flags |= B_VMIO;
        else
            bp->b_flags &= ~B_VMIO;
        allocbuf(bp, size);
        bp->b_flags &= ~B_DONE;
        return bp;
    }
}

buf* geteblk(int size) {
    SplGuard g(splbio);
    int maxsize = (size + BKVASIZE - 1) & ~(BKVASIZE - 1);
    buf* bp;
    while ((bp = getnewbuf(0, 0, maxsize)) == nullptr) {
    }
    allocbuf(bp, size);
    bp->b_flags |= B_INVAL;
    return bp;
}

}  // namespace rk
