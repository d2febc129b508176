// FAT vnode operations: owners and modes from the mount, the read-only attribute, read and
// write in clusters, create, remove, rename, directories and their listing, and the vector.
#include "fs/msdosfs/msdosfs.h"
#include "fs/specfs/specfs.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/lockf/lockf.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs/syscalls/dirent.h"
#include "vm/object/vnode_pager.h"

namespace rk {

vop_t** msdosfs_vnodeop_p;

namespace {

constexpr int PC_LINK_MAX = 1, PC_NAME_MAX = 4, PC_PATH_MAX = 5, PC_CHOWN_RESTRICTED = 7, PC_NO_TRUNC = 8;
constexpr uint32_t SF_ARCHIVED = 0x10000;
constexpr uint32_t OPMASK = 0xfc;

uint32_t file_mode(const denode* dep) {
    const msdosfsmount* pmp = dep->de_pmp;
    uint32_t mode = (dep->de_Attributes & ATTR_READONLY) ? 0555 : 0777;
    return mode & pmp->pm_mask;
}

uint32_t dirsperblk(const msdosfsmount* pmp) { return pmp->pm_BytesPerSec / 32; }

uint32_t file_id(const denode* dep) {
    const msdosfsmount* pmp = dep->de_pmp;
    if (dep->de_Attributes & ATTR_DIRECTORY) {
        if (dep->de_StartCluster == MSDOSFSROOT) return 1;
        return cntobn(pmp, dep->de_StartCluster) * dirsperblk(pmp);
    }
    uint32_t base = dep->de_dirclust == MSDOSFSROOT ? pmp->pm_rootdirblk : cntobn(pmp, dep->de_dirclust);
    return base * dirsperblk(pmp) + dep->de_diroffset / 32;
}

void now_times(denode* dep) {
    timespec ts;
    getnanotime(&ts);
    DETIMES(dep, &ts, &ts, &ts);
}

bool owner_or_root(const denode* dep, const cred* cr) {
    return cr == nullptr || cr == FSCRED || cr->cr_uid == 0 || static_cast<uid_t>(cr->cr_uid) == dep->de_pmp->pm_uid;
}

int msdosfs_access(void* v) {
    auto* ap = static_cast<vop_access_args*>(v);
    vnode* vp = ap->a_vp;
    denode* dep = VTODE(vp);
    int mode = ap->a_mode;
    if ((mode & VWRITE) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG) &&
        (vp->v_mount->mnt_flag & MNT_RDONLY))
        return EROFS;
    cred* cr = ap->a_cred;
    if (cr == nullptr || cr == FSCRED || cr->cr_uid == 0) return 0;
    uint32_t fmode = file_mode(dep);
    int shift;
    if (static_cast<uid_t>(cr->cr_uid) == dep->de_pmp->pm_uid) shift = 0;
    else if (groupmember(static_cast<int32_t>(dep->de_pmp->pm_gid), cr)) shift = 3;
    else shift = 6;
    int granted = static_cast<int>(fmode << shift) & (VREAD | VWRITE | VEXEC);
    return (mode & ~granted & (VREAD | VWRITE | VEXEC)) == 0 ? 0 : EACCES;
}

int msdosfs_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    vnode* vp = ap->a_vp;
    denode* dep = VTODE(vp);
    msdosfsmount* pmp = dep->de_pmp;
    vattr* vap = ap->a_vap;
    now_times(dep);
    vattr_null(vap);
    vap->va_fsid = static_cast<uint32_t>(vp->v_mount->mnt_stat.f_fsid.val[0]);
    vap->va_fileid = static_cast<int32_t>(file_id(dep));
    vap->va_mode = file_mode(dep);
    vap->va_uid = pmp->pm_uid;
    vap->va_gid = pmp->pm_gid;
    vap->va_nlink = 1;
    vap->va_rdev = 0;
    vap->va_size = dep->de_FileSize;
    dos2unixtime(dep->de_MDate, dep->de_MTime, 0, &vap->va_mtime);
    if (pmp->pm_flags & MSDOSFSMNT_LONGNAME) {
        dos2unixtime(dep->de_ADate, 0, 0, &vap->va_atime);
        dos2unixtime(dep->de_CDate, dep->de_CTime, dep->de_CHun, &vap->va_ctime);
    } else {
        vap->va_atime = vap->va_mtime;
        vap->va_ctime = vap->va_mtime;
    }
    vap->va_flags = (dep->de_Attributes & ATTR_ARCHIVE) ? 0 : SF_ARCHIVED;
    vap->va_gen = 0;
    vap->va_blocksize = static_cast<int32_t>(pmp->pm_bpcluster);
    vap->va_bytes = (static_cast<uint64_t>(dep->de_FileSize) + pmp->pm_crbomask) & ~static_cast<uint64_t>(pmp->pm_crbomask);
    vap->va_type = vp->v_type;
    vap->va_filerev = dep->de_modrev;
    return 0;
}

