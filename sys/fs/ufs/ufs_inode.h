// The in-core inode and the UFS mount record. An inode is the private data of exactly one vnode
// for its whole life; its lock is its first member because the standard lock operations take
// the vnode's private data as the lock. Every field is guarded by that lock.
#pragma once

#include "fs/ufs/ffs_fs.h"
#include "fs/ufs/ufs_dinode.h"
#include "kern/support/lock.h"
#include "kern/support/queue.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

struct lockf;
struct ufs_chunksum;
struct ufsmount;
struct dquot;
struct cred;

// i_flag.
enum : uint32_t {
    IN_ACCESS = 0x1, IN_CHANGE = 0x2, IN_UPDATE = 0x4, IN_MODIFIED = 0x8, IN_RENAME = 0x10,
    IN_LAZYMOD = 0x40,
    IN_KEEPHELD = 0x80,  // in the middle of a change: a flush of it gives up rather than let it go
};

struct inode {
    lock i_lock;  // first: the standard lock operations use the vnode's private data as the lock
    ListEntry<inode> i_hash;
    vnode* i_vnode;
    vnode* i_devvp;
    bool i_devref;  // holds a reference on i_devvp
    ufsmount* i_ump;
    ffs_superblock* i_fs;
    uint32_t i_flag;
    uint32_t i_number;
    int32_t i_effnlink;  // the link count once pending directory changes are done
    lockf* i_lockf;
    uint64_t i_modrev;
    // What the last lookup found, for the create, remove or rename that follows under the lock.
    int32_t i_endoff;  // end of useful entries
    int32_t i_diroff;  // where a lookup of this directory starts
    int32_t i_offset;  // the entry found, or the free slot
    int32_t i_count;   // size of the free slot, or of the entry before the one found
    uint32_t i_ino;    // the entry's inode number
    int32_t i_reclen;
    ufs_chunksum* i_dirsum;  // of a large directory's first i_dirsumlen chunks, or null
    int32_t i_dirsumlen;
    dquot* i_dquot[2];  // user and group quota records, while a quota is on
    ufs_dinode i_din;
};

inline inode* VTOI(vnode* vp) { return static_cast<inode*>(vp->v_data); }
inline vnode* ITOV(inode* ip) { return ip->i_vnode; }
// A file system without inline symbolic links keeps its directories in the old format: no
// type byte, the name length a u16 at byte 6.
inline bool ufs_olddirfmt(const vnode* vp) { return vp->v_mount->mnt_maxsymlinklen <= 0; }

// The hooks the name-space layer calls into the block layer through.
struct ufsmount {
    mount* um_mountp;
    vnode* um_devvp;
    ffs_superblock* um_fs;       // fs_sbsize bytes of superblock
    cg_summary* um_csp;          // the summary area, one record per group
    int32_t* um_maxcluster;      // per group, the largest free cluster known (with cluster maps)
    uint64_t um_savedmaxfilesize;  // as read, before the clamp, written back unchanged
    int32_t um_nindir;
    int32_t um_bptrtodb;
    int32_t um_seqinc;           // fragments between consecutive blocks
    bool um_ronly;
    // Quotas, per type (user, group): the quota file, its credential, the grace periods.
    vnode* um_quotas[2];
    cred* um_cred[2];
    time_t um_btime[2];
    time_t um_itime[2];
    uint8_t um_qflags[2];
    netexport um_export;  // who may reach the files through handles (the default entry)
    lock um_renamelock;   // held by the one rename moving a directory to another parent
};

inline ufsmount* VFSTOUFS(mount* mp) { return static_cast<ufsmount*>(mp->mnt_data); }

// Mode type to vnode type, and back.
vtype ufs_iftovt(uint16_t mode);
uint16_t ufs_vttoif(vtype t);
uint8_t ufs_iftodt(uint16_t mode);

// The inode cache: live inodes by (device vnode, number).
void ufs_ihashinit();
vnode* ufs_ihashlookup(vnode* devvp, uint32_t ino);
// The vnode of a cached inode, locked and referenced; null when none (or it went away).
vnode* ufs_ihashget(vnode* devvp, uint32_t ino);
void ufs_ihashins(inode* ip);
void ufs_ihashrem(inode* ip);

