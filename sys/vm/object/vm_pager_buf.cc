// Physical buffers: preallocated buffer records, each with a fixed 128 KB window of pager_map,
// that pagers borrow for I/O outside the buffer cache, so pager I/O never allocates kernel
// address space. Taken and returned at splvm; their locks at splbio. Per-user counters keep
// one user from taking every buffer.
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/vm_kern.h"

namespace rk {

constexpr vm_size_t kPbufWindow = kPbufPages * PAGE_SIZE;
constexpr int kPbufWaitPri = 4;

int nswbuf;
buf* swbuf;
Tailq<buf, &buf::b_freelist> bswlist;
int bswneeded;
vm_offset_t swapbkva;
int cluster_pbuf_freecnt = -1;

void vm_pager_bufferinit() {
    bswlist.init();
    for (int i = 0; i < nswbuf; i++) {
        buf* bp = new (&swbuf[i]) buf;
        lockinit(&bp->b_lock, kBufLockPri, buf_wmesg, 0, 0);
        bswlist.insert_tail(bp);
    }
    cluster_pbuf_freecnt = nswbuf / 2;
    swapbkva = kmem_alloc_pageable(pager_map, static_cast<vm_size_t>(nswbuf) * kPbufWindow);
    if (swapbkva == 0) panic("Not enough pager_map VM space for physical buffers");
}

static void initpbuf(buf* bp) {
    bp->b_rcred = bp->b_wcred = nullptr;
    bp->b_qindex = 0;
    bp->b_flags = 0;
    bp->b_xflags = 0;
    bp->b_data = reinterpret_cast<caddr_t>(swapbkva + static_cast<vm_offset_t>(bp - swbuf) * kPbufWindow);
    bp->b_kvabase = bp->b_data;
    bp->b_kvasize = static_cast<int>(kPbufWindow);
    SplGuard g(splbio);
    if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc) != 0)
        panic("initpbuf: free buffer locked");
}

// Takes the first free buffer and charges the counter; null when none may be taken now.
static buf* take_pbuf(int* pfreecnt) {
    if (pfreecnt != nullptr && *pfreecnt == 0) return nullptr;
    buf* bp = bswlist.first();
    if (bp == nullptr) return nullptr;
    bswlist.remove(bp);
    if (pfreecnt != nullptr) --*pfreecnt;
    return bp;
}

buf* getpbuf(int* pfreecnt) {
    buf* bp;
    {
        SplGuard g(splvm);
        for (;;) {
            if (pfreecnt != nullptr && *pfreecnt == 0) {
                tsleep(pfreecnt, kPbufWaitPri, "wswbuf0", 0);
                continue;
            }
            if ((bp = take_pbuf(pfreecnt)) != nullptr) break;
            bswneeded = 1;
            tsleep(&bswneeded, kPbufWaitPri, "wswbuf1", 0);
        }
    }
    initpbuf(bp);
    return bp;
}

buf* trypbuf(int* pfreecnt) {
    buf* bp;
    {
        SplGuard g(splvm);
        if ((bp = take_pbuf(pfreecnt)) == nullptr) return nullptr;
    }
    initpbuf(bp);
    return bp;
}

void relpbuf(buf* bp, int* pfreecnt) {
    SplGuard g(splvm);
    // No credential references are taken until processes carry credentials.
    bp->b_rcred = bp->b_wcred = nullptr;
    if (bp->b_vp != nullptr) pbrelvp(bp);
    {
        SplGuard b(splbio);
        if (lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc) != 0) panic("relpbuf: buffer not locked");
    }
    bswlist.insert_head(bp);
    if (bswneeded) {
        bswneeded = 0;
        wakeup(&bswneeded);
    }
    if (pfreecnt != nullptr && ++*pfreecnt == 1) wakeup(pfreecnt);
}

}  // namespace rk