int msdosfs_setattr(void* v) {
    auto* ap = static_cast<vop_setattr_args*>(v);
    vnode* vp = ap->a_vp;
    denode* dep = VTODE(vp);
    msdosfsmount* pmp = dep->de_pmp;
    vattr* vap = ap->a_vap;
    cred* cr = ap->a_cred;
    bool rdonly = (vp->v_mount->mnt_flag & MNT_RDONLY) != 0;
    if (vap->va_type != VNON || vap->va_nlink != VNOVAL || vap->va_fsid != static_cast<uint32_t>(VNOVAL) ||
        vap->va_fileid != VNOVAL || vap->va_blocksize != VNOVAL || vap->va_rdev != static_cast<uint32_t>(VNOVAL) ||
        vap->va_bytes != static_cast<uint64_t>(VNOVAL) || vap->va_gen != static_cast<uint32_t>(VNOVAL))
        return EINVAL;
    bool is_root = cr == nullptr || cr == FSCRED || cr->cr_uid == 0;
    if (vap->va_flags != static_cast<uint32_t>(VNOVAL)) {
        if (rdonly) return EROFS;
        if (!owner_or_root(dep, cr)) return EPERM;
        if (!is_root && (vap->va_flags & 0xffff0000u & ~SF_ARCHIVED)) return EPERM;
        if (vap->va_flags & ~SF_ARCHIVED) return EOPNOTSUPP;
        if (vap->va_flags & SF_ARCHIVED) dep->de_Attributes &= static_cast<uint8_t>(~ATTR_ARCHIVE);
        else if (!(dep->de_Attributes & ATTR_DIRECTORY)) dep->de_Attributes |= ATTR_ARCHIVE;
        dep->de_flag |= DE_MODIFIED;
    }
    if (vap->va_uid != static_cast<uid_t>(VNOVAL) || vap->va_gid != static_cast<gid_t>(VNOVAL)) {
        if (rdonly) return EROFS;
        uid_t uid = vap->va_uid == static_cast<uid_t>(VNOVAL) ? pmp->pm_uid : vap->va_uid;
        gid_t gid = vap->va_gid == static_cast<gid_t>(VNOVAL) ? pmp->pm_gid : vap->va_gid;
        if (!is_root && (static_cast<uid_t>(cr->cr_uid) != pmp->pm_uid || uid != pmp->pm_uid ||
                         (gid != pmp->pm_gid && !groupmember(static_cast<int32_t>(gid), cr))))
            return EPERM;
        if (uid != pmp->pm_uid || gid != pmp->pm_gid) return EINVAL;
    }
    if (vap->va_size != static_cast<uint64_t>(VNOVAL)) {
        if (vp->v_type == VDIR) return EISDIR;
        if (rdonly) return EROFS;
        if (vap->va_size > 0xffffffffu) return EFBIG;
        if (int error = detrunc(dep, static_cast<uint32_t>(vap->va_size), 0, cr, nullptr); error != 0) return error;
    }
    if (vap->va_atime.tv_sec != VNOVAL || vap->va_mtime.tv_sec != VNOVAL) {
        if (rdonly) return EROFS;
        if (!owner_or_root(dep, cr) &&
            ((vap->va_vaflags & VA_UTIMES_NULL) == 0 || VOP_ACCESS(vp, VWRITE, cr, nullptr) != 0))
            return EPERM;
        if (vp->v_type != VDIR) {
            if ((pmp->pm_flags & MSDOSFSMNT_NOWIN95) == 0 && vap->va_atime.tv_sec != VNOVAL)
                unix2dostime(&vap->va_atime, &dep->de_ADate, nullptr, nullptr);
            if (vap->va_mtime.tv_sec != VNOVAL) unix2dostime(&vap->va_mtime, &dep->de_MDate, &dep->de_MTime, nullptr);
            dep->de_Attributes |= ATTR_ARCHIVE;
            dep->de_flag |= DE_MODIFIED;
        }
    }
    if (vap->va_mode != static_cast<uint32_t>(VNOVAL)) {
        if (rdonly) return EROFS;
        if (!owner_or_root(dep, cr)) return EPERM;
        if (vp->v_type != VDIR) {
            if (vap->va_mode & 0200) dep->de_Attributes &= static_cast<uint8_t>(~ATTR_READONLY);
            else dep->de_Attributes |= ATTR_READONLY;
            dep->de_flag |= DE_MODIFIED;
        }
    }
    return deupdat(dep, 1);
}

// A template node of a new entry: a unique short name and fresh times.
int new_entry(denode* pdep, componentname* cnp, uint8_t attributes, uint32_t start, denode* ndirent) {
    memset(ndirent, 0, sizeof *ndirent);
    if (int error = uniqdosname(pdep, cnp, ndirent->de_Name); error != 0) return error;
    ndirent->de_Attributes = attributes;
    ndirent->de_LowerCase = 0;
    ndirent->de_StartCluster = start;
    ndirent->de_FileSize = 0;
    ndirent->de_dev = pdep->de_dev;
    ndirent->de_devvp = pdep->de_devvp;
    ndirent->de_pmp = pdep->de_pmp;
    ndirent->de_flag = DE_ACCESS | DE_CREATE | DE_UPDATE;
    now_times(ndirent);
    return 0;
}

int msdosfs_create(void* v) {
    auto* ap = static_cast<vop_create_args*>(v);
    componentname* cnp = ap->a_cnp;
    denode* pdep = VTODE(ap->a_dvp);
    if (pdep->de_StartCluster == MSDOSFSROOT && pdep->de_fndoffset >= pdep->de_FileSize) return ENOSPC;
    denode ndirent;
    uint8_t attr = ATTR_ARCHIVE | ((ap->a_vap->va_mode & 0200) ? 0 : ATTR_READONLY);
    if (int error = new_entry(pdep, cnp, attr, 0, &ndirent); error != 0) return error;
    denode* dep;
    if (int error = createde(&ndirent, pdep, &dep, cnp); error != 0) return error;
    *ap->a_vpp = DETOV(dep);
    return 0;
}

int msdosfs_mkdir(void* v);

int msdosfs_mknod(void* v) {
    auto* ap = static_cast<vop_mknod_args*>(v);
    switch (ap->a_vap->va_type) {
    case VDIR: return msdosfs_mkdir(v);
    case VREG: return msdosfs_create(v);
    default: return EINVAL;
    }
}

