// Mounting and unmounting a fast file system: the superblock read, checked and cached with its
// summary area, the clean flag kept honest on disk, and the superblock written back.
// Process context; the mount is not visible to anyone else until ffs_mountfs returns.
#include "fs/specfs/specfs.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_quota.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/buf.h"

namespace rk {

namespace {

constexpr uint64_t FFS_MAXFILESIZE_OLDFMT = 1ull << 39;
constexpr uint64_t FFS_MAXFILESIZE_LIMIT = 0x7FFFFFFFFFFull;

int cs_alloc_size(const ffs_superblock* fs) {
    int size = fs->fs_cssize;
    if (fs->fs_contigsumsize > 0) size += fs->fs_ncg * static_cast<int>(sizeof(int32_t));
    return size;
}

// Reads (write == false) or writes the summary area in pieces of one block.
int summary_io(ufsmount* ump, bool write, bool waitfor) {
    ffs_superblock* fs = ump->um_fs;
    auto* space = reinterpret_cast<char*>(ump->um_csp);
    int error = 0;
    for (int i = 0; i < fs->fs_cssize; i += fs->fs_bsize) {
        int size = fs->fs_bsize;
        if (i + size > fs->fs_cssize) size = static_cast<int>(fragroundup(fs, fs->fs_cssize - i));
        int copy = min(size, fs->fs_cssize - i);
        auto blkno = static_cast<daddr_t>(fsbtodb(fs, fs->fs_csaddr + numfrags(fs, i)));
        buf* bp;
        if (!write) {
            if (int e = bread(ump->um_devvp, blkno, size, nullptr, &bp); e != 0) {
                brelse(bp);
                return e;
            }
            memcpy(space + i, bp->b_data, static_cast<size_t>(copy));
            brelse(bp);
            continue;
        }
        bp = getblk(ump->um_devvp, blkno, size, 0, 0);
        memcpy(bp->b_data, space + i, static_cast<size_t>(copy));
        if (waitfor) {
            if (int e = bwrite(bp); e != 0) error = e;
        } else {
            bawrite(bp);
        }
    }
    return error;
}

// Old-format superblocks lack fields the code reads: fill them in after every read.
void sb_compat_in(ffs_superblock* fs) {
    fs->fs_npsect = max(fs->fs_npsect, fs->fs_nsect);
    fs->fs_interleave = max(fs->fs_interleave, 1);
    if (fs->fs_postblformat == FFS_POSTBL_OLD) fs->fs_nrpos = 8;
    if (fs->fs_inodefmt < FFS_INODEFMT_CURRENT) {
        fs->fs_maxfilesize = FFS_MAXFILESIZE_OLDFMT;
        fs->fs_qbmask = ~static_cast<int64_t>(fs->fs_bmask);
        fs->fs_qfmask = ~static_cast<int64_t>(fs->fs_fmask);
    }
}

// The on-disk copy puts back what sb_compat_in and the mount changed.
void sb_compat_out(const ufsmount* ump, ffs_superblock* dfs) {
    if (dfs->fs_postblformat == FFS_POSTBL_OLD) dfs->fs_nrpos = -1;
    if (dfs->fs_inodefmt < FFS_INODEFMT_CURRENT) {
        auto* w = reinterpret_cast<int32_t*>(&dfs->fs_qbmask);
        int32_t moved = w[4];
        for (int i = 4; i > 0; i--) w[i] = w[i - 1];
        w[0] = moved;
    }
    dfs->fs_maxfilesize = ump->um_savedmaxfilesize;
    dfs->fs_fmod = 0;
}

void ump_free(ufsmount* ump) {
    if (ump == nullptr) return;
    if (ump->um_csp != nullptr) free(ump->um_csp, M_UFSMNT);
    if (ump->um_fs != nullptr) free(ump->um_fs, M_UFSMNT);
    free(ump, M_UFSMNT);
}

void set_mountpoint(vnode* devvp, mount* mp) {
    if (devvp->v_rdev != nullptr && devvp->v_rdev != NODEV) devvp->v_rdev->si_un.disk.si_mountpoint = mp;
}

// Reads and checks the superblock; the copy is the caller's to free.
int read_superblock(vnode* devvp, bool ronly, uint32_t mntflag, ffs_superblock** out) {
    buf* bp = nullptr;
    if (int error = bread(devvp, FFS_SBOFF / FFS_SECTOR, FFS_SBSIZE, nullptr, &bp); error != 0) {
        brelse(bp);
        return error;
    }
    auto* dfs = reinterpret_cast<ffs_superblock*>(bp->b_data);
    const char* why = nullptr;
    if (int error = ffs_sbcheck(dfs, &why); error != 0) {
        printf("ffs_mountfs: superblock refused: %s\n", why);
        bp->b_flags |= B_INVAL | B_NOCACHE;
        brelse(bp);
        return error;
    }
    dfs->fs_fmod = 0;
    dfs->fs_flags &= static_cast<uint8_t>(~FS_UNCLEAN);
    int error = 0;
    if (dfs->fs_clean == 0) {
        dfs->fs_flags |= FS_UNCLEAN;
        if (ronly || (mntflag & MNT_FORCE)) {
            printf("WARNING: %s was not properly dismounted\n", dfs->fs_fsmnt);
        } else {
            printf("WARNING: R/W mount of %s denied.  Filesystem is not clean - run fsck\n", dfs->fs_fsmnt);
            error = EPERM;
        }
    }
    if (error == 0 && !ronly && dfs->fs_postblformat == FFS_POSTBL_OLD) error = EROFS;
    if (error == 0) {
        *out = static_cast<ffs_superblock*>(malloc(static_cast<unsigned long>(dfs->fs_sbsize), M_UFSMNT, M_WAITOK));
        memcpy(*out, dfs, static_cast<size_t>(dfs->fs_sbsize));
    }
    // A short superblock must not stay cached as a full-sized block.
    if (error != 0 || dfs->fs_sbsize < FFS_SBSIZE) bp->b_flags |= B_INVAL | B_NOCACHE;
    brelse(bp);
    return error;
}

// A file system that claims more than its device holds would lose every block written past
// the device's end: EINVAL. A device that cannot tell its size is taken as large enough.
int check_device_size(vnode* devvp, const ffs_superblock* fs) {
    cdevsw* sw = spec_devsw(devvp);
    int psize = sw != nullptr && sw->d_psize != nullptr ? sw->d_psize(devvp->v_rdev) : -1;
    if (psize < 0 || fsbtodb(fs, fs->fs_size) <= psize) return 0;
    printf("ffs_mountfs: the file system needs %lld sectors, %s has %d\n",
           static_cast<long long>(fsbtodb(fs, fs->fs_size)), devtoname(devvp->v_rdev), psize);
    return EINVAL;
}

int read_summary(ufsmount* ump) {
    ffs_superblock* fs = ump->um_fs;
    int32_t frags = numfrags(fs, fragroundup(fs, fs->fs_cssize));
    if (fs->fs_csaddr + frags > fs->fs_size) return EINVAL;
    int size = cs_alloc_size(fs);
    ump->um_csp = static_cast<cg_summary*>(malloc(static_cast<unsigned long>(size), M_UFSMNT, M_WAITOK | M_ZERO));
    if (int error = summary_io(ump, false, false); error != 0) return error;
    if (fs->fs_contigsumsize > 0) {
        ump->um_maxcluster = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(ump->um_csp) + fs->fs_cssize);
        for (int i = 0; i < fs->fs_ncg; i++) ump->um_maxcluster[i] = fs->fs_contigsumsize;
    }
    return 0;
}

// A root that is no directory cannot be walked, nor even named again to unmount it.
int check_root(vnode* devvp, const ffs_superblock* fs) {
    buf* bp = nullptr;
    if (int error = bread(devvp, static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, FFS_ROOTINO))), fs->fs_bsize,
                          nullptr, &bp);
        error != 0) {
        brelse(bp);
        return error;
    }
    ufs_dinode din;
    memcpy(&din, bp->b_data + ino_to_fsbo(fs, FFS_ROOTINO) * FFS_DINODE_SIZE, sizeof din);
    brelse(bp);
    if ((din.di_mode & IFMT) == IFDIR) return 0;
    printf("ffs_mountfs: root inode is not a directory (mode 0%o)\n", din.di_mode);
    return EINVAL;
}

