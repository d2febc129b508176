// Stand-in for the buffer cache's buffer record: waiting for the buffer-cache issue. Only the
// fields and calls that physical buffers, the pagers and the disk layer use.
#pragma once

#include "kern/support/lock.h"
#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct cred;
struct vnode;
struct specinfo;
struct vm_page;

enum : uint32_t {
    B_ASYNC = 0x4, B_CALL = 0x40, B_DELWRI = 0x80, B_FREEBUF = 0x100, B_INVAL = 0x2000, B_DONE = 0x200, B_ERROR = 0x800,
    B_NOCACHE = 0x8000, B_CLUSTEROK = 0x20000, B_RELBUF = 0x400000, B_WRITEINPROG = 0x1000000,
    B_PHYS = 0x40000, B_READ = 0x100000, B_WANTED = 0x800000, B_PAGING = 0x4000000, B_ORDERED = 0x8000000,
    B_AUTOCHAINDONE = 0x80000000,
};

constexpr int kPbufPages = 32;  // a physical buffer's window: 128 KB

struct buf {
    TailqEntry<buf> b_freelist;
    TailqEntry<buf> b_act;  // a drive's request queue
    TailqEntry<buf> b_vnbufs;  // on its vnode's clean or dirty list
    uint32_t b_flags = 0;
    uint32_t b_xflags = 0;
    int b_qindex = 0;
    int b_error = 0;
    long b_bufsize = 0;
    long b_bcount = 0;
    long b_resid = 0;
    specinfo* b_dev = nullptr;
    caddr_t b_data = nullptr;
    caddr_t b_kvabase = nullptr;
    int b_kvasize = 0;
    int64_t b_lblkno = 0;
    int64_t b_blkno = 0;
    int64_t b_pblkno = 0;           // absolute sector, set by the disk layer's check
    int64_t b_offset = 0;           // byte offset on the device
    caddr_t b_saveaddr = nullptr;   // the user data address while mapped by vmapbuf
    void (*b_iodone)(buf*) = nullptr;
    void* b_iodone_chain = nullptr;  // a completion routine's saved state
    vnode* b_vp = nullptr;
    int b_dirtyoff = 0;
    int b_dirtyend = 0;
    cred* b_rcred = nullptr;
    cred* b_wcred = nullptr;
    int b_runningbufspace = 0;
    lock b_lock = {};
    vm_page* b_pages[kPbufPages] = {};
    int b_npages = 0;
    int b_pager_reqpage = 0;
    struct {
        buf* parent;  // the transfer this one is a piece of
        int count;    // pieces still running
    } b_chain = {};
};

extern const char* buf_wmesg;  // the buffer lock's wait message
extern int buftimelock;        // the buffer lock's interlock

// Completes a buffer: done, then its completion routine when it asks for one, else wakes it.
void biodone(buf* bp);
// Throttles a writer before it dirties buffers (write, pwrite and writev on vnode files).
void bwillwrite();
// Associates a physical buffer with a vnode and undoes it.
void pbgetvp(vnode* vp, buf* bp);
void pbrelvp(buf* bp);
// Starts the buffer's I/O through its vnode's file system.
void VOP_STRATEGY(vnode* vp, buf* bp);
// What the vnode layer asks of the buffer cache: a buffer's vnode association and its
// release, removal from its free queue and writes (synchronous and clustered asynchronous).
void bgetvp(vnode* vp, buf* bp);
void brelvp(buf* bp);
void brelse(buf* bp);
void bremfree(buf* bp);
int bwrite(buf* bp);
int vfs_bio_awrite(buf* bp);
// Maps the user pages of a physical-I/O buffer's data into its kernel window, and back.
void vmapbuf(buf* bp);
void vunmapbuf(buf* bp);

}  // namespace rk