int msdosfs_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    if (ap->a_vp->v_usecount > 1) now_times(VTODE(ap->a_vp));
    return 0;
}

namespace {
constexpr int kSeqShift = 16;  // the caller's sequential count sits above the I/O flags
}  // namespace

int msdosfs_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    vnode* vp = ap->a_vp;
    denode* dep = VTODE(vp);
    msdosfsmount* pmp = dep->de_pmp;
    uio* uio = ap->a_uio;
    if (uio->uio_offset < 0) return EINVAL;
    if (uio->uio_resid == 0) return 0;
    bool isadir = (dep->de_Attributes & ATTR_DIRECTORY) != 0;
    int error = 0;
    int orig_resid = uio->uio_resid;
    do {
        if (uio->uio_offset >= dep->de_FileSize) break;
        uint32_t lbn = de_cluster(pmp, static_cast<uint32_t>(uio->uio_offset));
        uint32_t on = static_cast<uint32_t>(uio->uio_offset) & pmp->pm_crbomask;
        long n = min(static_cast<long>(pmp->pm_bpcluster - on), static_cast<long>(uio->uio_resid));
        long diff = static_cast<long>(dep->de_FileSize - uio->uio_offset);
        if (diff < n) n = diff;
        buf* bp = nullptr;
        if (isadir) {
            uint32_t bn;
            int blsize;
            error = pcbmap(dep, lbn, &bn, nullptr, &blsize);
            if (error == E2BIG) error = EINVAL;
            if (error != 0) break;
            error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), blsize, nullptr, &bp);
        } else if ((static_cast<uint64_t>(lbn) + 1) << pmp->pm_cnshift < dep->de_FileSize &&
                   (vp->v_mount->mnt_flag & MNT_NOCLUSTERR) == 0) {
            // The clusters after this one, where they follow on the disk, in large transfers:
            // a cluster of one sector per command was the disk's whole pace.
            error = cluster_read(vp, dep->de_FileSize, static_cast<daddr_t>(lbn), static_cast<long>(pmp->pm_bpcluster),
                                 nullptr, uio->uio_resid, ap->a_ioflag >> kSeqShift, &bp);
        } else {
            error = bread(vp, static_cast<daddr_t>(lbn), static_cast<int>(pmp->pm_bpcluster), nullptr, &bp);
        }
        if (error != 0) {
            brelse(bp);
            break;
        }
        long valid = bp->b_bcount - bp->b_resid - static_cast<long>(on);
        if (valid < n) n = valid;
        if (n <= 0) {
            brelse(bp);
            break;
        }
        error = uiomove(bp->b_data + on, static_cast<int>(n), uio);
        brelse(bp);
    } while (error == 0 && uio->uio_resid > 0);
    if (!isadir && (error == 0 || uio->uio_resid != orig_resid) &&
        (vp->v_mount->mnt_flag & (MNT_NOATIME | MNT_RDONLY)) == 0)
        dep->de_flag |= DE_ACCESS;
    return error;
}

int msdosfs_write(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    vnode* vp = ap->a_vp;
    uio* uio = ap->a_uio;
    int ioflag = ap->a_ioflag;
    cred* cr = ap->a_cred;
    denode* dep = VTODE(vp);
    msdosfsmount* pmp = dep->de_pmp;
    switch (vp->v_type) {
    case VREG:
        if (ioflag & IO_APPEND) uio->uio_offset = dep->de_FileSize;
        break;
    case VDIR: return EISDIR;
    default: panic("msdosfs_write(): bad file type");
    }
    if (uio->uio_offset < 0) return EFBIG;
    if (uio->uio_resid == 0) return 0;
    if (proc* p = uio->uio_procp; p != nullptr && p->p_limit != nullptr &&
        static_cast<uint64_t>(uio->uio_offset) + static_cast<uint64_t>(uio->uio_resid) >
            static_cast<uint64_t>(p->p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_cur)) {
        psignal(p, SIGXFSZ);
        return EFBIG;
    }
    if (static_cast<uint64_t>(uio->uio_offset) + static_cast<uint64_t>(uio->uio_resid) > 0xffffffffull) return EFBIG;
    if (uio->uio_offset > dep->de_FileSize) {
        if (int error = deextend(dep, static_cast<uint32_t>(uio->uio_offset), cr); error != 0) return error;
    }
    uint32_t osize = dep->de_FileSize;
    int resid = uio->uio_resid;
    off_t ooffset = uio->uio_offset;
    uint32_t lastcn;
    int error = 0;
    uint64_t end = static_cast<uint64_t>(uio->uio_offset) + static_cast<uint64_t>(uio->uio_resid);
    if (end > osize) {
        uint32_t count = de_clcount(pmp, end) - de_clcount(pmp, osize);
        error = extendfile(dep, count, nullptr, nullptr, 0);
        if (error != 0 && (error != ENOSPC || (ioflag & IO_UNIT))) goto errexit;
        lastcn = dep->de_fc[FC_LASTFC].fc_frcn;
        if (dep->de_StartCluster == 0) lastcn = 0xffffffffu;
    } else {
        lastcn = de_clcount(pmp, osize) - 1;
    }
    error = 0;
    do {
        uint32_t cn = de_cluster(pmp, static_cast<uint32_t>(uio->uio_offset));
        if (lastcn == 0xffffffffu || cn > lastcn) {
            error = ENOSPC;
            break;
        }
        uint32_t croffset = static_cast<uint32_t>(uio->uio_offset) & pmp->pm_crbomask;
        int n = static_cast<int>(min(static_cast<uint32_t>(uio->uio_resid), pmp->pm_bpcluster - croffset));
        if (static_cast<uint64_t>(uio->uio_offset) + static_cast<uint64_t>(n) > dep->de_FileSize) {
            dep->de_FileSize = static_cast<uint32_t>(uio->uio_offset + n);
            vnode_pager_setsize(vp, dep->de_FileSize);
        }
        buf* bp;
        if ((uio->uio_offset & pmp->pm_crbomask) == 0 &&
            (de_cluster(pmp, static_cast<uint32_t>(uio->uio_offset + uio->uio_resid)) >
                 de_cluster(pmp, static_cast<uint32_t>(uio->uio_offset)) ||
             uio->uio_offset + uio->uio_resid >= dep->de_FileSize)) {
            // The whole cluster is written: no read. Valid pages are kept: a write from a
            // shared mapping (put-pages) copies out of these very pages.
            bp = getblk(vp, static_cast<daddr_t>(cn), static_cast<int>(pmp->pm_bpcluster), 0, 0);
            vfs_bio_clrbuf(bp);
            if (bp->b_blkno == bp->b_lblkno) {
                uint32_t bn;
                if (pcbmap(dep, cn, &bn, nullptr, nullptr) != 0) bp->b_blkno = -1;
                else bp->b_blkno = static_cast<daddr_t>(bn);
            }
            if (bp->b_blkno == -1) {
                brelse(bp);
                if (error == 0) error = EIO;
                break;
            }
        } else {
            bp = nullptr;
            if ((error = bread(vp, static_cast<daddr_t>(cn), static_cast<int>(pmp->pm_bpcluster), cr, &bp)) != 0) {
                brelse(bp);
                break;
            }
        }
        error = uiomove(bp->b_data + croffset, n, uio);
        if (error != 0) {
            brelse(bp);
            break;
        }
        if (ioflag & IO_SYNC) (void)bwrite(bp);
        else if (n + croffset == pmp->pm_bpcluster) bawrite(bp);
        else bdwrite(bp);
        dep->de_flag |= DE_UPDATE;
    } while (error == 0 && uio->uio_resid > 0);
errexit:
    if (error != 0) {
        if (ioflag & IO_UNIT) {
            (void)detrunc(dep, osize, ioflag & IO_SYNC, nullptr, nullptr);
            uio->uio_offset -= resid - uio->uio_resid;
            uio->uio_resid = resid;
            (void)ooffset;
        } else {
            (void)detrunc(dep, dep->de_FileSize, ioflag & IO_SYNC, nullptr, nullptr);
            if (uio->uio_resid != resid) error = 0;
        }
    } else if (ioflag & IO_SYNC) {
        error = deupdat(dep, 1);
    }
    return error;
}

