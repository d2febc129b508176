// Mounts: the mount list, the mount busy lock, file-system ids, the root mount record,
// write-back of a mount's mapped pages, moving processes onto a new mount's root, and the
// default export with the public file handle. Process context only.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"

namespace rk {

mountlist_t mountlist;
mount* rootvfs;
vnode* rootvnode;
nfs_public nfs_pub;

int vfs_busy(mount* mp, int flags, int* interlkp, proc* p) {
    if (mp->mnt_kern_flag & MNTK_UNMOUNT) {
        if ((flags & LK_NOWAIT_BUSY) == 0) {
            mp->mnt_kern_flag |= MNTK_MWAIT;
            (void)tsleep(mp, PVFS, "vfs_busy", 0);
        }
        return ENOENT;
    }
    uint32_t lkflags = LK_SHARED | LK_NOPAUSE | (interlkp != nullptr ? LK_INTERLOCK : 0);
    if (lockmgr(&mp->mnt_lock, lkflags, interlkp, p) != 0) panic("vfs_busy: unexpected lock failure");
    return 0;
}

void vfs_unbusy(mount* mp, proc* p) { (void)lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, p); }

int vfs_rootmountalloc(const char* fstypename, const char* devname, mount** mpp) {
    vfsconf* vfc = fstypename != nullptr ? vfs_byname(fstypename) : nullptr;
    if (vfc == nullptr || devname == nullptr) return ENODEV;
    auto* mp = static_cast<mount*>(malloc(sizeof(mount), M_MOUNT, M_WAITOK | M_ZERO));
    *mp = mount{};
    lockinit(&mp->mnt_lock, PVFS, "vfslock", 0, LK_NOPAUSE);
    (void)vfs_busy(mp, LK_NOWAIT_BUSY, nullptr, curproc);
    mp->mnt_vnodelist.init();
    mp->mnt_vfc = vfc;
    mp->mnt_op = vfc->vfc_vfsops;
    mp->mnt_flag = MNT_RDONLY | (static_cast<uint32_t>(vfc->vfc_flags) & MNT_VISFLAGMASK);
    vfc->vfc_refcount++;
    mp->mnt_iosize_max = 65536;
    mp->mnt_stat.f_type = vfc->vfc_typenum;
    strlcpy(mp->mnt_stat.f_fstypename, vfc->vfc_name, MFSNAMELEN);
    mp->mnt_stat.f_mntonname[0] = '/';
    size_t done;
    (void)copystr(devname, mp->mnt_stat.f_mntfromname, MNAMELEN - 1, &done);
    *mpp = mp;
    return 0;
}

mount* vfs_getvfs(const fsid_t* fsid) {
    for (mount* mp : mountlist)
        if (mp->mnt_stat.f_fsid.val[0] == fsid->val[0] && mp->mnt_stat.f_fsid.val[1] == fsid->val[1]) return mp;
    return nullptr;
}

void vfs_getnewfsid(mount* mp) {
    static uint16_t counter;
    int type = mp->mnt_vfc->vfc_typenum;
    fsid_t fsid;
    fsid.val[1] = type;
    do {
        int minor = (counter & 0xff) | ((counter & 0xff00) << 8) | (type << 24);
        fsid.val[0] = static_cast<int32_t>(makeudev(255, minor));
        counter++;
    } while (vfs_getvfs(&fsid) != nullptr);
    mp->mnt_stat.f_fsid = fsid;
}

mount* (*vfs_disk_overlap)(specinfo* dev);

mount* vfs_mounted_over(specinfo* dev) {
    if (dev == nullptr || dev == NODEV) return nullptr;
    mount* mp = dev->si_un.disk.si_mountpoint;
    if (mp != nullptr && (mp->mnt_flag & MNT_RDONLY) == 0) return mp;
    mount* other = vfs_disk_overlap != nullptr ? vfs_disk_overlap(dev) : nullptr;
    return other != nullptr && (mp == nullptr || (other->mnt_flag & MNT_RDONLY) == 0) ? other : mp;
}

int vfs_mountedon(vnode* vp) { return vfs_mounted_over(vp->v_rdev) != nullptr ? EBUSY : 0; }

void vfs_msync(mount* mp, int flags) {
    proc* p = curproc;
    for (int pass = 0; pass < 5; pass++) {
        bool cleaned = false;
    restart:
        for (vnode* vp = mp->mnt_vnodelist.first(); vp != nullptr;) {
            if (vp->v_mount != mp) goto restart;
            vnode* next = decltype(mp->mnt_vnodelist)::next(vp);
            vm_object* obj = vp->v_object;
            bool dirty = obj != nullptr && (obj->flags & OBJ_MIGHTBEDIRTY);
            if ((vp->v_flag & VXLOCK) || (flags != MNT_WAIT && (!dirty || VOP_ISLOCKED(vp, nullptr)))) {
                vp = next;
                continue;
            }
            if (dirty && vget(vp, LK_EXCLUSIVE | LK_INTERLOCK | LK_RETRY | LK_NOOBJ, p) == 0) {
                if (vp->v_object != nullptr) {
                    vm_object_page_clean(vp->v_object, 0, 0, flags == MNT_WAIT ? 1 : 0);
                    cleaned = true;
                }
                vput(vp);
            }
            vp = next;
        }
        if (!cleaned) break;
    }
}

