// The "msdos" file-system type: the boot sector checked and turned into the volume's geometry,
// the cluster map read, owner, mask and name options applied, and unmount, root, statistics,
// sync and file handles.
#include "fs/msdosfs/msdosfs.h"
#include "fs/specfs/specfs.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/start/kern_mountroot.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/namei.h"
#include "vfs/mount/vfs_export.h"

namespace rk {

namespace {

constexpr uint32_t MNTK_WANTRDWR_MSDOS = 0x4000000;
constexpr uint32_t MNT_RELOAD_MSDOS = 0x40000;

struct defid {
    uint16_t defid_len;
    uint16_t defid_pad;
    uint32_t defid_dirclust;
    uint32_t defid_dirofs;
};
static_assert(sizeof(defid) == 12);

bool pow2(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

int copy_name(const char* uaddr, char* field) {
    memset(field, 0, MNAMELEN);
    size_t done;
    int error = copyinstr(uaddr, field, MNAMELEN - 1, &done);
    if (error == ENAMETOOLONG) error = 0;
    field[MNAMELEN - 1] = '\0';
    return error;
}

void set_mountpoint(vnode* devvp, mount* mp) {
    if (devvp->v_rdev != nullptr && devvp->v_rdev != NODEV) devvp->v_rdev->si_un.disk.si_mountpoint = mp;
}

int msdosfs_root(mount* mp, vnode** vpp) {
    denode* ndep;
    if (int error = deget(VFSTOMSDOSFS(mp), MSDOSFSROOT, MSDOSFSROOT_OFS, &ndep); error != 0) return error;
    *vpp = DETOV(ndep);
    return 0;
}

int msdosfs_statfs(mount* mp, statfs* sbp, proc*) {
    msdosfsmount* pmp = VFSTOMSDOSFS(mp);
    sbp->f_bsize = static_cast<int32_t>(pmp->pm_bpcluster);
    sbp->f_iosize = static_cast<int32_t>(pmp->pm_bpcluster);
    sbp->f_blocks = static_cast<int32_t>(pmp->pm_maxcluster + 1);
    sbp->f_bfree = static_cast<int32_t>(pmp->pm_freeclustercount);
    sbp->f_bavail = static_cast<int32_t>(pmp->pm_freeclustercount);
    sbp->f_files = static_cast<int32_t>(pmp->pm_RootDirEnts);
    sbp->f_ffree = 0;
    if (sbp != &mp->mnt_stat) {
        sbp->f_type = mp->mnt_vfc->vfc_typenum;
        sbp->f_fsid = mp->mnt_stat.f_fsid;
        sbp->f_flags = static_cast<int32_t>(mp->mnt_flag & MNT_VISFLAGMASK);
        memcpy(sbp->f_fstypename, mp->mnt_stat.f_fstypename, MFSNAMELEN);
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    return 0;
}

int msdosfs_fhtovp(mount* mp, fid* fhp, vnode** vpp) {
    defid f;
    memcpy(&f, fhp, sizeof f);
    denode* dep;
    *vpp = nullptr;
    if (int error = deget(VFSTOMSDOSFS(mp), f.defid_dirclust, f.defid_dirofs, &dep); error != 0) return error;
    *vpp = DETOV(dep);
    return 0;
}

int msdosfs_vptofh(vnode* vp, fid* fhp) {
    denode* dep = VTODE(vp);
    defid f{};
    f.defid_len = sizeof f;
    f.defid_dirclust = dep->de_dirclust;
    f.defid_dirofs = dep->de_diroffset;
    memset(fhp, 0, sizeof *fhp);
    memcpy(fhp, &f, sizeof f);
    return 0;
}

int msdosfs_checkexp(mount* mp, sockaddr* nam, int* exflagsp, cred** credanonp) {
    return vfs_export_check(mp, &VFSTOMSDOSFS(mp)->pm_export, nam, exflagsp, credanonp);
}

int msdosfs_init(vfsconf*) {
    msdosfs_hashinit();
    return 0;
}

int msdosfs_mount(mount* mp, char* path, caddr_t data, nameidata* ndp, proc* p) {
    auto* args = static_cast<msdosfs_args*>(malloc(sizeof(msdosfs_args), M_TEMP, M_WAITOK | M_ZERO));
    int error = 0;
    vnode* devvp = nullptr;
    if (path == nullptr) {
        // The root: owned by root, every permission, names as the volume shows them.
        args->mask = 0777;
        if ((error = bdevvp(rootdev, &devvp)) != 0) {
            printf("msdosfs_mountroot: can't find rootvp\n");
            goto done;
        }
        if ((error = mountmsdosfs(devvp, mp, p, args)) != 0) {
            vrele(devvp);
            goto done;
        }
        if ((error = update_mp(mp, args)) != 0) {
            (void)msdosfs_unmount(mp, MNT_FORCE, p);
            goto done;
        }
        error = msdosfs_statfs(mp, &mp->mnt_stat, p);
        goto done;
    }
    if ((error = copyin(data, args, sizeof *args)) != 0) goto done;
    if (args->magic != MSDOSFS_ARGSMAGIC) args->flags = 0;
    if (mp->mnt_flag & MNT_UPDATE) {
        msdosfsmount* pmp = VFSTOMSDOSFS(mp);
        if (!(pmp->pm_flags & MSDOSFSMNT_RONLY) && (mp->mnt_flag & MNT_RDONLY)) {
            int flags = WRITECLOSE | ((mp->mnt_flag & MNT_FORCE) ? FORCECLOSE : 0);
            if ((error = msdosfs_sync(mp, MNT_WAIT, proc_ucred(p), p)) != 0) goto done;
            if ((error = vflush(mp, nullptr, flags)) != 0) goto done;
            pmp->pm_flags |= MSDOSFSMNT_RONLY;
            pmp->pm_fmod = 0;
        }
        if (mp->mnt_flag & MNT_RELOAD_MSDOS) {
            error = EOPNOTSUPP;
            goto done;
        }
        if ((pmp->pm_flags & MSDOSFSMNT_RONLY) && (mp->mnt_kern_flag & MNTK_WANTRDWR_MSDOS)) {
            cred* cr = proc_ucred(p);
            if (cr != nullptr && cr->cr_uid != 0) {
                (void)vn_lock(pmp->pm_devvp, LK_EXCLUSIVE | LK_RETRY, p);
                error = VOP_ACCESS(pmp->pm_devvp, VREAD | VWRITE, cr, p);
                (void)VOP_UNLOCK(pmp->pm_devvp, 0, p);
                if (error != 0) goto done;
            }
            pmp->pm_flags &= ~MSDOSFSMNT_RONLY;
        }
        if (args->fspec == nullptr) {
            export_args ea;
            memcpy(&ea, args->export_args, sizeof ea);
            error = vfs_export(mp, &pmp->pm_export, &ea);
            goto done;
        }
    }
    if (args->fspec == nullptr) {
        error = EINVAL;
        goto done;
    }
    NDINIT(ndp, LOOKUP, FOLLOW, UIO_USERSPACE, args->fspec, p);
    if ((error = namei(ndp)) != 0) goto done;
    NDFREE(ndp, NDF_ONLY_PNBUF);
    devvp = ndp->ni_vp;
    if (!vn_isdisk(devvp, &error)) {
        vrele(devvp);
        goto done;
    }
    if (cred* cr = proc_ucred(p); cr != nullptr && cr->cr_uid != 0) {
        int mode = VREAD | ((mp->mnt_flag & MNT_RDONLY) ? 0 : VWRITE);
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
        error = VOP_ACCESS(devvp, mode, cr, p);
        (void)VOP_UNLOCK(devvp, 0, p);
        if (error != 0) {
            vrele(devvp);
            goto done;
        }
    }
    if (mp->mnt_flag & MNT_UPDATE) {
        vnode* mine = VFSTOMSDOSFS(mp)->pm_devvp;
        bool same = devvp == mine || (devvp->v_rdev != nullptr && devvp->v_rdev == mine->v_rdev);
        vrele(devvp);
        if (!same) {
            error = EINVAL;
            goto done;
        }
    } else {
        if ((error = copy_name(path, mp->mnt_stat.f_mntonname)) != 0 ||
            (error = copy_name(args->fspec, mp->mnt_stat.f_mntfromname)) != 0 ||
            (error = mountmsdosfs(devvp, mp, p, args)) != 0) {
            vrele(devvp);
            goto done;
        }
    }
    if ((error = update_mp(mp, args)) != 0) {
        if (!(mp->mnt_flag & MNT_UPDATE)) (void)msdosfs_unmount(mp, MNT_FORCE, p);
        goto done;
    }
    error = msdosfs_statfs(mp, &mp->mnt_stat, p);
done:
    free(args, M_TEMP);
    return error;
}

vfsops msdosfs_vfsops = {
    msdosfs_mount, vfs_stdstart, msdosfs_unmount, msdosfs_root, vfs_stdquotactl, msdosfs_statfs, msdosfs_sync,
    vfs_stdvget, msdosfs_fhtovp, msdosfs_checkexp, msdosfs_vptofh, msdosfs_init, vfs_stduninit, vfs_stdextattrctl,
};

void msdosfs_sinit(void*) { msdosfs_start(); }
SYSINIT(msdosfs_vfs, STARTUP_VFS, STARTUP_ORDER_ANY, msdosfs_sinit, nullptr);

}  // namespace

vfsconf msdosfs_vfsconf = {&msdosfs_vfsops, "msdos", 0, 0, 0, nullptr};

void msdosfs_start() {
    static bool started;
    if (started) return;
    started = true;
    vfs_add_vnodeops(&msdosfs_vnodeop_opv_desc);
    if (vfs_register(&msdosfs_vfsconf) != 0) panic("msdosfs: cannot register");
}

int update_mp(mount* mp, msdosfs_args* argp) {
    msdosfsmount* pmp = VFSTOMSDOSFS(mp);
    pmp->pm_gid = argp->gid;
    pmp->pm_uid = argp->uid;
    pmp->pm_mask = argp->mask & 0xfff;
    pmp->pm_flags |= argp->flags & MSDOSFSMNT_MNTOPT;
    if (pmp->pm_flags & MSDOSFSMNT_U2WTABLE) {
        memcpy(pmp->pm_tables.u2w, argp->u2w, sizeof argp->u2w);
        memcpy(pmp->pm_tables.d2u, argp->d2u, sizeof argp->d2u);
        memcpy(pmp->pm_tables.u2d, argp->u2d, sizeof argp->u2d);
        pmp->pm_tables.u2w_loaded = true;
    }
    if (pmp->pm_flags & MSDOSFSMNT_ULTABLE) {
        memcpy(pmp->pm_tables.ul, argp->ul, sizeof argp->ul);
        memcpy(pmp->pm_tables.lu, argp->lu, sizeof argp->lu);
        pmp->pm_tables.ul_loaded = true;
    }
    if (pmp->pm_flags & MSDOSFSMNT_NOWIN95) pmp->pm_flags |= MSDOSFSMNT_SHORTNAME;
    if ((pmp->pm_flags & (MSDOSFSMNT_SHORTNAME | MSDOSFSMNT_LONGNAME)) == 0) {
        if (FAT32(pmp)) {
            pmp->pm_flags |= MSDOSFSMNT_LONGNAME;
        } else {
            vnode* rootvp;
            if (int error = msdosfs_root(mp, &rootvp); error != 0) return error;
            pmp->pm_flags |= findwin95(VTODE(rootvp)) ? MSDOSFSMNT_LONGNAME : MSDOSFSMNT_SHORTNAME;
            vput(rootvp);
        }
    }
    return 0;
}

int mountmsdosfs(vnode* devvp, mount* mp, proc* p, msdosfs_args*) {
    bool ronly = (mp->mnt_flag & MNT_RDONLY) != 0;
    if (int error = vfs_mountedon(devvp); error != 0) return error;
    if (vcount(devvp) > 1 && !(mp->mnt_flag & MNT_ROOTFS)) return EBUSY;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = vinvalbuf(devvp, V_SAVE, nullptr, p, 0, 0);
    int mode = ronly ? FREAD : FREAD | FWRITE;
    if (error == 0) error = VOP_OPEN(devvp, mode, FSCRED, p);
    (void)VOP_UNLOCK(devvp, 0, p);
    if (error != 0) return error;
    if (mp->mnt_iosize_max == 0) mp->mnt_iosize_max = MAXBSIZE;

    buf* bp = nullptr;
    auto* pmp = static_cast<msdosfsmount*>(malloc(sizeof(msdosfsmount), M_MSDOSFSMNT, M_WAITOK | M_ZERO));
    pmp->pm_mountp = mp;
    pmp->pm_devvp = devvp;
    pmp->pm_dev = devvp->v_rdev;
    if ((error = bread(devvp, 0, 2048, nullptr, &bp)) != 0) goto error_exit;
    {
        const auto* b = reinterpret_cast<const uint8_t*>(bp->b_data);
        pmp->pm_BytesPerSec = getushort(b + 11);
        pmp->pm_SectPerClust = b[13];
        pmp->pm_ResSectors = getushort(b + 14);
        pmp->pm_FATs = b[16];
        pmp->pm_RootDirEnts = getushort(b + 17);
        uint32_t sectors = getushort(b + 19);
        pmp->pm_Media = b[21];
        uint32_t fatsecs16 = getushort(b + 22);
        uint32_t secpertrack = getushort(b + 24);
        uint32_t heads = getushort(b + 26);
        if (sectors != 0) {
            pmp->pm_HiddenSects = getushort(b + 28);
            pmp->pm_HugeSectors = sectors;
        } else {
            pmp->pm_HiddenSects = getulong(b + 28);
            pmp->pm_HugeSectors = getulong(b + 32);
        }
        error = EINVAL;
        if (pmp->pm_BytesPerSec == 0 || pmp->pm_SectPerClust == 0 || heads == 0 || heads > 255 || secpertrack == 0 ||
            secpertrack > 63)
            goto error_exit;
        // Checked before the size test divides by it.
        if (!pow2(pmp->pm_BytesPerSec) || pmp->pm_BytesPerSec < 512) goto error_exit;
        if (pmp->pm_HugeSectors > 0xffffffffu / (pmp->pm_BytesPerSec / 32) + 1) {
            printf("mountmsdosfs(): disk too big, sorry\n");
            goto error_exit;
        }
        if (pmp->pm_RootDirEnts == 0) {
            if (b[508] != 0 || b[509] != 0 || sectors != 0 || fatsecs16 != 0 || getushort(b + 42) != 0) {
                printf("mountmsdosfs(): bad FAT32 filesystem\n");
                goto error_exit;
            }
            pmp->pm_fatmask = FAT32_MASK;
            pmp->pm_fatmult = 4;
            pmp->pm_fatdiv = 1;
            pmp->pm_FATsecs = getulong(b + 36);
            uint32_t extflags = getushort(b + 40);
            if (extflags & 0x80) pmp->pm_curfat = extflags & 0x0f;
            else pmp->pm_flags |= MSDOSFS_FATMIRROR;
        } else {
            pmp->pm_FATsecs = fatsecs16;
            pmp->pm_flags |= MSDOSFS_FATMIRROR;
        }
        if (!pow2(pmp->pm_SectPerClust) || pmp->pm_HugeSectors == 0 ||
            !pow2(pmp->pm_SectPerClust * pmp->pm_BytesPerSec))
            goto error_exit;
        // What the format allows but this file system cannot use safely: no FAT, a named copy
        // that is not there, clusters past the buffer cache's largest buffer.
        if (pmp->pm_FATs == 0 || pmp->pm_FATsecs == 0 || pmp->pm_curfat >= pmp->pm_FATs ||
            pmp->pm_SectPerClust * pmp->pm_BytesPerSec > 65536)
            goto error_exit;
        pmp->pm_BlkPerSec = pmp->pm_BytesPerSec / 512;
        pmp->pm_HugeSectors *= pmp->pm_BlkPerSec;
        pmp->pm_HiddenSects *= pmp->pm_BlkPerSec;
        uint64_t fatsecs = static_cast<uint64_t>(pmp->pm_FATsecs) * pmp->pm_BlkPerSec;
        pmp->pm_SectPerClust *= pmp->pm_BlkPerSec;
        uint64_t fatblk = static_cast<uint64_t>(pmp->pm_ResSectors) * pmp->pm_BlkPerSec;
        uint64_t firstcluster;
        uint64_t rootdirblk;
        uint64_t afterfats = fatblk + static_cast<uint64_t>(pmp->pm_FATs) * fatsecs;
        if (FAT32(pmp)) {
            rootdirblk = getulong(b + 44);
            firstcluster = afterfats;
            pmp->pm_fsinfo = getushort(b + 48) * pmp->pm_BlkPerSec;
        } else {
            rootdirblk = afterfats;
            pmp->pm_rootdirsize = (pmp->pm_RootDirEnts * 32 + 511) / 512;
            firstcluster = rootdirblk + pmp->pm_rootdirsize;
        }
        if (firstcluster >= pmp->pm_HugeSectors) goto error_exit;
        pmp->pm_FATsecs = static_cast<uint32_t>(fatsecs);
        pmp->pm_fatblk = static_cast<uint32_t>(fatblk);
        pmp->pm_firstcluster = static_cast<uint32_t>(firstcluster);
        pmp->pm_rootdirblk = static_cast<uint32_t>(rootdirblk);
        pmp->pm_maxcluster = (pmp->pm_HugeSectors - pmp->pm_firstcluster) / pmp->pm_SectPerClust + 1;
        if (!FAT32(pmp)) {
            if (pmp->pm_maxcluster <= 4084) {
                pmp->pm_fatmask = FAT12_MASK;
                pmp->pm_fatmult = 3;
                pmp->pm_fatdiv = 2;
            } else {
                pmp->pm_fatmask = FAT16_MASK;
                pmp->pm_fatmult = 2;
                pmp->pm_fatdiv = 1;
            }
        }
        uint64_t capacity = static_cast<uint64_t>(pmp->pm_FATsecs) * 512 / pmp->pm_fatmult * pmp->pm_fatdiv;
        if (pmp->pm_maxcluster >= capacity) {
            printf("Warning: number of clusters (%ld) exceeds FAT capacity (%ld)\n",
                   static_cast<long>(pmp->pm_maxcluster + 1), static_cast<long>(capacity));
            pmp->pm_maxcluster = static_cast<uint32_t>(capacity - 1);
        }
        // Cluster numbers from the reserved values up cannot name clusters.
        if (pmp->pm_maxcluster >= (CLUST_RSRVD & pmp->pm_fatmask)) pmp->pm_maxcluster = (CLUST_RSRVD & pmp->pm_fatmask) - 1;
        if (pmp->pm_maxcluster < CLUST_FIRST) goto error_exit;
        if (FAT32(pmp) && (pmp->pm_rootdirblk < CLUST_FIRST || pmp->pm_rootdirblk > pmp->pm_maxcluster)) goto error_exit;
        pmp->pm_fatblocksize = FAT12(pmp) ? 3 * pmp->pm_BytesPerSec : 4096;
        pmp->pm_fatblocksec = pmp->pm_fatblocksize / 512;
        pmp->pm_bpcluster = pmp->pm_SectPerClust * 512;
        pmp->pm_crbomask = pmp->pm_bpcluster - 1;
        pmp->pm_cnshift = static_cast<uint32_t>(ffs(static_cast<int>(pmp->pm_bpcluster)) - 1);
        pmp->pm_bnshift = 9;
        brelse(bp);
        bp = nullptr;
    }
    if (pmp->pm_fsinfo != 0) {
        int fsisize = 1024 << (pmp->pm_BlkPerSec / 4);
        if ((error = bread(devvp, static_cast<daddr_t>(pmp->pm_fsinfo), fsisize, nullptr, &bp)) != 0) goto error_exit;
        const auto* fp = reinterpret_cast<const uint8_t*>(bp->b_data);
        static const uint8_t tail[4] = {0, 0, 0x55, 0xaa};
        // The sector's three signatures; mkfs.fat writes none at 1020 (in the next sector), and
        // an FSInfo refused for it would keep a stale free count that fsck.fat reports.
        if (memcmp(fp, "RRaA", 4) == 0 && memcmp(fp + 484, "rrAa", 4) == 0 && memcmp(fp + 508, tail, 4) == 0)
            pmp->pm_nxtfree = getulong(fp + 492);
        else
            pmp->pm_fsinfo = 0;
        brelse(bp);
        bp = nullptr;
    }
    pmp->pm_inusemap = static_cast<uint32_t*>(
        malloc((pmp->pm_maxcluster + 32) / 32 * sizeof(uint32_t), M_MSDOSFSFAT, M_WAITOK | M_ZERO));
    if ((error = fillinusemap(pmp)) != 0) goto error_exit;
    if (mp->mnt_flag & MNT_SYNCHRONOUS) pmp->pm_flags |= MSDOSFS_FATSYNC;
    if (ronly) pmp->pm_flags |= MSDOSFSMNT_RONLY;
    else pmp->pm_fmod = 1;
    mp->mnt_data = pmp;
    if (devvp->v_rdev != nullptr && devvp->v_rdev != NODEV) {
        mp->mnt_stat.f_fsid.val[0] = static_cast<int32_t>(dev2udev(devvp->v_rdev));
        mp->mnt_stat.f_fsid.val[1] = mp->mnt_vfc->vfc_typenum;
    } else {
        vfs_getnewfsid(mp);
    }
    mp->mnt_flag |= MNT_LOCAL;
    set_mountpoint(devvp, mp);
    return 0;
error_exit:
    if (bp != nullptr) brelse(bp);
    (void)VOP_CLOSE(devvp, mode, FSCRED, p);
    if (pmp->pm_inusemap != nullptr) free(pmp->pm_inusemap, M_MSDOSFSFAT);
    free(pmp, M_MSDOSFSMNT);
    mp->mnt_data = nullptr;
    return error;
}

int msdosfs_unmount(mount* mp, int mntflags, proc* p) {
    int flags = (static_cast<uint32_t>(mntflags) & MNT_FORCE) ? FORCECLOSE : 0;
    if (int error = vflush(mp, nullptr, flags); error != 0) return error;
    msdosfsmount* pmp = VFSTOMSDOSFS(mp);
    vnode* devvp = pmp->pm_devvp;
    set_mountpoint(devvp, nullptr);
    // The FAT, FSInfo and directory blocks written late reach the disk before it closes.
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
    (void)VOP_FSYNC(devvp, nullptr, MNT_WAIT, p);
    (void)vinvalbuf(devvp, V_SAVE, nullptr, p, 0, 0);
    (void)VOP_UNLOCK(devvp, 0, p);
    int error = VOP_CLOSE(devvp, (pmp->pm_flags & MSDOSFSMNT_RONLY) ? FREAD : FREAD | FWRITE, FSCRED, p);
    vrele(devvp);
    free(pmp->pm_inusemap, M_MSDOSFSFAT);
    free(pmp, M_MSDOSFSMNT);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return error;
}

int msdosfs_sync(mount* mp, int waitfor, cred* cr, proc* p) {
    msdosfsmount* pmp = VFSTOMSDOSFS(mp);
    if (pmp->pm_fmod != 0 && (pmp->pm_flags & MSDOSFSMNT_RONLY)) panic("msdosfs_sync: rofs mod");
    int allerror = 0;
loop:
    for (vnode* vp = mp->mnt_vnodelist.first(); vp != nullptr;) {
        if (vp->v_mount != mp) goto loop;
        vnode* next = decltype(mp->mnt_vnodelist)::next(vp);
        denode* dep = VTODE(vp);
        if (vp->v_type == VNON || dep == nullptr ||
            ((dep->de_flag & (DE_ACCESS | DE_CREATE | DE_UPDATE | DE_MODIFIED)) == 0 &&
             (vp->v_dirtyblkhd.empty() || waitfor == MNT_LAZY))) {
            vp = next;
            continue;
        }
        if (int error = vget(vp, LK_EXCLUSIVE | LK_NOWAIT, p); error != 0) {
            if (error == ENOENT) goto loop;
            vp = next;
            continue;
        }
        if (int error = VOP_FSYNC(vp, cr, waitfor, p); error != 0) allerror = error;
        vput(vp);
        if (next != nullptr && next->v_mount != mp) goto loop;
        vp = next;
    }
    if (waitfor != MNT_LAZY) {
        (void)vn_lock(pmp->pm_devvp, LK_EXCLUSIVE | LK_RETRY, p);
        if (int error = VOP_FSYNC(pmp->pm_devvp, cr, waitfor, p); error != 0) allerror = error;
        (void)VOP_UNLOCK(pmp->pm_devvp, 0, p);
    }
    return allerror;
}

}  // namespace rk