int msdosfs_fsync(void* v) {
    auto* ap = static_cast<vop_fsync_args*>(v);
    vnode* vp = ap->a_vp;
    int budget = 4;
    for (buf* bp = vp->v_dirtyblkhd.first(); bp != nullptr; bp = decltype(vp->v_dirtyblkhd)::next(bp)) budget += 2;
    for (bool again = true; again && budget-- > 0;) {
        again = false;
        for (buf* bp = vp->v_dirtyblkhd.first(); bp != nullptr; bp = decltype(vp->v_dirtyblkhd)::next(bp)) {
            if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc) != 0) continue;
            if ((bp->b_flags & B_DELWRI) == 0) panic("msdosfs_fsync: not dirty");
            bremfree(bp);
            (void)bwrite(bp);
            again = true;
            break;
        }
    }
    int s = splbio();
    while (vp->v_numoutput > 0) {
        vp->v_flag |= VBWAIT;
        (void)tsleep(&vp->v_numoutput, PRIBIO + 1, "msdosfsn", 0);
    }
    splx(s);
    return deupdat(VTODE(vp), ap->a_waitfor == MNT_WAIT);
}

int msdosfs_remove(void* v) {
    auto* ap = static_cast<vop_remove_args*>(v);
    denode* dep = VTODE(ap->a_vp);
    denode* ddep = VTODE(ap->a_dvp);
    if (ap->a_vp->v_type == VDIR) return EPERM;
    return removede(ddep, dep);
}

int msdosfs_link(void*) { return EOPNOTSUPP; }
int msdosfs_symlink(void*) { return EOPNOTSUPP; }

// Looks cnp up again in dvp (unlocked, referenced by the caller, who keeps that reference).
int relookup_again(vnode* dvp, vnode** vpp, componentname* cnp, uint32_t op) {
    cnp->cn_flags &= ~(OPMASK | SAVESTART);
    cnp->cn_flags |= LOCKPARENT | LOCKLEAF | ISLASTCN;
    cnp->cn_nameiop = op;
    vref(dvp);
    return relookup(dvp, vpp, cnp);
}

void put_pair(vnode* dvp, vnode* vp) {
    if (vp != nullptr && vp != dvp) vput(vp);
    else if (vp != nullptr) vrele(vp);
    vput(dvp);
}

