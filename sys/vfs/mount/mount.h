// Mounts, file-system types and exports. The mount list and the type list change in process
// context only; the mount lock is held shared by every vfs_busy user and exclusively by unmount.
#pragma once

#include "kern/cred/ucred.h"
#include "kern/support/lock.h"
#include "kern/support/queue.h"
#include "kern/types.h"
#include "vfs/vnode/vnode.h"

namespace rk {

struct vfsconf;
struct vfsops;
struct sysctl_req;
struct sockaddr;

constexpr int MFSNAMELEN = 16;  // a type name with its NUL
constexpr int MNAMELEN = 80;    // a mounted-on or mounted-from name with its NUL

struct fsid_t {
    int32_t val[2];
};
static_assert(sizeof(fsid_t) == 8);

// The statistics of a mounted file system, as statfs gives them to user space.
struct statfs {
    int32_t f_spare2;
    int32_t f_bsize;
    int32_t f_iosize;
    int32_t f_blocks;
    int32_t f_bfree;
    int32_t f_bavail;
    int32_t f_files;
    int32_t f_ffree;
    fsid_t f_fsid;
    uid_t f_owner;
    int32_t f_type;
    int32_t f_flags;
    int32_t f_syncwrites;
    int32_t f_asyncwrites;
    char f_fstypename[MFSNAMELEN];
    char f_mntonname[MNAMELEN];
    int32_t f_syncreads;
    int32_t f_asyncreads;
    int16_t f_spares1;
    char f_mntfromname[MNAMELEN];
    int16_t f_spares2;
    int32_t f_spare[2];
};
static_assert(sizeof(statfs) == 256);

struct mount {
    TailqEntry<mount> mnt_list;
    vfsops* mnt_op;
    vfsconf* mnt_vfc;
    vnode* mnt_vnodecovered;
    vnode* mnt_syncer;
    List<vnode, &vnode::v_mntvnodes> mnt_vnodelist;  // newest first
    lock mnt_lock;
    uint32_t mnt_flag;
    uint32_t mnt_kern_flag;
    int32_t mnt_maxsymlinklen;
    statfs mnt_stat;
    void* mnt_data;
    int32_t mnt_time;
    uint32_t mnt_iosize_max;
};

// Mount flags, shared with user space.
enum : uint32_t {
    MNT_RDONLY = 0x1, MNT_SYNCHRONOUS = 0x2, MNT_NOEXEC = 0x4, MNT_NOSUID = 0x8, MNT_NODEV = 0x10,
    MNT_ASYNC = 0x40, MNT_EXRDONLY = 0x80, MNT_EXPORTED = 0x100, MNT_DEFEXPORTED = 0x200,
    MNT_EXPORTANON = 0x400, MNT_EXKERB = 0x800, MNT_LOCAL = 0x1000, MNT_ROOTFS = 0x4000,
    MNT_UPDATE = 0x10000, MNT_DELEXPORT = 0x20000, MNT_FORCE = 0x80000, MNT_SOFTDEP = 0x200000,
    MNT_NOATIME = 0x10000000, MNT_EXPUBLIC = 0x20000000, MNT_NOCLUSTERR = 0x40000000,
    MNT_NOCLUSTERW = 0x80000000,
};
// Lookup's: a union mount shows the covered directory's names; symbolic links are not followed.
constexpr uint32_t MNT_UNION = 0x20, MNT_NOSYMFOLLOW = 0x400000;
constexpr uint32_t MNT_VISFLAGMASK = 0xd0b0ffff;  // type flags a fresh root mount takes
// Kernel flags.
enum : uint32_t { MNTK_UNMOUNT = 0x1000000, MNTK_MWAIT = 0x2000000 };
// vfs_busy flags.
constexpr int LK_NOWAIT_BUSY = 0x10;
// Wait flags of VFS_SYNC and vfs_msync.
enum : int { MNT_WAIT = 1, MNT_NOWAIT = 2, MNT_LAZY = 3 };

struct fid;

// A file-system type's switch, in this slot order.
struct vfsops {
    int (*vfs_mount)(mount* mp, char* path, caddr_t data, nameidata* ndp, proc* p);
    int (*vfs_start)(mount* mp, int flags, proc* p);
    int (*vfs_unmount)(mount* mp, int mntflags, proc* p);
    int (*vfs_root)(mount* mp, vnode** vpp);
    int (*vfs_quotactl)(mount* mp, int cmds, uid_t uid, caddr_t arg, proc* p);
    int (*vfs_statfs)(mount* mp, statfs* sbp, proc* p);
    int (*vfs_sync)(mount* mp, int waitfor, cred* cred, proc* p);
    int (*vfs_vget)(mount* mp, uint32_t ino, vnode** vpp);
    int (*vfs_fhtovp)(mount* mp, fid* fhp, vnode** vpp);
    int (*vfs_checkexp)(mount* mp, sockaddr* nam, int* extflagsp, cred** credanonp);
    int (*vfs_vptofh)(vnode* vp, fid* fhp);
    int (*vfs_init)(vfsconf* vfc);
    int (*vfs_uninit)(vfsconf* vfc);
    int (*vfs_extattrctl)(mount* mp, int cmd, const char* attrname, caddr_t arg, proc* p);
};

inline int VFS_MOUNT(mount* mp, char* path, caddr_t data, nameidata* ndp, proc* p) {
    return mp->mnt_op->vfs_mount(mp, path, data, ndp, p);
}
inline int VFS_START(mount* mp, int flags, proc* p) { return mp->mnt_op->vfs_start(mp, flags, p); }
inline int VFS_UNMOUNT(mount* mp, int flags, proc* p) { return mp->mnt_op->vfs_unmount(mp, flags, p); }
inline int VFS_ROOT(mount* mp, vnode** vpp) { return mp->mnt_op->vfs_root(mp, vpp); }
inline int VFS_STATFS(mount* mp, statfs* sbp, proc* p) { return mp->mnt_op->vfs_statfs(mp, sbp, p); }
inline int VFS_SYNC(mount* mp, int waitfor, cred* cr, proc* p) { return mp->mnt_op->vfs_sync(mp, waitfor, cr, p); }
inline int VFS_VGET(mount* mp, uint32_t ino, vnode** vpp) { return mp->mnt_op->vfs_vget(mp, ino, vpp); }
inline int VFS_FHTOVP(mount* mp, fid* fhp, vnode** vpp) { return mp->mnt_op->vfs_fhtovp(mp, fhp, vpp); }
inline int VFS_VPTOFH(vnode* vp, fid* fhp) { return vp->v_mount->mnt_op->vfs_vptofh(vp, fhp); }

// A file-system type.
struct vfsconf {
    vfsops* vfc_vfsops;
    char vfc_name[MFSNAMELEN];
    int32_t vfc_typenum;
    int32_t vfc_refcount;
    int32_t vfc_flags;
    vfsconf* vfc_next;
};
static_assert(sizeof(vfsconf) == 36, "vfs.generic hands the record out as stored");

// A file identifier inside a file system, and a handle naming it system-wide.
constexpr int MAXFIDSZ = 16;
struct fid {
    uint16_t fid_len;
    uint16_t fid_reserved;
    char fid_data[MAXFIDSZ];
};
static_assert(sizeof(fid) == 20);
struct fhandle_t {
    fsid_t fh_fsid;
    fid fh_fid;
};
static_assert(sizeof(fhandle_t) == 28);

// Export arguments of a mount update.
struct export_args {
    int32_t ex_flags;
    int32_t ex_root;
    cred ex_anon;
    sockaddr* ex_addr;
    int32_t ex_addrlen;
    sockaddr* ex_mask;
    int32_t ex_masklen;
    char* ex_indexfile;
};
static_assert(sizeof(export_args) == 108);

struct netcred {
    int32_t netc_exflags;
    cred netc_anon;
};
// What an exporting file system keeps in its mount data: the default export only.
struct netexport {
    netcred ne_defexported;
};

// The public file handle.
struct nfs_public {
    int32_t np_valid;
    fhandle_t np_handle;
    char* np_index;
    mount* np_mount;
};
extern nfs_public nfs_pub;

using mountlist_t = Tailq<mount, &mount::mnt_list>;
extern mountlist_t mountlist;
extern vfsconf* vfsconf_list;  // the registered types, in registration order
extern int32_t maxvfsconf;
extern mount* rootvfs;  // the root mount
extern vnode* rootvnode;  // its root directory

// Start-up of the layer, once: the vnode tables, the type numbering and the default, dead and
// FIFO operation tables.
void vfsinit();

[[nodiscard]] int vfs_busy(mount* mp, int flags, int* interlkp, proc* p);
void vfs_unbusy(mount* mp, proc* p);
[[nodiscard]] int vfs_rootmountalloc(const char* fstypename, const char* devname, mount** mpp);
mount* vfs_getvfs(const fsid_t* fsid);
void vfs_getnewfsid(mount* mp);
[[nodiscard]] int vfs_mountedon(vnode* vp);
// Set by the disk layer: the mount on another node of dev's disk whose sectors meet dev's (the
// whole disk and a partition of it are two devices over one media), a writable one first.
extern mount* (*vfs_disk_overlap)(specinfo* dev);
// The mount on dev or on a node whose sectors meet it, a writable one first; null when none.
mount* vfs_mounted_over(specinfo* dev);
void vfs_unmountall();
[[nodiscard]] int vfs_export(mount* mp, netexport* nep, export_args* argp);
[[nodiscard]] int vfs_setpublicfs(mount* mp, netexport* nep, export_args* argp);
netcred* vfs_export_lookup(mount* mp, netexport* nep, sockaddr* nam);
void vfs_msync(mount* mp, int flags);
// A type by name, or null.
vfsconf* vfs_byname(const char* name);
// Registration of types.
[[nodiscard]] int vfs_register(vfsconf* vfc);
[[nodiscard]] int vfs_unregister(vfsconf* vfc);
// Moves the processes whose current or root directory is olddp to the root of the file
// system now mounted on it; the error of reading that root, never a panic.
[[nodiscard]] int checkdirs(vnode* olddp);

// Default switch functions.
int vfs_stdmount(mount*, char*, caddr_t, nameidata*, proc*);
int vfs_stdstart(mount*, int, proc*);
int vfs_stdunmount(mount*, int, proc*);
int vfs_stdroot(mount*, vnode**);
int vfs_stdquotactl(mount*, int, uid_t, caddr_t, proc*);
int vfs_stdstatfs(mount*, statfs*, proc*);
int vfs_stdsync(mount*, int, cred*, proc*);
int vfs_stdvget(mount*, uint32_t, vnode**);
int vfs_stdfhtovp(mount*, fid*, vnode**);
int vfs_stdcheckexp(mount*, sockaddr*, int*, cred**);
int vfs_stdvptofh(vnode*, fid*);
int vfs_stdinit(vfsconf*);
int vfs_stduninit(vfsconf*);
int vfs_stdextattrctl(mount*, int, const char*, caddr_t, proc*);

}  // namespace rk