void link_mount(ufsmount* ump, mount* mp, vnode* devvp) {
    ffs_superblock* fs = ump->um_fs;
    mp->mnt_data = ump;
    fsid_t id = {{fs->fs_id[0], fs->fs_id[1]}};
    if (id.val[0] != 0 && id.val[1] != 0 && vfs_getvfs(&id) == nullptr) {
        mp->mnt_stat.f_fsid = id;
        mp->mnt_stat.f_fsid.val[1] = mp->mnt_vfc->vfc_typenum;
        if (vfs_getvfs(&mp->mnt_stat.f_fsid) != nullptr) vfs_getnewfsid(mp);
    } else {
        vfs_getnewfsid(mp);
    }
    mp->mnt_maxsymlinklen = fs->fs_maxsymlinklen;
    mp->mnt_flag |= MNT_LOCAL;
    ump->um_mountp = mp;
    ump->um_devvp = devvp;
    ump->um_nindir = fs->fs_nindir;
    ump->um_bptrtodb = fs->fs_fsbtodb;
    ump->um_seqinc = fs->fs_frag;
    lockinit(&ump->um_renamelock, PINOD, "ufsmove", 0, 0);
    set_mountpoint(devvp, mp);
    sb_compat_in(fs);
    memset(fs->fs_fsmnt, 0, sizeof fs->fs_fsmnt);
    strlcpy(fs->fs_fsmnt, mp->mnt_stat.f_mntonname, sizeof fs->fs_fsmnt);
    if (mp->mnt_flag & MNT_ROOTFS) mp->mnt_time = fs->fs_time;
    ump->um_savedmaxfilesize = fs->fs_maxfilesize;
    uint64_t limit = min(static_cast<uint64_t>(fs->fs_bsize) * (1ull << 30) - 1, FFS_MAXFILESIZE_LIMIT);
    if (fs->fs_maxfilesize > limit) fs->fs_maxfilesize = limit;
}

}  // namespace