int msdosfs_rename(void* v) {
    auto* ap = static_cast<vop_rename_args*>(v);
    vnode* fdvp = ap->a_fdvp;
    vnode* fvp = ap->a_fvp;
    vnode* tdvp = ap->a_tdvp;
    vnode* tvp = ap->a_tvp;
    componentname* fcnp = ap->a_fcnp;
    componentname* tcnp = ap->a_tcnp;
    proc* p = fcnp->cn_proc;
    auto give_up = [&](int e) {
        put_pair(tdvp, tvp);
        vrele(fdvp);
        vrele(fvp);
        return e;
    };
    if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) return give_up(EXDEV);
    if (tvp == fvp) return give_up(0);
    // A directory into itself: the caller holds it locked as the target's parent.
    if (fvp == tdvp) return give_up(EINVAL);
    if (int error = vn_lock(fvp, LK_EXCLUSIVE, p); error != 0) return give_up(error);
    denode* ip = VTODE(fvp);
    denode* fdp = VTODE(fdvp);
    msdosfsmount* pmp = ip->de_pmp;
    bool doingdirectory = false;
    if (ip->de_Attributes & ATTR_DIRECTORY) {
        if ((fcnp->cn_namelen == 1 && fcnp->cn_nameptr[0] == '.') || fdp == ip ||
            ((fcnp->cn_flags | tcnp->cn_flags) & ISDOTDOT) || (ip->de_flag & DE_RENAME)) {
            (void)VOP_UNLOCK(fvp, 0, p);
            return give_up(EINVAL);
        }
        ip->de_flag |= DE_RENAME;
        doingdirectory = true;
    }
    int access = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred, p);
    (void)VOP_UNLOCK(fvp, 0, p);
    denode* dp = VTODE(tdvp);
    bool newparent = fdp->de_StartCluster != dp->de_StartCluster;
    int error = 0;
    bool tdvp_locked = true;
    vnode* nfvp = nullptr;
    bool fdvp_locked = false;
    uint8_t toname[12], oldname[12];
    uint32_t to_diroffset, to_count, from_diroffset;
    if (doingdirectory && newparent) {
        if ((error = access) != 0 || (error = doscheckpath(ip, dp)) != 0) goto bad;
    }
    if (tvp != nullptr) {
        denode* xp = VTODE(tvp);
        if (xp->de_Attributes & ATTR_DIRECTORY) {
            if (!dosdirempty(xp)) error = ENOTEMPTY;
            else if (!doingdirectory) error = ENOTDIR;
            else cache_purge(tdvp);
        } else if (doingdirectory) {
            error = EISDIR;
        }
        if (error == 0) error = removede(dp, xp);
        if (error != 0) goto bad;
        vput(tvp);
        tvp = nullptr;
        cache_purge(tdvp);
    }
    // Room for the new name, now that the old target is gone.
    (void)VOP_UNLOCK(tdvp, 0, p);
    tdvp_locked = false;
    if ((error = relookup_again(tdvp, &tvp, tcnp, RENAME)) != 0) goto out;
    tdvp_locked = true;
    vrele(tdvp);
    if (tvp != nullptr) {
        error = EEXIST;
        goto bad;
    }
    to_diroffset = dp->de_fndoffset;
    to_count = static_cast<uint32_t>(dp->de_fndcnt);
    if ((error = uniqdosname(dp, tcnp, toname)) != 0) goto bad;
    // The source entry again, locked.
    if (!newparent) {
        (void)VOP_UNLOCK(tdvp, 0, p);
        tdvp_locked = false;
    }
    if ((error = relookup_again(fdvp, &nfvp, fcnp, DELETE)) != 0) {
        nfvp = nullptr;
        goto out;
    }
    fdvp_locked = true;
    from_diroffset = VTODE(fdvp)->de_fndoffset;
    if (nfvp != fvp) {
        // The source went away meanwhile.
        if (doingdirectory) error = ENOENT;
        goto out;
    }
    {
        memcpy(oldname, ip->de_Name, 11);
        memcpy(ip->de_Name, toname, 11);
        dp->de_fndoffset = to_diroffset;
        dp->de_fndcnt = static_cast<int>(to_count);
        if ((error = createde(ip, dp, nullptr, tcnp)) != 0) {
            memcpy(ip->de_Name, oldname, 11);
            goto out;
        }
        ip->de_refcnt++;
        denode* zp = VTODE(fdvp);
        zp->de_fndoffset = from_diroffset;  // the same node as dp when the name stays in its directory
        if ((error = removede(zp, ip)) != 0) goto out;
        cache_purge(fvp);
        if (!doingdirectory) {
            uint32_t dirclust;
            if ((error = pcbmap(dp, de_cluster(pmp, to_diroffset), nullptr, &dirclust, nullptr)) != 0) goto out;
            ip->de_dirclust = dirclust;
            ip->de_diroffset = dirclust == MSDOSFSROOT ? to_diroffset : to_diroffset & pmp->pm_crbomask;
            if (FAT32(pmp) && dirclust == MSDOSFSROOT) ip->de_dirclust = pmp->pm_rootdirblk;
            reinsert(ip);
        }
    }
    if (doingdirectory && newparent) {
        if (ip->de_StartCluster == MSDOSFSROOT) panic("msdosfs_rename(): updating .. in root directory?");
        buf* bp = nullptr;
        if ((error = bread(pmp->pm_devvp, static_cast<daddr_t>(cntobn(pmp, ip->de_StartCluster)),
                           static_cast<int>(pmp->pm_bpcluster), nullptr, &bp)) != 0) {
            brelse(bp);
            goto out;
        }
        auto* dotdotp = reinterpret_cast<direntry*>(bp->b_data) + 1;
        uint32_t pcl = dp->de_StartCluster;
        if (FAT32(pmp) && pcl == pmp->pm_rootdirblk) pcl = MSDOSFSROOT;
        putushort(dotdotp->deStartCluster, pcl);
        if (FAT32(pmp)) putushort(dotdotp->deHighClust, pcl >> 16);
        error = bwrite(bp);
    }
out:
    if (nfvp != nullptr) {
        if (nfvp == fdvp) vrele(nfvp);
        else vput(nfvp);
    }
    if (fdvp_locked) vput(fdvp);
    vrele(fdvp);
    if (tdvp_locked) vput(tdvp);
    else vrele(tdvp);
    ip->de_flag &= ~DE_RENAME;
    vrele(fvp);
    return error;
