// Attributes of the device file system's vnodes: what stat shows (file ids and file-system ids
// are counters, never kernel addresses) and the owner, group, mode and time changes with their
// privilege rules. Owners and groups are 16 bits wide; a wider one is refused, never cut.
#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_vnops.h"

#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

constexpr uint32_t S_IFDIR_BITS = 0040000, S_IFCHR_BITS = 0020000;
constexpr time_t CLOCK_UNSET_BEFORE = 86400;  // times made before the clock was set

template <typename T>
bool given(T value) {
    return value != static_cast<T>(VNOVAL);
}

timespec shown_time(const timespec& t) {
    if (t.tv_sec >= CLOCK_UNSET_BEFORE) return t;
    return {boottime.tv_sec, boottime.tv_usec * 1000};
}

bool is_owner(const devfs_node* dnp, const cred* cr) { return static_cast<uint32_t>(cr->cr_uid) == dnp->uid; }

// The request names something that cannot change here.
bool fixed_fields_given(const vattr* va) {
    return va->va_type != VNON || given(va->va_nlink) || given(va->va_fsid) || given(va->va_fileid) ||
           given(va->va_blocksize) || given(va->va_rdev) || given(va->va_bytes) || given(va->va_gen);
}

int set_times(vnode* vp, devfs_node* dnp, const vattr* va, cred* cr, proc* p) {
    if (!is_owner(dnp, cr) && suser_xxx(cr, p, PRISON_ROOT) != 0) {
        if ((va->va_vaflags & VA_UTIMES_NULL) == 0) return EPERM;
        if (VOP_ACCESS(vp, VWRITE, cr, p) != 0) return EACCES;
    }
    if (given(va->va_atime.tv_sec)) dnp->atime = va->va_atime;
    if (given(va->va_mtime.tv_sec)) dnp->mtime = va->va_mtime;
    getnanotime(&dnp->ctime);
    return 0;
}

// Owner, group and mode: every check before any change, so a refusal changes nothing.
int set_ids_and_mode(devfs_node* dnp, const vattr* va, cred* cr, proc* p) {
    bool root = suser_xxx(cr, p, PRISON_ROOT) == 0;
    bool mode = given(va->va_mode), uid = given(va->va_uid), gid = given(va->va_gid);
    if (mode && !is_owner(dnp, cr) && !root) return EPERM;
    if (uid && !devfs_id_fits(va->va_uid)) return EINVAL;
    if (gid && !devfs_id_fits(va->va_gid)) return EINVAL;
    if (uid && va->va_uid != dnp->uid && !root) return EPERM;
    if (gid && va->va_gid != dnp->gid && !root &&
        !(is_owner(dnp, cr) && groupmember(static_cast<int32_t>(va->va_gid), cr)))
        return EPERM;
    if (mode) dnp->mode = static_cast<uint16_t>(va->va_mode & 07777);
    if (uid) dnp->uid = static_cast<uint16_t>(va->va_uid);
    if (gid) dnp->gid = static_cast<uint16_t>(va->va_gid);
    if (mode || uid || gid) getnanotime(&dnp->ctime);
    return 0;
}

}  // namespace

int devfs_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    vnode* vp = ap->a_vp;
    devfs_node* dnp;
    if (int error = devfs_vntodn(vp, &dnp); error != 0) return error;
    vattr* va = ap->a_vap;
    vattr_null(va);
    va->va_type = vp->v_type;
    va->va_mode = dnp->mode;
    va->va_rdev = NOUDEV;
    if (dnp->type == DEV_DIR) {
        va->va_mode |= S_IFDIR_BITS;
    } else if (dnp->type == DEV_CDEV || dnp->type == DEV_BDEV) {
        if (dnp->type == DEV_CDEV) va->va_mode |= S_IFCHR_BITS;
        if (dnp->by.Dev.dev != nullptr) va->va_rdev = dev2udev(dnp->by.Dev.dev);
    }
    va->va_nlink = dnp->links;
    va->va_uid = dnp->uid;
    va->va_gid = dnp->gid;
    va->va_fsid = vp->v_mount != nullptr ? static_cast<uint32_t>(vp->v_mount->mnt_stat.f_fsid.val[0]) : 0;
    va->va_fileid = static_cast<int32_t>(dnp->fileid);
    va->va_size = va->va_bytes = static_cast<uint64_t>(dnp->len);
    va->va_blocksize = DEVFS_BLOCKSIZE;
    if (dnp->flags & DN_ACCESS) {
        getnanotime(&dnp->atime);
        dnp->flags &= ~DN_ACCESS;
    }
    va->va_atime = shown_time(dnp->atime);
    va->va_mtime = shown_time(dnp->mtime);
    va->va_ctime = shown_time(dnp->ctime);
    va->va_gen = 0;
    va->va_flags = 0;
    va->va_filerev = 0;
    va->va_vaflags = 0;
    return 0;
}

int devfs_setattr(void* v) {
    auto* ap = static_cast<vop_setattr_args*>(v);
    vattr* va = ap->a_vap;
    if (given(va->va_flags)) return EOPNOTSUPP;
    devfs_node* dnp;
    if (int error = devfs_vntodn(ap->a_vp, &dnp); error != 0) return error;
    if (fixed_fields_given(va)) return EINVAL;
    cred* cr = ap->a_cred != nullptr ? ap->a_cred : proc_ucred(ap->a_p);
    if (cr == nullptr) return EPERM;
    if (given(va->va_atime.tv_sec) || given(va->va_mtime.tv_sec)) return set_times(ap->a_vp, dnp, va, cr, ap->a_p);
    return set_ids_and_mode(dnp, va, cr, ap->a_p);
}

}  // namespace rk
