// Attribute changes of a UFS inode: flags, owner and group, size, times and mode, with the
// ownership and privilege rules of each. The vnode is locked.
#include "fs/specfs/specfs.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_quota.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

// The superuser's flags that pin a file down.
constexpr uint32_t SF_LOCKED = SF_NOUNLINK | SF_IMMUTABLE | SF_APPEND;

bool is_owner(const cred* cr, const inode* ip) {
    return cr == nullptr || cr == FSCRED || static_cast<uint32_t>(cr->cr_uid) == ip->i_din.di_uid;
}

// A null or file-system credential is the kernel's own.
int privileged(cred* cr) { return cr == nullptr || cr == FSCRED ? 0 : suser_xxx(cr, nullptr, PRISON_ROOT); }

bool is_root(const cred* cr) { return cr == nullptr || cr == FSCRED || cr->cr_uid == 0; }

int ufs_chmod(vnode* vp, uint32_t mode, cred* cr) {
    inode* ip = VTOI(vp);
    if (!is_owner(cr, ip)) {
        if (int error = privileged(cr); error != 0) return error;
    }
    if (!is_root(cr)) {
        if (vp->v_type != VDIR && (mode & ISVTX)) return EFTYPE;
        if (!groupmember(static_cast<int32_t>(ip->i_din.di_gid), cr) && (mode & ISGID)) return EPERM;
    }
    ip->i_din.di_mode = static_cast<uint16_t>((ip->i_din.di_mode & IFMT) | (mode & IPERMS));
    ip->i_flag |= IN_CHANGE;
    return 0;
}

int ufs_chown(vnode* vp, uint32_t uid, uint32_t gid, cred* cr) {
    inode* ip = VTOI(vp);
    if (uid == static_cast<uint32_t>(VNOVAL)) uid = ip->i_din.di_uid;
    if (gid == static_cast<uint32_t>(VNOVAL)) gid = ip->i_din.di_gid;
    if (!is_owner(cr, ip) || uid != ip->i_din.di_uid ||
        (gid != ip->i_din.di_gid && !(cr == nullptr || cr == FSCRED ||
                                      groupmember(static_cast<int32_t>(gid), cr)))) {
        if (int error = privileged(cr); error != 0) return error;
    }
    bool changed = uid != ip->i_din.di_uid || gid != ip->i_din.di_gid;
    ufs_quota_chown(ip, uid, gid);
    ip->i_flag |= IN_CHANGE;
    if (changed && !is_root(cr)) ip->i_din.di_mode &= static_cast<uint16_t>(~(ISUID | ISGID));
    return 0;
}

}  // namespace

int ufs_setattr(void* v) {
    auto* ap = static_cast<vop_setattr_args*>(v);
    vnode* vp = ap->a_vp;
    vattr* va = ap->a_vap;
    cred* cr = ap->a_cred;
    inode* ip = VTOI(vp);
    bool rdonly = (vp->v_mount->mnt_flag & MNT_RDONLY) != 0;
    if (va->va_type != VNON || va->va_nlink != VNOVAL || va->va_fsid != static_cast<uint32_t>(VNOVAL) ||
        va->va_fileid != VNOVAL || va->va_blocksize != VNOVAL || va->va_rdev != static_cast<uint32_t>(VNOVAL) ||
        va->va_bytes != static_cast<uint64_t>(VNOVAL) || va->va_gen != static_cast<uint32_t>(VNOVAL))
        return EINVAL;
    if (va->va_flags != static_cast<uint32_t>(VNOVAL)) {
        if (rdonly) return EROFS;
        if (!is_owner(cr, ip)) {
            if (int error = privileged(cr); error != 0) return error;
        }
        // A jailed superuser is only an owner here.
        bool super = is_root(cr) && (ap->a_p == nullptr || !jailed(ap->a_p));
        if (super) {
            if ((ip->i_din.di_flags & SF_LOCKED) && securelevel > 0) return EPERM;
            ip->i_din.di_flags = va->va_flags;
        } else {
            if ((ip->i_din.di_flags & SF_LOCKED) || (va->va_flags & ~UF_SETTABLE)) return EPERM;
            ip->i_din.di_flags = (ip->i_din.di_flags & ~UF_SETTABLE) | (va->va_flags & UF_SETTABLE);
        }
        ip->i_flag |= IN_CHANGE;
        if (va->va_flags & (IMMUTABLE_FLAGS | APPEND_FLAGS)) return 0;
    }
    if (ip->i_din.di_flags & (IMMUTABLE_FLAGS | APPEND_FLAGS)) return EPERM;
    if (va->va_uid != static_cast<uint32_t>(VNOVAL) || va->va_gid != static_cast<uint32_t>(VNOVAL)) {
        if (rdonly) return EROFS;
        if (int error = ufs_chown(vp, va->va_uid, va->va_gid, cr); error != 0) return error;
    }
    if (va->va_size != static_cast<uint64_t>(VNOVAL)) {
        switch (vp->v_type) {
        case VDIR: return EISDIR;
        case VREG:
        case VLNK:
            if (rdonly) return EROFS;
            if (int error = ffs_truncate(vp, static_cast<off_t>(va->va_size), 0, cr); error != 0) return error;
            break;
        default:
            // Devices and FIFOs keep their device number where a file keeps blocks: no size.
            break;
        }
    }
    if (va->va_atime.tv_sec != VNOVAL || va->va_mtime.tv_sec != VNOVAL) {
        if (rdonly) return EROFS;
        if (!is_owner(cr, ip) && privileged(cr) != 0) {
            if ((va->va_vaflags & VA_UTIMES_NULL) == 0) return EPERM;
            if (int error = VOP_ACCESS(vp, VWRITE, cr, curproc); error != 0) return error;
        }
        if (va->va_atime.tv_sec != VNOVAL) ip->i_flag |= IN_ACCESS;
        if (va->va_mtime.tv_sec != VNOVAL) ip->i_flag |= IN_CHANGE | IN_UPDATE;
        ufs_itimes(vp);
        if (va->va_atime.tv_sec != VNOVAL) {
            ip->i_din.di_atime = static_cast<int32_t>(va->va_atime.tv_sec);
            ip->i_din.di_atimensec = static_cast<int32_t>(va->va_atime.tv_nsec);
        }
        if (va->va_mtime.tv_sec != VNOVAL) {
            ip->i_din.di_mtime = static_cast<int32_t>(va->va_mtime.tv_sec);
            ip->i_din.di_mtimensec = static_cast<int32_t>(va->va_mtime.tv_nsec);
        }
        if (int error = ffs_update(vp, false); error != 0) return error;
    }
    if (va->va_mode != static_cast<uint32_t>(VNOVAL)) {
        if (rdonly) return EROFS;
        if (int error = ufs_chmod(vp, va->va_mode, cr); error != 0) return error;
    }
    return 0;
}

}  // namespace rk