bad:
    if (doingdirectory) ip->de_flag &= ~DE_RENAME;
    return give_up(error);
}

int msdosfs_mkdir(void* v) {
    auto* ap = static_cast<vop_mkdir_args*>(v);
    componentname* cnp = ap->a_cnp;
    denode* pdep = VTODE(ap->a_dvp);
    msdosfsmount* pmp = pdep->de_pmp;
    if (pdep->de_StartCluster == MSDOSFSROOT && pdep->de_fndoffset >= pdep->de_FileSize) return ENOSPC;
    uint32_t newcluster;
    if (int error = clusteralloc(pmp, 0, 1, CLUST_EOFE, &newcluster, nullptr); error != 0) return error;
    denode ndirent;
    memset(&ndirent, 0, sizeof ndirent);
    ndirent.de_pmp = pmp;
    ndirent.de_flag = DE_ACCESS | DE_CREATE | DE_UPDATE;
    now_times(&ndirent);
    buf* bp = getblk(pmp->pm_devvp, static_cast<daddr_t>(cntobn(pmp, newcluster)), static_cast<int>(pmp->pm_bpcluster), 0, 0);
    memset(bp->b_data, 0, pmp->pm_bpcluster);
    auto* den = reinterpret_cast<direntry*>(bp->b_data);
    uint32_t pcl = pdep->de_StartCluster;
    if (FAT32(pmp) && pcl == pmp->pm_rootdirblk) pcl = 0;
    for (int i = 0; i < 2; i++) {
        memcpy(den[i].deName, i == 0 ? ".          " : "..         ", 11);
        den[i].deAttributes = ATTR_DIRECTORY;
        den[i].deCHundredth = ndirent.de_CHun;
        putushort(den[i].deCTime, ndirent.de_CTime);
        putushort(den[i].deCDate, ndirent.de_CDate);
        putushort(den[i].deADate, ndirent.de_ADate);
        putushort(den[i].deMTime, ndirent.de_MTime);
        putushort(den[i].deMDate, ndirent.de_MDate);
        uint32_t cl = i == 0 ? newcluster : pcl;
        putushort(den[i].deStartCluster, cl);
        if (FAT32(pmp)) putushort(den[i].deHighClust, cl >> 16);
    }
    int error = bwrite(bp);
    denode* dep = nullptr;
    if (error == 0) {
        uint8_t attr = ATTR_DIRECTORY;
        denode tmpl;
        error = new_entry(pdep, cnp, attr, newcluster, &tmpl);
        if (error == 0) {
            tmpl.de_CDate = ndirent.de_CDate;
            tmpl.de_CTime = ndirent.de_CTime;
            tmpl.de_CHun = ndirent.de_CHun;
            tmpl.de_ADate = ndirent.de_ADate;
            tmpl.de_MDate = ndirent.de_MDate;
            tmpl.de_MTime = ndirent.de_MTime;
            error = createde(&tmpl, pdep, &dep, cnp);
        }
    }
    if (error != 0) {
        (void)clusterfree(pmp, newcluster, nullptr);
        return error;
    }
    *ap->a_vpp = DETOV(dep);
    return 0;
}

int msdosfs_rmdir(void* v) {
    auto* ap = static_cast<vop_rmdir_args*>(v);
    vnode* vp = ap->a_vp;
    vnode* dvp = ap->a_dvp;
    componentname* cnp = ap->a_cnp;
    denode* ip = VTODE(vp);
    denode* dp = VTODE(dvp);
    if (vp == dvp) return EINVAL;
    if (!dosdirempty(ip) || (ip->de_flag & DE_RENAME)) return ENOTEMPTY;
    if (int error = removede(dp, ip); error != 0) return error;
    cache_purge(dvp);
    (void)VOP_UNLOCK(dvp, 0, cnp->cn_proc);
    int error = detrunc(ip, 0, IO_SYNC, cnp->cn_cred, cnp->cn_proc);
    cache_purge(vp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, cnp->cn_proc);
    return error;
}

