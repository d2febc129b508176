// Mounting and unmounting: the mount call (new mounts and updates), unmount and the shared
// dounmount, and the unmount of everything at shutdown. Process context; a new mount marks
// its covered vnode VMOUNT, an unmount drains the mount's lock so no vfs_busy holder remains.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysargs.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/bio/vfs_syncer.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs/mount/mount.h"
#include "vfs/mount/vfs_sync.h"
#include "vfs/vnode/vnode.h"

namespace rk {

int mount(proc* p, mount_args* uap);
int unmount(proc* p, unmount_args* uap);

namespace {

int usermount = 0;

// The flags a mount keeps across an update, those a caller may ask for (with force), the
// request-only ones, and the kernel's read-write request.
constexpr uint32_t MNT_KEEPMASK = 0x2f2fff81, MNT_REQMASK = 0xd0d8007e;
constexpr uint32_t MNT_RELOAD = 0x40000, MNT_REQONLY = MNT_UPDATE | MNT_RELOAD | MNT_FORCE;
constexpr uint32_t MNTK_WANTRDWR = 0x4000000;

int caller_uid(proc* p) { return proc_ucred(p)->cr_uid; }

// The registered type the argument names: a small number is a type number, anything else a
// name in user space.
int find_type(proc* p, const char* utype, vfsconf** vfcp) {
    auto asnum = reinterpret_cast<uintptr_t>(utype);
    if (asnum < static_cast<uintptr_t>(maxvfsconf)) {
        for (vfsconf* vfc = vfsconf_list; vfc != nullptr; vfc = vfc->vfc_next)
            if (static_cast<uintptr_t>(vfc->vfc_typenum) == asnum) {
                *vfcp = vfc;
                return 0;
            }
        return ENODEV;
    }
    char name[MFSNAMELEN];
    size_t done;
    if (int error = copyinstr(utype, name, sizeof name, &done); error != 0) return error;
    *vfcp = vfs_byname(name);
    if (*vfcp != nullptr) return 0;
    // No module loading here: an unknown type is the superuser's ENODEV.
    if (int error = suser(p); error != 0) return error;
    return ENODEV;
}

// A fresh mount record of the type over vp, busy.
struct mount* new_mount(vfsconf* vfc, vnode* vp, proc* p) {
    auto* mp = static_cast<struct mount*>(malloc(sizeof(struct mount), M_MOUNT, M_WAITOK | M_ZERO));
    lockinit(&mp->mnt_lock, PVFS, "vfslock", 0, LK_NOPAUSE);
    (void)vfs_busy(mp, LK_NOWAIT_BUSY, nullptr, p);
    mp->mnt_vnodelist.init();
    mp->mnt_op = vfc->vfc_vfsops;
    mp->mnt_vfc = vfc;
    vfc->vfc_refcount++;
    mp->mnt_stat.f_type = vfc->vfc_typenum;
    mp->mnt_flag |= static_cast<uint32_t>(vfc->vfc_flags) & MNT_VISFLAGMASK;
    strlcpy(mp->mnt_stat.f_fstypename, vfc->vfc_name, MFSNAMELEN);
    mp->mnt_vnodecovered = vp;
    mp->mnt_stat.f_owner = static_cast<uid_t>(caller_uid(p));
    mp->mnt_iosize_max = 65536;
    return mp;
}

void free_mount(struct mount* mp, proc* p) {
    mp->mnt_vfc->vfc_refcount--;
    vfs_unbusy(mp, p);
    free(mp, M_MOUNT);
}

// The checks of a new mount on vp (locked); the type found.
int check_new(proc* p, vnode* vp, const char* utype, vfsconf** vfcp) {
    vattr va;
    if (int error = VOP_GETATTR(vp, &va, proc_ucred(p), p); error != 0) return error;
    if (va.va_uid != static_cast<uid_t>(caller_uid(p))) {
        if (int error = suser(p); error != 0) return error;
    }
    if (int error = vinvalbuf(vp, V_SAVE, proc_ucred(p), p, 0, 0); error != 0) return error;
    if (vp->v_type != VDIR) return ENOTDIR;
    if (int error = find_type(p, utype, vfcp); error != 0) return error;
    if ((vp->v_flag & VMOUNT) || vp->v_mountedhere != nullptr) return EBUSY;
    return 0;
}

void set_flags(struct mount* mp, uint32_t request) {
    if (request & MNT_RDONLY)
        mp->mnt_flag |= MNT_RDONLY;
    else if (mp->mnt_flag & MNT_RDONLY)
        mp->mnt_kern_flag |= MNTK_WANTRDWR;
    mp->mnt_flag = (mp->mnt_flag & MNT_KEEPMASK) | (request & MNT_REQMASK) | MNT_NOATIME;
}

// An update of the mount whose root vp is; vp comes in locked and goes released.
int mount_update(proc* p, vnode* vp, uint32_t request, mount_args* uap, nameidata* nd) {
    struct mount* mp = vp->v_mount;
    int error = 0;
    if ((vp->v_flag & VROOT) == 0 || mp == nullptr)
        error = EINVAL;
    else if ((request & MNT_RELOAD) && (mp->mnt_flag & MNT_RDONLY) == 0)
        error = EOPNOTSUPP;
    else if (mp->mnt_stat.f_owner != static_cast<uid_t>(caller_uid(p)))
        error = suser(p);
    if (error == 0 && vfs_busy(mp, LK_NOWAIT_BUSY, nullptr, p) != 0) error = EBUSY;
    if (error != 0) {
        vput(vp);
        return error;
    }
    uint32_t flag = mp->mnt_flag, kflag = mp->mnt_kern_flag;
    mp->mnt_flag |= request & MNT_REQONLY;
    VOP_UNLOCK(vp, 0, p);
    set_flags(mp, request);
    error = VFS_MOUNT(mp, const_cast<char*>(uap->path), static_cast<caddr_t>(uap->data), nd, p);
    vrele(vp);
    if (mp->mnt_kern_flag & MNTK_WANTRDWR) mp->mnt_flag &= ~MNT_RDONLY;
    mp->mnt_flag &= ~MNT_REQONLY;
    mp->mnt_kern_flag &= ~MNTK_WANTRDWR;
    if (error != 0) {
        mp->mnt_flag = flag;
        mp->mnt_kern_flag = kflag;
    }
    if ((mp->mnt_flag & MNT_RDONLY) == 0) {
        if (mp->mnt_syncer == nullptr) error = vfs_allocate_syncvnode(mp);
    } else if (mp->mnt_syncer != nullptr) {
        vrele(mp->mnt_syncer);
    }
    vfs_unbusy(mp, p);
    return error;
}

// Takes a mount that never became usable off everything it was put on.
void undo_mount(struct mount* mp, vnode* vp, proc* p) {
    mountlist.remove(mp);
    vp->v_mountedhere = nullptr;
    (void)VFS_UNMOUNT(mp, MNT_FORCE, p);
    if (mp->mnt_syncer != nullptr) vrele(mp->mnt_syncer);
    (void)vflush(mp, nullptr, FORCECLOSE);
    free_mount(mp, p);
    vput(vp);
}

}  // namespace

SYSCTL_INT(_vfs, OID_AUTO, usermount, CTLFLAG_RW, &usermount, 0);

int mount(proc* p, mount_args* uap) {
    if (usermount == 0) {
        if (int error = suser(p); error != 0) return error;
    }
    auto request = static_cast<uint32_t>(uap->flags);
    if (request & MNT_EXPORTED) {
        if (int error = suser(p); error != 0) return error;
    }
    if (suser(p) != 0) request |= MNT_NOSUID | MNT_NODEV;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vnode* vp = nd.ni_vp;
    if (request & MNT_UPDATE) return mount_update(p, vp, request, uap, &nd);
    vfsconf* vfc = nullptr;
    if (int error = check_new(p, vp, uap->type, &vfc); error != 0) {
        vput(vp);
        return error;
    }
    vp->v_flag |= VMOUNT;
    struct mount* mp = new_mount(vfc, vp, p);
    VOP_UNLOCK(vp, 0, p);
    set_flags(mp, request);
    int error = VFS_MOUNT(mp, const_cast<char*>(uap->path), static_cast<caddr_t>(uap->data), &nd, p);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    cache_purge(vp);
    vp->v_flag &= ~VMOUNT;
    mp->mnt_flag &= ~MNT_REQONLY;
    mp->mnt_kern_flag &= ~MNTK_WANTRDWR;
    if (error != 0) {
        free_mount(mp, p);
        vput(vp);
        return error;
    }
    vp->v_mountedhere = mp;
    mountlist.insert_tail(mp);
    // A root that cannot be read now is an error of this mount, not the system's end.
    if (error = checkdirs(vp); error != 0) {
        undo_mount(mp, vp, p);
        return error;
    }
    VOP_UNLOCK(vp, 0, p);
    if ((mp->mnt_flag & MNT_RDONLY) == 0) error = vfs_allocate_syncvnode(mp);
    vfs_unbusy(mp, p);
    if (int e = VFS_START(mp, 0, p); e != 0) return e;
    return error;  // the covered vnode's reference stays with the mount
}

int unmount(proc* p, unmount_args* uap) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vnode* vp = nd.ni_vp;
    struct mount* mp = vp->v_mount;
    int error = 0;
    if (mp == nullptr)
        error = EINVAL;
    else if (mp->mnt_stat.f_owner != static_cast<uid_t>(caller_uid(p)))
        error = suser(p);
    if (error == 0 && ((mp->mnt_flag & MNT_ROOTFS) || (vp->v_flag & VROOT) == 0)) error = EINVAL;
    vput(vp);
    if (error != 0) return error;
    return dounmount(mp, uap->flags, p);
}

