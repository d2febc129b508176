// Vnodes: the kernel's handle of one file-system object, its use, hold and write counts, its
// free list and its buffer lists. One processor; the free lists, buffer lists, freevnodes and
// v_numoutput change at splbio because buffer completion and page freeing run at interrupt level.
#pragma once

#include "kern/event/select.h"
#include "kern/fd/uio.h"
#include "kern/support/lock.h"
#include "kern/support/queue.h"
#include "kern/time/time.h"
#include "kern/types.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/namei.h"

namespace rk {

struct proc;
struct vm_object;
struct cred;
struct socket;
struct specinfo;
struct lockf;
struct mount;
struct fifoinfo;
struct namecache;
struct vop_desc;

enum vtype : int { VNON = 0, VREG = 1, VDIR = 2, VBLK = 3, VCHR = 4, VLNK = 5, VSOCK = 6, VFIFO = 7, VBAD = 8 };

// The kind of file system a vnode belongs to.
enum vtagtype : int {
    VT_NON = 0, VT_UFS = 1, VT_MFS = 3, VT_NULL = 9, VT_PROCFS = 12, VT_ISOFS = 14, VT_MSDOSFS = 16,
    VT_DEVFS = 17, VT_VFS = 19,
};

// An operation function takes its argument record; a vector is an array of them by slot.
using vop_t = int(void*);

using buflists = Tailq<buf, &buf::b_vnbufs>;

struct vnode {
    uint32_t v_flag;
    int32_t v_usecount;
    int32_t v_writecount;  // opens for writing: exec refuses a program being written
    int32_t v_holdcnt;
    uint32_t v_id;  // capability id: changes when the name cache forgets the vnode
    mount* v_mount;
    vop_t** v_op;
    TailqEntry<vnode> v_freelist;
    ListEntry<vnode> v_mntvnodes;
    buflists v_cleanblkhd;
    buflists v_dirtyblkhd;
    ListEntry<vnode> v_synclist;
    int32_t v_numoutput;  // writes started and not yet done
    vtype v_type;
    union {
        mount* vu_mountedhere;  // VDIR
        socket* vu_socket;      // VSOCK
        struct {
            specinfo* vu_specinfo;  // VBLK, VCHR
            vnode* vu_specnext;     // next vnode on the device's alias list
        } vu_spec;
        fifoinfo* vu_fifoinfo;  // VFIFO
    } v_un;
    void* v_lease;
    int32_t v_lastw;  // write clustering
    int32_t v_cstart;
    int32_t v_lasta;
    int32_t v_clen;
    vm_object* v_object;
    int v_interlock;
    lock* v_vnlock;  // the shared lock vop_sharedlock makes for file systems without one
    vtagtype v_tag;
    void* v_data;  // the file system's node
    namecache* v_cache_src;  // entries naming something in this directory
    namecache* v_cache_dst;  // entries naming this vnode
    vnode* v_dd;  // ".." as the name cache last saw it
    uint32_t v_ddid;
    struct {
        int vpi_interlock;
        select_info vpi_selinfo;
        uint16_t vpi_events;
        uint16_t vpi_revents;
    } v_pollinfo;
    proc* v_proc;  // the process cleaning it (VXLOCK)
    int v_wberror;      // why the last write-back of the file's pages or buffers failed (splbio)
    uint16_t v_wblost;  // write-backs given up: each writer's open file counts what it was told
};

#define v_mountedhere v_un.vu_mountedhere
#define v_socket v_un.vu_socket
#define v_rdev v_un.vu_spec.vu_specinfo
#define v_specnext v_un.vu_spec.vu_specnext
#define v_fifoinfo v_un.vu_fifoinfo

constexpr int REVOKEALL = 0x1;  // VOP_REVOKE: every alias of the device
constexpr uint32_t VROOT = 0x1, VTEXT = 0x2, VSYSTEM = 0x4, VISTTY = 0x8, VXLOCK = 0x100, VXWANT = 0x200,
                   VBWAIT = 0x400, VOBJBUF = 0x2000, VAGED = 0x8000, VDOOMED = 0x40000, VFREE = 0x80000,
                   VTOBEFREE = 0x100000, VONWORKLIST = 0x200000, VMOUNT = 0x400000;

// Lock options of vn_lock and the lock operations (beside the lock manager's).
constexpr uint32_t LK_INTERLOCK = 0x10000, LK_RETRY = 0x20000, LK_NOOBJ = 0x40000;
constexpr uint32_t LK_INTERLOCK_VGET = LK_INTERLOCK;

// vflush flags.
enum : int { SKIPSYSTEM = 0x1, FORCECLOSE = 0x2, WRITECLOSE = 0x4 };
// vinvalbuf flags; vclean flags.
constexpr int V_SAVE = 0x1;
constexpr int DOCLOSE = 0x8;

// File modes.
constexpr uint32_t VSUID = 04000, VSGID = 02000, VSVTX = 01000, VEXEC_ANY = 0111;
// Access modes of VOP_ACCESS; VOP_OPEN takes FREAD and FWRITE (kern/fcntl.h).
constexpr int VEXEC = 0100, VWRITE = 0200, VREAD = 0400;

constexpr int32_t VNOVAL = -1;
constexpr uint32_t VA_UTIMES_NULL = 0x1;  // va_vaflags: utimes without times (now)
constexpr uint32_t VA_EXCLUSIVE = 0x2;  // va_vaflags: the create is an exclusive one

struct vattr {
    vtype va_type;
    uint32_t va_mode;  // 16 bits of value; wider so that VNOVAL fits
    int32_t va_nlink;
    uid_t va_uid;
    gid_t va_gid;
    uint32_t va_fsid;
    int32_t va_fileid;
    uint64_t va_size;
    int32_t va_blocksize;
    timespec va_atime;
    timespec va_mtime;
    timespec va_ctime;
    uint32_t va_gen;
    uint32_t va_flags;
    uint32_t va_rdev;
    uint64_t va_bytes;
    uint64_t va_filerev;
    uint32_t va_vaflags;
    int32_t va_spare;
};

void vattr_null(vattr* vap);
void vfs_timestamp(timespec* ts);

// Vnode globals.
extern int32_t numvnodes, freevnodes, desiredvnodes, wantfreevnodes, busyprt;
using vnode_freelist_t = Tailq<vnode, &vnode::v_freelist>;
extern vnode_freelist_t vnode_free_list, vnode_tobefree_list;

void vntblinit();
[[nodiscard]] int getnewvnode(vtagtype tag, mount* mp, vop_t** vops, vnode** vpp);
void insmntque(vnode* vp, mount* mp);
// A use reference, locked when flags name a lock type; ENOENT for a vnode being cleaned.
[[nodiscard]] int vget(vnode* vp, uint32_t flags, proc* p);
void vref(vnode* vp);  // a use reference on a vnode known to live
void vrele(vnode* vp);
void vput(vnode* vp);
void vhold(vnode* vp);
void vdrop(vnode* vp);
[[nodiscard]] int vflush(mount* mp, vnode* skipvp, int flags);
void vgone(vnode* vp);
void vgonel(vnode* vp, proc* p);
int vrecycle(vnode* vp, int* inter_lkp, proc* p);
[[nodiscard]] int bdevvp(specinfo* dev, vnode** vpp);
void addalias(vnode* vp, specinfo* dev);
int vfinddev(specinfo* dev, vtype type, vnode** vpp);
int vcount(vnode* vp);
int count_dev(specinfo* dev);
[[nodiscard]] int vinvalbuf(vnode* vp, int flags, cred* cr, proc* p, int slpflag, int slptimeo);
int vtruncbuf(vnode* vp, cred* cr, proc* p, off_t length, int blksize);
void vwakeup(buf* bp);
void vprint(const char* label, vnode* vp);
// Set (from the debugger) to report inactive and reclaim of vnodes still in use.
extern int prtactive;
void vreport_active(const char* label, vnode* vp);
// The VM object of a regular file or disk, kept as long as the vnode.
[[nodiscard]] int vfs_object_create(vnode* vp, proc* p, cred* cred);
int vn_pollrecord(vnode* vp, proc* p, int events);
void vn_pollevent(vnode* vp, int events);
void vn_pollgone(vnode* vp);
specinfo* vn_todev(vnode* vp);
int vn_isdisk(vnode* vp, int* errp);
[[nodiscard]] int vn_lock(vnode* vp, uint32_t flags, proc* p);
// ETXTBSY when the vnode is the text of a running program.
[[nodiscard]] int vn_writechk(vnode* vp);
// The vnode whose VM object holds vp's pages: under null-layer aliases the lowest vnode, so
// that a mapping of an alias and the tree below share one set of pages; vp itself otherwise.
vnode* vn_pages_vnode(vnode* vp);
struct stat;
// The stat record of the vnode's attributes; EBADF for a type no stat mode names.
[[nodiscard]] int vn_stat(vnode* vp, stat* sb, proc* p);

// I/O flags of vn_rdwr and the read and write operations.
constexpr int IO_UNIT = 0x1, IO_APPEND = 0x2, IO_SYNC = 0x4, IO_NODELOCKED = 0x8;
// Reads or writes len bytes at offset; without resid a short transfer is EIO.
[[nodiscard]] int vn_rdwr(uio_rw rw, vnode* vp, void* base, int len, off_t offset, uio_seg seg, int ioflg,
                          cred* cred, int* resid, proc* p);

struct fileops;
// The file operations of open vnode files.
extern const fileops vnops;

}  // namespace rk

#include "vfs/vnode/vnode_if.h"