int msdosfs_readdir(void* v) {
    auto* ap = static_cast<vop_readdir_args*>(v);
    vnode* vp = ap->a_vp;
    uio* uio = ap->a_uio;
    denode* dep = VTODE(vp);
    msdosfsmount* pmp = dep->de_pmp;
    if ((dep->de_Attributes & ATTR_DIRECTORY) == 0) return ENOTDIR;
    off_t offset = uio->uio_offset;
    if (uio->uio_resid < 32 || (offset & 31) || offset < 0) return EINVAL;
    u_long* cookies = nullptr;
    u_long* cookiep = nullptr;
    int ncookies = 0;
    if (ap->a_ncookies != nullptr) {
        ncookies = uio->uio_resid / 16;
        cookies = static_cast<u_long*>(malloc(static_cast<unsigned long>(ncookies) * sizeof(u_long), M_TEMP, M_WAITOK));
        cookiep = cookies;
    }
    auto* dirbuf = static_cast<dirent*>(malloc(sizeof(dirent), M_TEMP, M_WAITOK | M_ZERO));
    winname* wn = static_cast<winname*>(malloc(sizeof(winname), M_TEMP, M_WAITOK | M_ZERO));
    int error = 0;
    off_t bias = 0;
    bool root = dep->de_StartCluster == MSDOSFSROOT || (FAT32(pmp) && dep->de_StartCluster == pmp->pm_rootdirblk);
    auto emit = [&](uint32_t fileno, uint8_t type, const char* name, int namlen, off_t next) -> int {
        dirbuf->d_fileno = fileno;
        dirbuf->d_type = type;
        dirbuf->d_namlen = static_cast<uint8_t>(namlen);
        memcpy(dirbuf->d_name, name, static_cast<size_t>(namlen));
        dirbuf->d_name[namlen] = 0;
        dirbuf->d_reclen = dirent_reclen(static_cast<size_t>(namlen));
        if (uio->uio_resid < dirbuf->d_reclen) return -1;
        if (int e = uiomove(dirbuf, dirbuf->d_reclen, uio); e != 0) return e;
        if (cookiep != nullptr) {
            *cookiep++ = static_cast<u_long>(next);
            if (--ncookies <= 0) return -2;  // sent, and no cookie left for another
        }
        return 0;
    };
    if (root) {
        bias = 64;
        uint32_t fileno = FAT32(pmp) ? cntobn(pmp, pmp->pm_rootdirblk) * dirsperblk(pmp) : 1;
        for (; offset < bias; offset += 32) {
            int r = emit(fileno, DT_DIR, "..", offset == 0 ? 1 : 2, offset + 32);
            if (r == -2) offset += 32;
            if (r != 0) {
                error = r > 0 ? r : 0;
                goto out;
            }
        }
    }
    {
        int chksum = -1;
        while (uio->uio_resid > 0) {
            int64_t rel = offset - bias;
            if (rel >= dep->de_FileSize) break;
            uint32_t lbn = de_cluster(pmp, static_cast<uint32_t>(rel));
            uint32_t on = static_cast<uint32_t>(rel) & pmp->pm_crbomask;
            uint32_t bn;
            int blsize;
            if ((error = pcbmap(dep, lbn, &bn, nullptr, &blsize)) != 0) {
                if (error == E2BIG) error = 0;
                break;
            }
            buf* bp = nullptr;
            if ((error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), blsize, nullptr, &bp)) != 0) {
                brelse(bp);
                break;
            }
            int n = min(blsize - bp->b_resid, static_cast<long>(dep->de_FileSize - rel + on));
            for (uint32_t at = on; static_cast<int>(at) + 32 <= n; at += 32, offset += 32) {
                auto* dentp = reinterpret_cast<direntry*>(bp->b_data + at);
                if (dentp->deName[0] == SLOT_EMPTY) {
                    brelse(bp);
                    goto out;
                }
                if (dentp->deName[0] == SLOT_DELETED) {
                    chksum = -1;
                    continue;
                }
                if (dentp->deAttributes == ATTR_WIN95) {
                    if (pmp->pm_flags & MSDOSFSMNT_SHORTNAME) continue;
                    chksum = win2unixfn(reinterpret_cast<winentry*>(dentp), wn, chksum, &pmp->pm_tables);
                    continue;
                }
                if (dentp->deAttributes & ATTR_VOLUME) {
                    chksum = -1;
                    continue;
                }
                uint32_t fileno;
                uint8_t type;
                if (dentp->deAttributes & ATTR_DIRECTORY) {
                    uint32_t cl = getushort(dentp->deStartCluster);
                    if (FAT32(pmp)) cl |= static_cast<uint32_t>(getushort(dentp->deHighClust)) << 16;
                    fileno = cl == MSDOSFSROOT ? (FAT32(pmp) ? cntobn(pmp, pmp->pm_rootdirblk) * dirsperblk(pmp) : 1)
                                               : cntobn(pmp, cl) * dirsperblk(pmp);
                    type = DT_DIR;
                } else {
                    fileno = static_cast<uint32_t>(offset / 32);
                    type = DT_REG;
                }
                char name[WIN_MAXLEN + 1];
                int namlen;
                if (chksum != winChksum(dentp->deName) || wn->len <= 0 || wn->len > WIN_MAXLEN) {
                    int lower = (pmp->pm_flags & MSDOSFSMNT_SHORTNAME) ? (LCASE_BASE | LCASE_EXT) : dentp->deLowerCase;
                    namlen = dos2unixfn(dentp->deName, reinterpret_cast<uint8_t*>(name), lower, &pmp->pm_tables);
                } else {
                    namlen = wn->len;
                    memcpy(name, wn->name, static_cast<size_t>(namlen));
                }
                chksum = -1;
                int r = emit(fileno, type, name, namlen, offset + 32);
                if (r != 0) {
                    if (r == -2) offset += 32;
                    error = r > 0 ? r : 0;
                    brelse(bp);
                    goto out;
                }
            }
            brelse(bp);
        }
    }
out:
    uio->uio_offset = offset;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = offset - bias >= dep->de_FileSize;
    if (ap->a_ncookies != nullptr) {
        if (error != 0) {
            free(cookies, M_TEMP);
        } else {
            *ap->a_ncookies = static_cast<int>(cookiep - cookies);
            *ap->a_cookies = cookies;
        }
    }
    free(wn, M_TEMP);
    free(dirbuf, M_TEMP);
    return error;
}

int msdosfs_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    denode* dep = VTODE(ap->a_vp);
    if (ap->a_vpp != nullptr) *ap->a_vpp = dep->de_devvp;
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    if (ap->a_runb != nullptr) *ap->a_runb = 0;
    if (ap->a_bnp == nullptr) return 0;
    uint32_t bn, cn;
    if (int error = pcbmap(dep, static_cast<uint32_t>(ap->a_bn), &bn, &cn, nullptr); error != 0) return error;
    *ap->a_bnp = static_cast<daddr_t>(bn);
    msdosfsmount* pmp = dep->de_pmp;
    if (ap->a_runp != nullptr && cn != MSDOSFSROOT && pmp->pm_bpcluster < MAXBSIZE) {
        // The file's next clusters that lie right behind this one, as far as one transfer goes.
        const uint32_t clusters = de_clcount(pmp, dep->de_FileSize);
        const auto first = static_cast<uint32_t>(ap->a_bn);
        uint32_t most = MAXBSIZE / pmp->pm_bpcluster - 1;
        if (first + 1 >= clusters) most = 0;
        else if (most > clusters - first - 1) most = clusters - first - 1;
        *ap->a_runp = static_cast<int>(pcbmap_run(pmp, cn, most));
    }
    return 0;
}

