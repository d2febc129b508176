// The buffer cache's buffer record, its flags and queues, and the calls of the buffer cache,
// buffer I/O and clustering. Queues, hash chains, vnode lists and counters change at splbio:
// completion (biodone) runs from disk interrupts.
#pragma once

#include "kern/support/lock.h"
#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct cred;
struct vnode;
struct specinfo;
struct vm_page;
struct proc;
struct uio;

// b_flags.
enum : uint32_t {
    B_AGE = 0x1, B_NEEDCOMMIT = 0x2, B_ASYNC = 0x4, B_BAD = 0x8, B_DEFERRED = 0x10, B_CACHE = 0x20,
    B_CALL = 0x40, B_DELWRI = 0x80, B_FREEBUF = 0x100, B_DONE = 0x200, B_EINTR = 0x400, B_ERROR = 0x800,
    B_SCANNED = 0x1000, B_INVAL = 0x2000, B_LOCKED = 0x4000, B_NOCACHE = 0x8000, B_MALLOC = 0x10000,
    B_CLUSTEROK = 0x20000, B_PHYS = 0x40000, B_RAW = 0x80000, B_READ = 0x100000, B_DIRTY = 0x200000,
    B_RELBUF = 0x400000, B_WANTED = 0x800000, B_WRITEINPROG = 0x1000000, B_XXX = 0x2000000,
    B_PAGING = 0x4000000, B_ORDERED = 0x8000000, B_RAM = 0x10000000, B_VMIO = 0x20000000,
    B_CLUSTER = 0x40000000, B_AUTOCHAINDONE = 0x80000000,
};

// b_xflags.
enum : uint8_t {
    BX_VNDIRTY = 0x1, BX_VNCLEAN = 0x2, BX_BKGRDWRITE = 0x4, BX_BKGRDINPROG = 0x8, BX_BKGRDWAIT = 0x10,
};

// Free queues (b_qindex).
enum : uint16_t {
    QUEUE_NONE = 0, QUEUE_LOCKED = 1, QUEUE_CLEAN = 2, QUEUE_DIRTY = 3, QUEUE_EMPTYKVA = 4, QUEUE_EMPTY = 5,
    BUFFER_QUEUES = 6,
};

constexpr int kPbufPages = 32;        // a physical buffer's window: 128 KB, the largest transfer
constexpr int MAXBSIZE = 65536;       // the largest buffer
constexpr int BKVASIZE = 16384;       // the unit of buffer address space
constexpr int MAXPHYS = 128 * 1024;   // the largest transfer
constexpr int kBufLockPri = 20;       // PRIBIO
constexpr int kWriteRetries = 4;      // failed writes of one buffer before its data is given up

using daddr_t = int32_t;

struct buf {
    ListEntry<buf> b_hash;        // bufhashtbl chain or invalhash
    TailqEntry<buf> b_vnbufs;     // the clean or dirty list of b_vp
    TailqEntry<buf> b_freelist;   // the free queue b_qindex names (physical buffers: their free list)
    TailqEntry<buf> b_act;        // a drive's request queue
    uint32_t b_flags = 0;
    uint16_t b_qindex = 0;
    uint8_t b_xflags = 0;
    uint8_t b_wfailures = 0;      // writes failed in a row
    lock b_lock = {};
    int b_error = 0;
    long b_bufsize = 0;
    long b_runningbufspace = 0;
    long b_bcount = 0;
    long b_resid = 0;
    specinfo* b_dev = nullptr;    // null: none
    caddr_t b_data = nullptr;
    caddr_t b_kvabase = nullptr;
    int b_kvasize = 0;
    daddr_t b_lblkno = 0;
    int64_t b_blkno = 0;          // on the device, in 512-byte units
    int64_t b_offset = 0;         // byte offset in the vnode (the device's for device vnodes); -1: none
    void (*b_iodone)(buf*) = nullptr;
    void* b_iodone_chain = nullptr;  // a completion routine's saved state
    vnode* b_vp = nullptr;
    int b_dirtyoff = 0;
    int b_dirtyend = 0;
    cred* b_rcred = nullptr;
    cred* b_wcred = nullptr;
    int64_t b_pblkno = 0;         // absolute sector, set by the disk layer's check
    // Private words of physical I/O, drivers and the pager.
    caddr_t b_saveaddr = nullptr;  // the user data address while mapped by vmapbuf
    int b_pager_reqpage = 0;
    void* b_driver1 = nullptr;
    void* b_driver2 = nullptr;
    void* b_caller1 = nullptr;
    void* b_caller2 = nullptr;
    // A cluster buffer's members in file order, or a member's link.
    struct {
        buf* head;
        buf* tail;
        buf* next;
    } b_cluster = {};
    vm_page* b_pages[kPbufPages] = {};
    int b_npages = 0;
    void* b_dep = nullptr;        // soft-update dependencies, opaque here
    // The file system's own note on the contents (UFS: how many bytes of a directory block it
    // has found sound); the cache makes it 0 whenever the contents are read anew, cleared or
    // resized, or the buffer takes another block.
    int b_fsword = 0;
    struct {
        buf* parent;  // the transfer this one is a piece of
        int count;    // pieces still running
    } b_chain = {};
};

// The soft-update hooks; each may be null.
struct bio_ops {
    void (*io_start)(buf*);
    void (*io_complete)(buf*);
    void (*io_deallocate)(buf*);
    int (*io_fsync)(vnode*);
    void (*io_sync)(void*);
    void (*io_movedeps)(buf*, buf*);
    int (*io_countdeps)(buf*, int);
};
extern bio_ops bioops;

extern const char* buf_wmesg;  // the buffer lock's wait message
extern int buftimelock;        // the buffer lock's interlock