int ffs_mountfs(vnode* devvp, mount* mp, proc* p) {
    if (int error = vfs_mountedon(devvp); error != 0) return error;
    // Another user of the device (an open descriptor, another alias) would see it change under it.
    if (vcount(devvp) > 1 && !(mp->mnt_flag & MNT_ROOTFS)) return EBUSY;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = vinvalbuf(devvp, V_SAVE, nullptr, p, 0, 0);
    (void)VOP_UNLOCK(devvp, 0, p);
    if (error != 0) return error;
    bool ronly = (mp->mnt_flag & MNT_RDONLY) != 0;
    int mode = ronly ? FREAD : FREAD | FWRITE;
    if ((error = VOP_OPEN(devvp, mode, FSCRED, p)) != 0) return error;
    if (mp->mnt_iosize_max == 0) mp->mnt_iosize_max = MAXBSIZE;
    if (devvp->v_rdev != nullptr && devvp->v_rdev != NODEV)
        mp->mnt_iosize_max = min(max(mp->mnt_iosize_max, static_cast<uint32_t>(devvp->v_rdev->si_iosize_max)),
                                 static_cast<uint32_t>(MAXPHYS));

    ffs_superblock* fs = nullptr;
    auto* ump = static_cast<ufsmount*>(malloc(sizeof(ufsmount), M_UFSMNT, M_WAITOK | M_ZERO));
    if ((error = read_superblock(devvp, ronly, mp->mnt_flag, &fs)) != 0) goto out;
    ump->um_fs = fs;
    fs->fs_ronly = ronly ? 1 : 0;
    ump->um_ronly = ronly;
    ump->um_devvp = devvp;
    if ((error = check_device_size(devvp, fs)) != 0) goto out;
    if ((error = read_summary(ump)) != 0) goto out;
    if ((error = check_root(devvp, fs)) != 0) goto out;
    link_mount(ump, mp, devvp);
    if (!ronly && (fs->fs_flags & FS_DOSOFTDEP) && (error = softdep_mount(devvp, mp, fs, nullptr)) != 0) goto out;
    if (!ronly) {
        // The disk must say "in use" before anything is changed on it: a mount that cannot
        // write that would leave a disk that claims to be clean under a crash.
        fs->fs_fmod = 1;
        fs->fs_clean = 0;
        if ((error = ffs_sbupdate(ump, true)) != 0) {
            printf("ffs_mountfs: cannot mark %s in use: error %d\n", fs->fs_fsmnt, error);
            (void)vinvalbuf(devvp, 0, nullptr, p, 0, 0);
            goto out;
        }
    }
    return 0;
out:
    set_mountpoint(devvp, nullptr);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    ump_free(ump);
    (void)VOP_CLOSE(devvp, mode, FSCRED, p);
    return error;
}