// Applies the pending access, change and update marks to the times.
void ufs_itimes(vnode* vp);

// Block layer (ffs).
constexpr int BA_CLRBUF = 0x1;  // ffs_balloc: the caller writes part of the block, read or zero the rest
// The buffer of the block holding startoffset, allocated as needed to hold size more bytes.
[[nodiscard]] int ffs_balloc(vnode* vp, off_t startoffset, int size, cred* cr, int flags, buf** bpp);
// Sets the file's length, freeing or allocating blocks; pointers are cleared on disk first.
[[nodiscard]] int ffs_truncate(vnode* vp, off_t length, int ioflag, cred* cr);
// Zeroes the last block past the file's end, in memory and on disk, before the file grows with
// a gap: stores through a shared mapping past the end lie there and are not data.
[[nodiscard]] int ffs_clear_past_end(vnode* vp, int ioflag, cred* cr);
[[nodiscard]] int ffs_write(void* ap);
[[nodiscard]] int ffs_vget(mount* mp, uint32_t ino, vnode** vpp);
// Gives a vnode just read in the type of its inode's mode; device nodes and FIFOs get the
// given operation vectors, a device node is joined to the other vnodes of its device.
[[nodiscard]] int ufs_vinit(mount* mp, vop_t** specops, vop_t** fifoops, vnode** vpp);
// Held by the one ffs_vget between its hash miss and the inode's insertion, where it may sleep:
// 1 held, -1 held with sleepers, 0 free.
extern int ffs_inode_hash_lock;
// A file handle's file-system part: the inode and the generation it had.
struct ufs_fid {
    uint16_t ufid_len;
    uint16_t ufid_pad;
    uint32_t ufid_ino;
    int32_t ufid_gen;
};
static_assert(sizeof(ufs_fid) == 12);
struct fid;
// The locked vnode a handle names; ESTALE once its inode is free or was used again.
[[nodiscard]] int ufs_fhtovp(mount* mp, const ufs_fid* ufhp, vnode** vpp);
[[nodiscard]] int ffs_fhtovp(mount* mp, fid* fhp, vnode** vpp);
int ffs_vptofh(vnode* vp, fid* fhp);
// The export flags and anonymous credential a client gets; EACCES when the mount is not
// exported to it.
[[nodiscard]] int ufs_check_export(mount* mp, sockaddr* nam, int* exflagsp, cred** credanonp);
// Applies the export arguments of a mount update (copied in, 108 bytes).
[[nodiscard]] int ufs_export_update(mount* mp, const uint8_t (&raw)[108]);
[[nodiscard]] int ffs_update(vnode* vp, bool waitfor);
[[nodiscard]] int ffs_blkatoff(vnode* vp, off_t offset, char** res, buf** bpp);
[[nodiscard]] int ffs_mountfs(vnode* devvp, mount* mp, proc* p);
[[nodiscard]] int ffs_sbupdate(ufsmount* ump, bool waitfor);
[[nodiscard]] int ffs_unmount(mount* mp, int mntflags, proc* p);
[[nodiscard]] int ffs_flushfiles(mount* mp, int flags, proc* p);
// Rereads the superblock, the summaries and every cached inode of a read-only mount from the
// disk (another program changed it); EINVAL for a writable mount, EIO for a superblock that is
// damaged or no longer fits the mount's tables.
[[nodiscard]] int ffs_reload(mount* mp, cred* cr, proc* p);
void ffs_sb_compat_in(ffs_superblock* fs);
[[nodiscard]] int ffs_read_summary_again(ufsmount* ump);
// The file system's logical block lbn mapped to a device fragment address: 0 for a hole, EIO
// for a pointer outside the file system.
[[nodiscard]] int ufs_bmaparray(vnode* vp, daddr_t bn, daddr_t* bnp, int* runp);
[[nodiscard]] int ffs_read(void* ap);
// Complains about a damaged file system without stopping it.
void ufs_fserr(const ffs_superblock* fs, uint32_t ino, const char* what);

extern vop_t** ffs_vnodeop_p;
extern vop_t** ffs_specop_p;
extern vop_t** ffs_fifoop_p;
extern vfsconf ufs_vfsconf;
// Registers the operation vectors and the type, once; the kernel does it at start-up.
void ffs_start();

}  // namespace rk