// The cache: its headers, limits and counters.
extern int nbuf;
extern buf* bufarray;  // the nbuf headers
extern int maxbufspace, hibufspace, lobufspace, bufspace;
extern int lorunningspace, hirunningspace, runningbufspace;
extern int maxbufmallocspace, bufmallocspace;
extern int hidirtybuffers, lodirtybuffers, numdirtybuffers;
extern int lofreebuffers, hifreebuffers, numfreebuffers;
extern int getnewbufcalls, getnewbufrestarts, bufdefragcnt, buffreekvacnt, bufreusecnt;
extern int needsbuffer, bd_request, runningbufreq;
extern int bufhashmask;
extern vm_page* bogus_page;
// Bits of needsbuffer.
enum : int { VFS_BIO_NEED_ANY = 1, VFS_BIO_NEED_DIRTYFLUSH = 2, VFS_BIO_NEED_FREE = 4, VFS_BIO_NEED_BUFSPACE = 8 };

using BufQueue = Tailq<buf, &buf::b_freelist>;
extern BufQueue bufqueues[BUFFER_QUEUES];

// The limits that follow from a number of headers (set by bufinit).
struct BufLimits {
    int maxbufspace, hibufspace, lobufspace, maxbufmallocspace;
    int hidirtybuffers, lodirtybuffers, lofreebuffers, hifreebuffers;
    int hashlen;
};
BufLimits buf_limits(int nbuf);

// Places the hash table at start and returns the first address after it.
vm_offset_t bufhashinit(vm_offset_t start);
// Sets up the nbuf headers at bufarray: empty, invalid, on the empty queue.
void bufinit();

// The locked buffer of (vp, blkno), found or made; null when a sleep with slpflag or slptimeo failed.
buf* getblk(vnode* vp, daddr_t blkno, int size, int slpflag, int slptimeo);
buf* geteblk(int size);
buf* incore(vnode* vp, daddr_t blkno);
buf* gbincore(vnode* vp, daddr_t blkno);
int inmem(vnode* vp, daddr_t blkno);
void brelse(buf* bp);
void bqrelse(buf* bp);
void bremfree(buf* bp);
int allocbuf(buf* bp, int size);
void vfs_busy_pages(buf* bp, int clear_modify);
void vfs_unbusy_pages(buf* bp);
void vfs_clean_pages(buf* bp);
void vfs_setdirty(buf* bp);
void vfs_bio_set_validclean(buf* bp, int base, int size);
void vfs_bio_clrbuf(buf* bp);
void vfs_vmio_release(buf* bp);
// The debugger's "show buffer": a buffer's flags, counts, device and pages.
void db_show_buffer(const buf* bp);
// The debugger's "show lockedvnodes": every locked vnode of the mounts in use.
void lockedvnodes();

// Buffer I/O.
[[nodiscard]] int bread(vnode* vp, daddr_t blkno, int size, cred* cr, buf** bpp);
[[nodiscard]] int breadn(vnode* vp, daddr_t blkno, int size, const daddr_t* rablkno, const int* rabsize, int nra,
                         cred* cr, buf** bpp);
int bwrite(buf* bp);
void bdwrite(buf* bp);
void bawrite(buf* bp);
int bowrite(buf* bp);
void bdirty(buf* bp);
void bundirty(buf* bp);
void bwillwrite();
int buf_dirty_count_severe();
[[nodiscard]] int biowait(buf* bp);
// Completes a buffer: done, then its completion routine when it asks for one, else wakes it.
void biodone(buf* bp);
int vfs_bio_awrite(buf* bp);
void bd_wakeup(int dirtybuflevel);
// The buffer daemon's loop: one pass; returns the ticks it would sleep and its wait message.
int buf_daemon_pass(const char** wmesg);
int flushbufqueues();

// A buffer's place on its vnode's lists.
void bgetvp(vnode* vp, buf* bp);
void brelvp(buf* bp);
void reassignbuf(buf* bp, vnode* newvp);
extern int reassignbufmethod, reassignbufcalls, reassignbufloops, reassignbufsortgood, reassignbufsortbad;
// Associates a physical buffer with a vnode and undoes it.
void pbgetvp(vnode* vp, buf* bp);
void pbrelvp(buf* bp);
void pbreassignbuf(buf* bp, vnode* newvp);
// Starts the buffer's I/O through its vnode's file system (dispatched like the other vnode
// operations, vfs/vnode/vnode_if.h).
void VOP_STRATEGY(vnode* vp, buf* bp);
// Maps the user pages of a physical-I/O buffer's data into its kernel window, and back.
void vmapbuf(buf* bp);
void vunmapbuf(buf* bp);
// Raw I/O between a character device and the request's regions through a physical buffer;
// 0 or an error. physwakeup is the buffer's completion routine.
[[nodiscard]] int physio(specinfo* dev, uio* uio, int ioflag);
void physwakeup(buf* bp);

// Copies up to xfer bytes of file data at the uio's offset (blocks of bsize bytes, a multiple
// of the page size) straight from the vnode's pages, over the whole blocks from the first whose
// pages are all resident and valid and whose buffers no one holds; the bytes copied, 0 when the
// caller must read the first block through the buffer cache. *error: the copy's.
[[nodiscard]] int vfs_read_resident(vnode* vp, int bsize, int xfer, uio* uio, int* error);

// Clustered I/O.
[[nodiscard]] int cluster_read(vnode* vp, uint64_t filesize, daddr_t lblkno, long size, cred* cr, long totread,
                               int seqcount, buf** bpp);
void cluster_write(buf* bp, uint64_t filesize, int seqcount);
int cluster_wbuild(vnode* vp, long size, daddr_t start_lbn, int len);
void cluster_callback(buf* bp);
extern int write_behind;

}  // namespace rk