int dounmount(struct mount* mp, int flags, proc* p) {
    mp->mnt_kern_flag |= MNTK_UNMOUNT;
    (void)lockmgr(&mp->mnt_lock, LK_DRAIN, nullptr, p);
    if (mp->mnt_flag & MNT_EXPUBLIC) {
        (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
        mp->mnt_flag &= ~MNT_EXPUBLIC;
    }
    vfs_msync(mp, MNT_WAIT);
    uint32_t async = mp->mnt_flag & MNT_ASYNC;
    mp->mnt_flag &= ~MNT_ASYNC;
    cache_purgevfs(mp);
    if (mp->mnt_syncer != nullptr) vrele(mp->mnt_syncer);
    int error = 0;
    if ((mp->mnt_flag & MNT_RDONLY) ||
        (error = VFS_SYNC(mp, MNT_WAIT, p != nullptr ? proc_ucred(p) : nullptr, p)) == 0 ||
        (static_cast<uint32_t>(flags) & MNT_FORCE))
        error = VFS_UNMOUNT(mp, flags, p);
    if (error != 0) {
        if ((mp->mnt_flag & MNT_RDONLY) == 0 && mp->mnt_syncer == nullptr) (void)vfs_allocate_syncvnode(mp);
        mp->mnt_kern_flag &= ~MNTK_UNMOUNT;
        mp->mnt_flag |= async;
        (void)lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, p);
        mp->mnt_lock.lk_flags &= ~LK_DRAINING;
        if (mp->mnt_kern_flag & MNTK_MWAIT) wakeup(mp);
        return error;
    }
    mountlist.remove(mp);
    if (vnode* covered = mp->mnt_vnodecovered; covered != nullptr) {
        covered->v_mountedhere = nullptr;
        vrele(covered);
    }
    mp->mnt_vfc->vfc_refcount--;
    if (!mp->mnt_vnodelist.empty()) panic("unmount: dangling vnode");
    (void)lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, p);
    if (mp->mnt_kern_flag & MNTK_MWAIT) wakeup(mp);
    if (mp == rootvfs) rootvfs = nullptr;
    free(mp, M_MOUNT);
    return 0;
}

int vfs_unmountall_runs;

void vfs_unmountall() {
    vfs_unmountall_runs++;
    proc* p = curproc;
    for (struct mount* mp = mountlist.last(); mp != nullptr;) {
        struct mount* prev = mountlist.prev(mp);
        if (int error = dounmount(mp, MNT_FORCE, p); error != 0) {
            printf("unmount of %s failed (", mp->mnt_stat.f_mntonname);
            if (error == EBUSY)
                printf("BUSY)\n");
            else
                printf("%d)\n", error);
        }
        mp = prev;
    }
}

}  // namespace rk
