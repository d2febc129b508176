// Stand-in for the vnode layer: waiting for the file-system issue. What the VM objects and
// pagers read of a vnode, and path lookup and reads over the files the loader preloaded (plus
// in-memory files the kernel registers), read-only except for memory files made writable.
#pragma once

#include "kern/support/lock.h"
#include "kern/types.h"
#include "kern/fd/uio.h"

namespace rk {

struct proc;
struct vm_object;
struct cred;
struct socket;
struct specinfo;
struct lockf;

enum vtype : int { VNON = 0, VREG = 1, VDIR = 2, VBLK = 3, VCHR = 4, VLNK = 5, VSOCK = 6 };

// Mount flags exec consults.
constexpr uint32_t MNT_NOEXEC = 0x4, MNT_NOSUID = 0x8;

struct vnode {
    int v_usecount;
    int v_holdcnt;
    uint32_t v_flag;
    vm_object* v_object;
    vtype v_type;
    int v_writecount;  // opens for writing: exec refuses a program being written
    uint32_t v_mntflag;  // the flags of the file system it lives on
    // The file itself: its bytes in kernel memory.
    const char* v_name;
    uint8_t* v_data;
    uint32_t v_size;
    uint32_t v_capacity;  // writable files: room behind v_data; 0: read-only
    uint32_t v_mode;      // permission and set-id bits
    uid_t v_uid;
    gid_t v_gid;
    bool v_locked;
    int v_tag;  // file-system tag
    socket* v_socket;  // a socket node's bound socket, or null
    specinfo* v_rdev;  // a device node's device
    lockf* v_lockf;    // the file's advisory locks
};

constexpr int VT_PROCFS = 12;  // the process file system's tag

constexpr uint32_t VTEXT = 0x0002;   // the vnode is a running program's text
constexpr uint32_t VXLOCK = 0x0100;  // being destroyed
constexpr uint32_t VGROWS = 0x0800;  // a memory file that owns its buffer and grows as written
// vget flags: retry, interlock held.
constexpr uint32_t LK_RETRY = 0x20000, LK_INTERLOCK_VGET = 0x40000;

// A use reference; fails (ENOENT) for a vnode being destroyed.
[[nodiscard]] int vget(vnode* vp, uint32_t flags, proc* p);
void vref(vnode* vp);  // a use reference on a vnode known to live
void vrele(vnode* vp);
void vput(vnode* vp);
[[nodiscard]] int vn_lock(vnode* vp, uint32_t flags, proc* p);
void VOP_UNLOCK(vnode* vp, uint32_t flags, proc* p);

// File modes.
constexpr uint32_t VSUID = 04000, VSGID = 02000, VEXEC_ANY = 0111;
// Access modes of VOP_ACCESS; VOP_OPEN takes FREAD and FWRITE (kern/fcntl.h).
constexpr int VEXEC = 0100, VWRITE = 0200, VREAD = 0400;

struct vattr {
    vtype va_type;
    uint32_t va_mode;
    int32_t va_nlink;
    uid_t va_uid;
    gid_t va_gid;
    uint64_t va_size;
    uint32_t va_flags;
};

[[nodiscard]] int VOP_GETATTR(vnode* vp, vattr* va, cred* cred, proc* p);
[[nodiscard]] int VOP_ACCESS(vnode* vp, int mode, cred* cred, proc* p);
[[nodiscard]] int VOP_OPEN(vnode* vp, int mode, cred* cred, proc* p);
[[nodiscard]] int VOP_CLOSE(vnode* vp, int mode, cred* cred, proc* p);

// Path lookup.
enum : uint32_t { LOOKUP = 0, CREATE = 1 };
constexpr uint32_t LOCKLEAF = 0x4, LOCKPARENT = 0x8, FOLLOW = 0x40, SAVENAME = 0x800;
constexpr uint32_t NDF_ONLY_PNBUF = ~0u;  // NDFREE: release only the path buffer
constexpr size_t MAXPATHLEN = 1024;

struct nameidata {
    const char* ni_dirp;  // the path, in ni_segflg's space
    uio_seg ni_segflg;
    uint32_t ni_nameiop;
    uint32_t ni_flags;
    proc* ni_proc;
    vnode* ni_vp;        // result: referenced, locked with LOCKLEAF; null for a free name to create
    vnode* ni_dvp;       // the parent with LOCKPARENT (null: no directories yet)
    char* ni_pnbuf;      // the path in kernel memory, kept with SAVENAME
    const char* ni_cnd_nameptr;  // its last component
    size_t ni_cnd_namelen;
};

inline void NDINIT(nameidata* nd, uint32_t op, uint32_t flags, uio_seg seg, const char* path, proc* p) {
    *nd = {path, seg, op, flags, p, nullptr, nullptr, nullptr, nullptr, 0};
}
[[nodiscard]] int namei(nameidata* nd);
void NDFREE(nameidata* nd, uint32_t flags);
// Makes the free name a create lookup (with SAVENAME) found, of va_type and va_mode; the new
// vnode comes back referenced and locked.
[[nodiscard]] int VOP_CREATE(vnode* dvp, vnode** vpp, nameidata* nd, vattr* vap);

// I/O flags of vn_rdwr.
constexpr int IO_UNIT = 0x1, IO_APPEND = 0x2, IO_NODELOCKED = 0x8;
// Reads or writes len bytes at offset; without resid a short transfer is EIO.
[[nodiscard]] int vn_rdwr(uio_rw rw, vnode* vp, void* base, int len, off_t offset, uio_seg seg, int ioflg,
                          cred* cred, int* resid, proc* p);

// Registers a file the kernel holds in memory under an absolute path (data is not copied;
// capacity > size makes it writable up to capacity). Until the file systems land.
[[nodiscard]] vnode* vfs_standin_add(const char* path, void* data, uint32_t size, uint32_t capacity, uint32_t mode);
void vfs_standin_remove(vnode* vp);
// The VM object of a regular file opened (kept as long as the vnode), through which sendfile
// lends the file's pages. Only files that never change get one here: nothing would keep the
// pages of a writable memory file in step with its writes.
[[nodiscard]] int vfs_object_create(vnode* vp, proc* p, cred* cred);

struct fileops;
// The file operations of open vnode files.
extern const fileops vnops;

// The value of pathconf variable name for the file.
[[nodiscard]] int VOP_PATHCONF(vnode* vp, int name, int32_t* retval);

struct flock;
// Advisory locks owned by id (a process for F_POSIX, an open file for F_FLOCK): op is
// F_GETLK_OP, F_SETLK_OP or F_UNLCK_OP; F_WAIT sleeps on a conflict.
[[nodiscard]] int VOP_ADVLOCK(vnode* vp, void* id, int op, struct flock* fl, int flags);

}  // namespace rk