int checkdirs(vnode* olddp) {
    if (olddp->v_usecount == 1) return 0;
    vnode* newdp;
    // A new mount whose root cannot be read leaves everybody where they were.
    if (int error = VFS_ROOT(olddp->v_mountedhere, &newdp); error != 0) return error;
    for (proc* p : allproc) {
        filedesc* fdp = p->p_fd;
        if (fdp == nullptr) continue;
        if (fdp->fd_cdir == olddp) {
            vrele(olddp);
            vref(newdp);
            fdp->fd_cdir = newdp;
        }
        if (fdp->fd_rdir == olddp) {
            vrele(olddp);
            vref(newdp);
            fdp->fd_rdir = newdp;
        }
    }
    if (rootvnode == olddp) {
        vrele(rootvnode);
        vref(newdp);
        rootvnode = newdp;
    }
    vput(newdp);
    return 0;
}

int vfs_setpublicfs(mount* mp, netexport*, export_args* argp) {
    if (mp == nullptr) {
        if (nfs_pub.np_valid) {
            nfs_pub.np_valid = 0;
            if (nfs_pub.np_index != nullptr) free(nfs_pub.np_index, M_TEMP);
            nfs_pub.np_index = nullptr;
        }
        return 0;
    }
    if (nfs_pub.np_valid && nfs_pub.np_mount != mp) return EBUSY;
    nfs_pub.np_handle = fhandle_t{};
    nfs_pub.np_handle.fh_fsid = mp->mnt_stat.f_fsid;
    vnode* rvp;
    if (int error = VFS_ROOT(mp, &rvp); error != 0) return error;
    int error = VFS_VPTOFH(rvp, &nfs_pub.np_handle.fh_fid);
    vput(rvp);
    if (error != 0) return error;
    if (nfs_pub.np_index != nullptr) free(nfs_pub.np_index, M_TEMP);
    nfs_pub.np_index = nullptr;
    if (argp->ex_indexfile != nullptr) {
        constexpr size_t INDEX_ROOM = 256;
        auto* index = static_cast<char*>(malloc(INDEX_ROOM, M_TEMP, M_WAITOK));
        size_t done;
        error = copyinstr(argp->ex_indexfile, index, INDEX_ROOM - 1, &done);
        if (error == 0 && strchr(index, '/') != nullptr) error = EINVAL;
        if (error != 0) {
            free(index, M_TEMP);
            return error;
        }
        nfs_pub.np_index = index;
    }
    nfs_pub.np_mount = mp;
    nfs_pub.np_valid = 1;
    return 0;
}

namespace {

// Only the default export is kept; a request naming addresses would be reported as done and
// enforced nowhere, so it is refused.
int hang_addrlist(mount* mp, netexport* nep, const export_args* argp) {
    if (argp->ex_addrlen != 0 || argp->ex_addr != nullptr) return EOPNOTSUPP;
    nep->ne_defexported.netc_exflags = argp->ex_flags;
    nep->ne_defexported.netc_anon = argp->ex_anon;
    nep->ne_defexported.netc_anon.cr_ref = 1;
    mp->mnt_flag |= MNT_DEFEXPORTED;
    return 0;
}

}  // namespace

int vfs_export(mount* mp, netexport* nep, export_args* argp) {
    if (static_cast<uint32_t>(argp->ex_flags) & MNT_DELEXPORT) {
        if (mp->mnt_flag & MNT_EXPUBLIC) {
            (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
            mp->mnt_flag &= ~MNT_EXPUBLIC;
        }
        mp->mnt_flag &= ~(MNT_EXPORTED | MNT_DEFEXPORTED);
    }
    if (static_cast<uint32_t>(argp->ex_flags) & MNT_EXPORTED) {
        if (argp->ex_addrlen != 0 || argp->ex_addr != nullptr) return EOPNOTSUPP;
        if (static_cast<uint32_t>(argp->ex_flags) & MNT_EXPUBLIC) {
            if (int error = vfs_setpublicfs(mp, nep, argp); error != 0) return error;
            mp->mnt_flag |= MNT_EXPUBLIC;
        }
        if (int error = hang_addrlist(mp, nep, argp); error != 0) return error;
        mp->mnt_flag |= MNT_EXPORTED;
    }
    return 0;
}

netcred* vfs_export_lookup(mount* mp, netexport* nep, sockaddr*) {
    if ((mp->mnt_flag & (MNT_EXPORTED | MNT_DEFEXPORTED)) == (MNT_EXPORTED | MNT_DEFEXPORTED))
        return &nep->ne_defexported;
    return nullptr;
}

}  // namespace rk