int msdosfs_strategy(void* v) {
    auto* ap = static_cast<vop_strategy_args*>(v);
    buf* bp = ap->a_bp;
    vnode* vp = ap->a_vp;
    denode* dep = VTODE(vp);
    if (vp->v_type == VBLK || vp->v_type == VCHR) panic("msdosfs_strategy: spec");
    if (bp->b_blkno == bp->b_lblkno) {
        uint32_t bn;
        int error = pcbmap(dep, static_cast<uint32_t>(bp->b_lblkno), &bn, nullptr, nullptr);
        if (error == E2BIG) {
            bp->b_blkno = -1;
        } else if (error != 0) {
            bp->b_error = error;
            bp->b_flags |= B_ERROR;
            biodone(bp);
            return error;
        } else {
            bp->b_blkno = static_cast<daddr_t>(bn);
        }
        if (bp->b_blkno == -1) vfs_bio_clrbuf(bp);
    }
    if (bp->b_blkno == -1) {
        biodone(bp);
        return 0;
    }
    bp->b_dev = dep->de_devvp->v_rdev;
    VOP_STRATEGY(dep->de_devvp, bp);
    return 0;
}

int msdosfs_print(void* v) {
    denode* dep = VTODE(static_cast<vop_print_args*>(v)->a_vp);
    printf("tag VT_MSDOSFS, startcluster %lu, dircluster %lu, diroffset %lu ", static_cast<u_long>(dep->de_StartCluster),
           static_cast<u_long>(dep->de_dirclust), static_cast<u_long>(dep->de_diroffset));
    if (dep->de_dev != nullptr) printf(" dev %d, %d", major(dep->de_dev), minor(dep->de_dev));
    printf("\n");
    return 0;
}

int msdosfs_pathconf(void* v) {
    auto* ap = static_cast<vop_pathconf_args*>(v);
    msdosfsmount* pmp = VTODE(ap->a_vp)->de_pmp;
    switch (ap->a_name) {
    case PC_LINK_MAX: *ap->a_retval = 1; return 0;
    case PC_NAME_MAX: *ap->a_retval = (pmp->pm_flags & MSDOSFSMNT_LONGNAME) ? WIN_MAXLEN : 12; return 0;
    case PC_PATH_MAX: *ap->a_retval = 1024; return 0;
    case PC_CHOWN_RESTRICTED: *ap->a_retval = 1; return 0;
    case PC_NO_TRUNC: *ap->a_retval = 0; return 0;
    default: return EINVAL;
    }
}

int msdosfs_advlock(void* v) {
    auto* ap = static_cast<vop_advlock_args*>(v);
    denode* dep = VTODE(ap->a_vp);
    advlock_args a{ap->a_id, ap->a_op, ap->a_fl, ap->a_flags};
    return lf_advlock(&a, &dep->de_lockf, static_cast<off_t>(dep->de_FileSize));
}

int msdosfs_getpages(void* v) {
    auto* ap = static_cast<vop_getpages_args*>(v);
    return vnode_pager_generic_getpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage);
}

int msdosfs_putpages(void* v) {
    auto* ap = static_cast<vop_putpages_args*>(v);
    return vnode_pager_generic_putpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_sync, ap->a_rtvals);
}

const vnodeopv_entry_desc msdosfs_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, msdosfs_access},
    {&vop_advlock_desc, msdosfs_advlock},
    {&vop_bmap_desc, msdosfs_bmap},
    {&vop_cachedlookup_desc, msdosfs_lookup},
    {&vop_close_desc, msdosfs_close},
    {&vop_create_desc, msdosfs_create},
    {&vop_fsync_desc, msdosfs_fsync},
    {&vop_getattr_desc, msdosfs_getattr},
    {&vop_inactive_desc, msdosfs_inactive},
    {&vop_islocked_desc, vop_stdislocked},
    {&vop_link_desc, msdosfs_link},
    {&vop_lock_desc, vop_stdlock},
    {&vop_lookup_desc, vfs_cache_lookup},
    {&vop_mkdir_desc, msdosfs_mkdir},
    {&vop_mknod_desc, msdosfs_mknod},
    {&vop_pathconf_desc, msdosfs_pathconf},
    {&vop_print_desc, msdosfs_print},
    {&vop_read_desc, msdosfs_read},
    {&vop_readdir_desc, msdosfs_readdir},
    {&vop_reclaim_desc, msdosfs_reclaim},
    {&vop_remove_desc, msdosfs_remove},
    {&vop_rename_desc, msdosfs_rename},
    {&vop_rmdir_desc, msdosfs_rmdir},
    {&vop_setattr_desc, msdosfs_setattr},
    {&vop_strategy_desc, msdosfs_strategy},
    {&vop_symlink_desc, msdosfs_symlink},
    {&vop_unlock_desc, vop_stdunlock},
    {&vop_write_desc, msdosfs_write},
    {&vop_getpages_desc, msdosfs_getpages},
    {&vop_putpages_desc, msdosfs_putpages},
    {nullptr, nullptr},
};

}  // namespace

vnodeopv_desc msdosfs_vnodeop_opv_desc = {&msdosfs_vnodeop_p, msdosfs_vnodeop_entries};

}  // namespace rk
