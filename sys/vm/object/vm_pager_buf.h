// Physical buffers lent to pagers for I/O outside the buffer cache.
#pragma once

#include "kern/support/queue.h"
#include "vfs/bio/buf.h"

namespace rk {

extern int nswbuf;                  // chosen by cpu_startup
extern buf* swbuf;                  // laid out by cpu_startup
extern Tailq<buf, &buf::b_freelist> bswlist;
extern int bswneeded;               // somebody waits for any buffer
extern vm_offset_t swapbkva;        // the first buffer's window in pager_map
extern int cluster_pbuf_freecnt;    // clustered I/O's share

// Puts every buffer on the free list and reserves their windows; panics without room.
void vm_pager_bufferinit();
// A buffer charged to *pfreecnt (when given), locked for the caller; sleeps until one may be had.
buf* getpbuf(int* pfreecnt);
// The same without sleeping: null when the counter is 0 or no buffer is free.
buf* trypbuf(int* pfreecnt);
void relpbuf(buf* bp, int* pfreecnt);

// Chained buffers: children of one parent transfer, each a physical buffer.
// A child of bp (waits while bp has more than four), associated with vp when given.
buf* getchainbuf(buf* bp, vnode* vp, uint32_t flags);
// Starts a child; one without bytes is completed at once.
void flushchainbuf(buf* nbp);
// A child's completion: its result goes to the parent, and the buffer back to the free list.
void vm_pager_chain_iodone(buf* nbp);
// Waits until bp has at most limit children; with done, completes bp.
void waitchainbuf(buf* bp, int limit, bool done);
// Completes bp now when no child runs, else when the last one finishes.
void autochaindone(buf* bp);

}  // namespace rk