int ffs_sbupdate(ufsmount* ump, bool waitfor) {
    ffs_superblock* fs = ump->um_fs;
    int error = summary_io(ump, true, waitfor);
    buf* bp = getblk(ump->um_devvp, FFS_SBOFF / FFS_SECTOR, fs->fs_sbsize, 0, 0);
    fs->fs_fmod = 0;
    fs->fs_time = static_cast<int32_t>(time_second);
    memcpy(bp->b_data, fs, static_cast<size_t>(fs->fs_sbsize));
    sb_compat_out(ump, reinterpret_cast<ffs_superblock*>(bp->b_data));
    if (waitfor) {
        if (int e = bwrite(bp); e != 0) error = e;
    } else {
        bawrite(bp);
    }
    return error;
}

int ffs_flushfiles(mount* mp, int flags, proc* p) {
    if (int error = vflush(mp, nullptr, flags); error != 0) return error;
    vnode* devvp = VFSTOUFS(mp)->um_devvp;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = VOP_FSYNC(devvp, nullptr, MNT_WAIT, p);
    (void)VOP_UNLOCK(devvp, 0, p);
    return error;
}

int ffs_unmount(mount* mp, int mntflags, proc* p) {
    int flags = (static_cast<uint32_t>(mntflags) & MNT_FORCE) ? FORCECLOSE : 0;
    if (mp->mnt_flag & MNT_QUOTA) {
        // The quota files are open on this mount: they close first.
        if (int error = vflush(mp, nullptr, SKIPSYSTEM | flags); error != 0) return error;
        for (int type = 0; type < MAXQUOTAS; type++) (void)quotaoff(p, mp, type);
    }
    int ferror = (mp->mnt_flag & MNT_SOFTDEP) ? softdep_flushfiles(mp, flags, p) : ffs_flushfiles(mp, flags, p);
    if (ferror != 0) return ferror;
    ufsmount* ump = VFSTOUFS(mp);
    ffs_superblock* fs = ump->um_fs;
    if (!ump->um_ronly) {
        fs->fs_clean = (fs->fs_flags & FS_UNCLEAN) ? 0 : 1;
        if (int error = ffs_sbupdate(ump, true); error != 0) {
            fs->fs_clean = 0;
            return error;
        }
    }
    vnode* devvp = ump->um_devvp;
    set_mountpoint(devvp, nullptr);
    (void)vinvalbuf(devvp, V_SAVE, nullptr, p, 0, 0);
    if (mp->mnt_flag & MNT_SOFTDEP) (void)softdep_forget_mount(mp, fs);
    int error = VOP_CLOSE(devvp, ump->um_ronly ? FREAD : FREAD | FWRITE, FSCRED, p);
    vrele(devvp);
    ump_free(ump);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return error;
}

}  // namespace rk

namespace rk {

// For the reload of a read-only mount, which rereads what the mount read.
void ffs_sb_compat_in(ffs_superblock* fs) { sb_compat_in(fs); }
int ffs_read_summary_again(ufsmount* ump) { return summary_io(ump, false, false); }

}  // namespace rk
