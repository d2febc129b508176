// What the buffer-cache files share among themselves: the buffer lock, the hash, and the
// wake-ups of sleepers on the counters.
#pragma once

#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "vfs/bio/buf.h"

namespace rk {

using BufHashHead = ListHead<buf, &buf::b_hash>;
extern BufHashHead* bufhashtbl;
extern List<buf, &buf::b_hash> invalhash;

inline BufHashHead* bufhash(const vnode* vp, daddr_t blkno) {
    return &bufhashtbl[((reinterpret_cast<uintptr_t>(vp) >> 7) + static_cast<uintptr_t>(blkno)) &
                       static_cast<uintptr_t>(bufhashmask)];
}

// Whether bp is one of the cache's headers (not a physical or a driver's own buffer).
inline bool buf_in_cache(const buf* bp) { return bp >= bufarray && bp < bufarray + nbuf; }

inline int BUF_LOCK(buf* bp, uint32_t flags) {
    return lockmgr(&bp->b_lock, flags | LK_EXCLUSIVE, &buftimelock, curproc);
}
// Waits with the caller's priority, message and time-out for this one request.
int BUF_TIMELOCK(buf* bp, uint32_t flags, const char* wmesg, int prio, int timo);
inline void BUF_UNLOCK(buf* bp) { (void)lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc); }
// The lock passes to the kernel, so whichever process completes the I/O may release it.
inline void BUF_KERNPROC(buf* bp) {
    if (bp->b_lock.lk_lockholder != LK_NOPROC) bp->b_lock.lk_lockholder = LK_KERNPROC;
}
inline int BUF_REFCNT(const buf* bp) { return lockcount(&bp->b_lock); }

// Adds or removes a buffer from numdirtybuffers, with the wake-ups that go with it.
void numdirtywakeup(int level);
void bufcountwakeup();
void bufspacewakeup();
void bfreekva(buf* bp);
void runningbufwakeup(buf* bp);
// A buffer whose write keeps failing gives up its data rather than stay dirty for ever.
bool buf_write_hopeless(const buf* bp);
// A failed write given up: said on the console and kept on the vnode for its next fsync.
void buf_write_lost(buf* bp, int error);
void vm_hold_load_pages(buf* bp, vm_offset_t from, vm_offset_t to);
void vm_hold_free_pages(buf* bp, vm_offset_t from, vm_offset_t to);
// The block size getblk uses for a vnode: 512 for disks, else its file system's I/O size.
int buf_block_size(vnode* vp, int size);
// The maximum transfer of the vnode's file system.
int buf_iosize_max(vnode* vp);
// The file system's I/O size, or 0 without a mount.
int buf_mount_iosize(vnode* vp);
bool buf_vm_short();
// Wakes the buffer daemon when it has not been asked and there are dirty buffers.
void bd_speedup();
void vfs_bio_count_io(bool read);
inline vm_offset_t buf_va(const void* p) { return reinterpret_cast<vm_offset_t>(p); }
// Puts a member at the end of a cluster buffer's list.
void cluster_append(buf* cbp, buf* tbp);
// Adds the member's pages to the cluster buffer, busy for the transfer; with read, valid pages
// become bogus in the member so the read does not overwrite them.
void cluster_add_pages(buf* cbp, buf* tbp, bool read);
// Starts a cluster buffer empty at its first member's block, data offset and flags.
void cluster_setup(buf* bp, const buf* first, uint32_t flags);

}  // namespace rk
