// ISO 9660 vnode operations: read, directory listing, symbolic links, attributes and access,
// block mapping and I/O, and the operation vectors. Nothing is ever written.
#include "fs/cd9660/iso.h"
#include "fs/fifofs/fifo.h"
#include "fs/specfs/specfs.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/lockf/lockf.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs/syscalls/dirent.h"
#include "vm/object/vnode_pager.h"

namespace rk {

vop_t** cd9660_vnodeop_p;
vop_t** cd9660_specop_p;
vop_t** cd9660_fifoop_p;

namespace {

constexpr int PC_LINK_MAX = 1, PC_NAME_MAX = 4, PC_PATH_MAX = 5, PC_PIPE_BUF = 6, PC_CHOWN_RESTRICTED = 7,
              PC_NO_TRUNC = 8;
constexpr u_long FIOGETLBA = 0x40046679;

int cd9660_setattr(void* v) {
    auto* ap = static_cast<vop_setattr_args*>(v);
    vnode* vp = ap->a_vp;
    vattr* vap = ap->a_vap;
    if (vap->va_flags != static_cast<uint32_t>(VNOVAL) || vap->va_uid != static_cast<uid_t>(VNOVAL) ||
        vap->va_gid != static_cast<gid_t>(VNOVAL) || vap->va_atime.tv_sec != VNOVAL ||
        vap->va_mtime.tv_sec != VNOVAL || vap->va_mode != static_cast<uint32_t>(VNOVAL))
        return EROFS;
    if (vap->va_size != static_cast<uint64_t>(VNOVAL)) {
        switch (vp->v_type) {
        case VDIR: return EISDIR;
        case VLNK:
        case VREG: return EROFS;
        default: return 0;
        }
    }
    return 0;
}

int cd9660_access(void* v) {
    auto* ap = static_cast<vop_access_args*>(v);
    vnode* vp = ap->a_vp;
    iso_node* ip = VTOI_ISO(vp);
    int mode = ap->a_mode;
    if ((mode & VWRITE) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG)) return EROFS;
    cred* cr = ap->a_cred;
    if (cr == nullptr || cr == FSCRED || cr->cr_uid == 0) return 0;
    int shift;
    if (static_cast<uid_t>(cr->cr_uid) == ip->inode.iso_uid) shift = 0;
    else if (groupmember(static_cast<int32_t>(ip->inode.iso_gid), cr)) shift = 3;
    else shift = 6;
    int granted = (ip->inode.iso_mode << shift) & (VREAD | VWRITE | VEXEC);
    return (mode & ~granted & (VREAD | VWRITE | VEXEC)) == 0 ? 0 : EACCES;
}

int cd9660_readlink(void* v);

int cd9660_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    vnode* vp = ap->a_vp;
    vattr* vap = ap->a_vap;
    iso_node* ip = VTOI_ISO(vp);
    vattr_null(vap);
    vap->va_fsid = static_cast<uint32_t>(vp->v_mount->mnt_stat.f_fsid.val[0]);
    vap->va_fileid = static_cast<int32_t>(ip->i_number);
    vap->va_mode = ip->inode.iso_mode & ~0170000u;
    vap->va_nlink = ip->inode.iso_links;
    vap->va_uid = ip->inode.iso_uid;
    vap->va_gid = ip->inode.iso_gid;
    vap->va_atime = ip->inode.iso_atime;
    vap->va_mtime = ip->inode.iso_mtime;
    vap->va_ctime = ip->inode.iso_ctime;
    vap->va_rdev = ip->inode.iso_rdev;
    vap->va_size = ip->i_size;
    if (ip->i_size == 0 && vp->v_type == VLNK) {
        // The length of a Rock Ridge link is its target's.
        char* cp = static_cast<char*>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
        iovec aiov{cp, MAXPATHLEN};
        uio auio{};
        auio.uio_iov = &aiov;
        auio.uio_iovcnt = 1;
        auio.uio_offset = 0;
        auio.uio_rw = UIO_READ;
        auio.uio_segflg = UIO_SYSSPACE;
        auio.uio_resid = MAXPATHLEN;
        vop_readlink_args rl{&vop_readlink_desc, vp, &auio, ap->a_cred};
        (void)cd9660_readlink(&rl);
        vap->va_size = static_cast<uint64_t>(MAXPATHLEN - auio.uio_resid);
        free(cp, M_TEMP);
    }
    vap->va_flags = 0;
    vap->va_gen = 1;
    vap->va_blocksize = ip->i_mnt->logical_block_size;
    vap->va_bytes = ip->i_size;
    vap->va_type = vp->v_type;
    vap->va_filerev = 0;
    return 0;
}

int cd9660_ioctl(void* v) {
    auto* ap = static_cast<vop_ioctl_args*>(v);
    if (ap->a_command != FIOGETLBA) return ENOTTY;
    *reinterpret_cast<int*>(ap->a_data) = static_cast<int>(VTOI_ISO(ap->a_vp)->iso_start);
    return 0;
}

namespace {
constexpr int kSeqShift = 16;  // the caller's sequential count sits above the I/O flags
}  // namespace

int cd9660_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    vnode* vp = ap->a_vp;
    uio* uio = ap->a_uio;
    iso_node* ip = VTOI_ISO(vp);
    iso_mount* imp = ip->i_mnt;
    if (uio->uio_resid == 0) return 0;
    if (uio->uio_offset < 0) return EINVAL;
    ip->i_flag |= IN_ACCESS_ISO;
    int error = 0;
    long n;
    do {
        auto lbn = static_cast<daddr_t>(uio->uio_offset >> imp->im_bshift);
        int on = static_cast<int>(uio->uio_offset & imp->im_bmask);
        n = min(static_cast<long>(imp->logical_block_size - on), static_cast<long>(uio->uio_resid));
        int64_t diff = static_cast<int64_t>(ip->i_size) - uio->uio_offset;
        if (diff <= 0) return 0;
        if (diff < n) n = static_cast<long>(diff);
        buf* bp = nullptr;
        // While the file goes on, the blocks after this one come in the same large transfers
        // (a disc's extent is contiguous): one 2 KB packet per block was the whole drive's pace.
        const bool more = static_cast<int64_t>(lbn + 1) << imp->im_bshift < static_cast<int64_t>(ip->i_size);
        if (more && (vp->v_mount->mnt_flag & MNT_NOCLUSTERR) == 0) {
            error = cluster_read(vp, ip->i_size, lbn, imp->logical_block_size, nullptr, uio->uio_resid,
                                 ap->a_ioflag >> kSeqShift, &bp);
        } else if (more && (ap->a_ioflag >> kSeqShift) > 1) {
            // Without clustering a sequential reader still gets the next block read ahead.
            daddr_t ra = lbn + 1;
            int rasize = imp->logical_block_size;
            error = breadn(vp, lbn, imp->logical_block_size, &ra, &rasize, 1, nullptr, &bp);
        } else {
            error = bread(vp, lbn, imp->logical_block_size, nullptr, &bp);
        }
        if (error != 0) {
            brelse(bp);
            return error;
        }
        long valid = bp->b_bcount - bp->b_resid - on;
        if (valid < n) n = valid;
        if (n > 0) error = uiomove(bp->b_data + on, static_cast<int>(n), uio);
        brelse(bp);
    } while (error == 0 && uio->uio_resid > 0 && n > 0);
    return error;
}

// The listing's state: the entry being built and, on default volumes, the held-back plain and
// associated entries, so that only the last version of a name is listed.
struct isoreaddir {
    dirent saveent;
    dirent assocent;
    dirent current;
    off_t saveoff;
    off_t assocoff;
    off_t curroff;
    uio* uio;
    off_t uio_off;
    int eofflag;
    u_long* cookies;
    int ncookies;
};

int iso_uiodir(isoreaddir* idp, dirent* dp, off_t off) {
    dp->d_name[dp->d_namlen] = 0;
    dp->d_reclen = dirent_reclen(dp->d_namlen);
    if (idp->uio->uio_resid < dp->d_reclen) {
        idp->eofflag = 0;
        return -1;
    }
    if (idp->cookies != nullptr) {
        if (idp->ncookies <= 0) {
            idp->eofflag = 0;
            return -1;
        }
        *idp->cookies++ = static_cast<u_long>(off);
        --idp->ncookies;
    }
    if (int error = uiomove(dp, dp->d_reclen, idp->uio); error != 0) return error;
    idp->uio_off = off;
    return 0;
}

int iso_shipdir(isoreaddir* idp) {
    dirent* dp = &idp->current;
    int cl = dp->d_namlen;
    const char* cname = dp->d_name;
    bool assoc = cl > 1 && *cname == '=';
    if (assoc) {
        cl--;
        cname++;
    }
    dirent* dp2 = &idp->saveent;
    const char* sname = dp2->d_name;
    int sl = dp2->d_namlen;
    if (sl == 0) {
        dp2 = &idp->assocent;
        sl = dp2->d_namlen - 1;
        sname = dp2->d_name + 1;
    }
    if (sl != cl || memcmp(sname, cname, static_cast<size_t>(sl)) != 0) {
        if (idp->assocent.d_namlen != 0) {
            if (int error = iso_uiodir(idp, &idp->assocent, idp->assocoff); error != 0) return error;
            idp->assocent.d_namlen = 0;
        }
        if (idp->saveent.d_namlen != 0) {
            if (int error = iso_uiodir(idp, &idp->saveent, idp->saveoff); error != 0) return error;
            idp->saveent.d_namlen = 0;
        }
    }
    dp->d_reclen = dirent_reclen(dp->d_namlen);
    if (assoc) {
        idp->assocoff = idp->curroff;
        memcpy(&idp->assocent, dp, dp->d_reclen);
    } else {
        idp->saveoff = idp->curroff;
        memcpy(&idp->saveent, dp, dp->d_reclen);
    }
    return 0;
}

int cd9660_readdir(void* v) {
    auto* ap = static_cast<vop_readdir_args*>(v);
    uio* uio = ap->a_uio;
    vnode* vdp = ap->a_vp;
    iso_node* dp = VTOI_ISO(vdp);
    iso_mount* imp = dp->i_mnt;
    if (uio->uio_offset < 0) return EINVAL;
    auto* idp = static_cast<isoreaddir*>(malloc(sizeof(isoreaddir), M_TEMP, M_WAITOK | M_ZERO));
    idp->current.d_type = DT_UNKNOWN;
    u_long* cookies = nullptr;
    int ncookies = 0;
    if (ap->a_ncookies != nullptr) {
        ncookies = uio->uio_resid / 16;
        if (ncookies > 0) cookies = static_cast<u_long*>(malloc(static_cast<unsigned long>(ncookies) * sizeof(u_long), M_TEMP, M_WAITOK));
        idp->cookies = cookies;
        idp->ncookies = ncookies;
    }
    idp->eofflag = 1;
    idp->curroff = uio->uio_offset;
    idp->uio = uio;
    idp->uio_off = uio->uio_offset;
    int bsize = imp->logical_block_size;
    auto bmask = static_cast<uint32_t>(imp->im_bmask);
    buf* bp = nullptr;
    int error = 0;
    if (idp->curroff < dp->i_size) {
        if ((error = cd9660_blkatoff(vdp, idp->curroff, nullptr, &bp)) != 0) {
            free(idp, M_TEMP);
            if (cookies != nullptr) free(cookies, M_TEMP);
            return error;
        }
    }
    uint32_t endsearch = dp->i_size;
    while (bp != nullptr && idp->curroff < endsearch) {
        auto curr = static_cast<uint32_t>(idp->curroff);
        if ((curr & bmask) == 0) {
            brelse(bp);
            bp = nullptr;
            if ((error = cd9660_blkatoff(vdp, curr, nullptr, &bp)) != 0) break;
        }
        int boff = static_cast<int>(curr & bmask);
        const auto* block = reinterpret_cast<const uint8_t*>(bp->b_data);
        if (block[boff] == 0) {
            idp->curroff = (curr & ~bmask) + static_cast<uint32_t>(bsize);
            continue;
        }
        if (!iso_record_fits(block, boff, bsize)) {
            error = EINVAL;
            break;
        }
        const auto* ep = reinterpret_cast<const iso_directory_record*>(block + boff);
        idp->current.d_fileno = (ep->flags & ISO_FLAG_DIR)
                                    ? isodirino(ep, imp)
                                    : static_cast<uint32_t>(bp->b_blkno) * 512 + static_cast<uint32_t>(boff);
        idp->curroff += ep->length;
        switch (imp->iso_ftype) {
        case VOLTYPE_ROCKRIDGE: {
            uint16_t namlen = 0;
            (void)cd9660_rrip_getname(ep, idp->current.d_name, &namlen, &idp->current.d_fileno, imp);
            idp->current.d_namlen = static_cast<uint8_t>(namlen);
            if (namlen != 0) error = iso_uiodir(idp, &idp->current, idp->curroff);
            break;
        }
        default: {
            uint16_t namlen;
            if (ep->name_len == 1 && (ep->name[0] == 0 || ep->name[0] == 1)) {
                strlcpy(idp->current.d_name, ep->name[0] == 0 ? "." : "..", 3);
                namlen = ep->name[0] == 0 ? 1 : 2;
                idp->current.d_namlen = static_cast<uint8_t>(namlen);
                error = iso_uiodir(idp, &idp->current, idp->curroff);
                break;
            }
            // "=" and a 255-byte name would pass the entry's name field by one.
            uint8_t name[ISO_NAMEBUF];
            isofntrans(ep->name, ep->name_len, name, &namlen, imp->iso_ftype == VOLTYPE_9660,
                       (ep->flags & ISO_FLAG_ASSOC) != 0, imp->joliet_level);
            namlen = min(namlen, static_cast<uint16_t>(255));
            memcpy(idp->current.d_name, name, namlen);
            idp->current.d_namlen = static_cast<uint8_t>(namlen);
            if (imp->iso_ftype == VOLTYPE_DEFAULT) error = iso_shipdir(idp);
            else error = iso_uiodir(idp, &idp->current, idp->curroff);
            break;
        }
        }
        if (error != 0) break;
    }
    if (error == 0 && imp->iso_ftype == VOLTYPE_DEFAULT) {
        idp->current.d_namlen = 0;
        error = iso_shipdir(idp);
    }
    if (error < 0) error = 0;
    if (ap->a_ncookies != nullptr) {
        if (error != 0) {
            if (cookies != nullptr) free(cookies, M_TEMP);
        } else {
            *ap->a_ncookies = ncookies - idp->ncookies;
            *ap->a_cookies = cookies;
        }
    }
    if (bp != nullptr) brelse(bp);
    uio->uio_offset = idp->uio_off;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = idp->eofflag;
    free(idp, M_TEMP);
    return error;
}

int cd9660_readlink(void* v) {
    auto* ap = static_cast<vop_readlink_args*>(v);
    iso_node* ip = VTOI_ISO(ap->a_vp);
    iso_mount* imp = ip->i_mnt;
    uio* uio = ap->a_uio;
    if (imp->iso_ftype != VOLTYPE_ROCKRIDGE) return EINVAL;
    buf* bp = nullptr;
    uint32_t lbn = ip->i_number >> imp->im_bshift;
    if (lbn >= imp->volume_space_size) return EINVAL;
    if (int error = bread(imp->im_devvp, static_cast<daddr_t>(lbn << (imp->im_bshift - 9)), imp->logical_block_size,
                          nullptr, &bp);
        error != 0) {
        brelse(bp);
        return EINVAL;
    }
    int off = static_cast<int>(ip->i_number & static_cast<uint32_t>(imp->im_bmask));
    if (!iso_record_fits(reinterpret_cast<const uint8_t*>(bp->b_data), off, imp->logical_block_size)) {
        brelse(bp);
        return EINVAL;
    }
    const auto* dirp = reinterpret_cast<const iso_directory_record*>(bp->b_data + off);
    // Gathered in a buffer of our own: a caller's shorter buffer is never written past.
    char* symname = static_cast<char*>(malloc(MAXPATHLEN + 1, M_TEMP, M_WAITOK));
    uint16_t symlen = 0;
    int ok = cd9660_rrip_getsymname(dirp, symname, &symlen, imp);
    brelse(bp);
    int error = ok ? uiomove(symname, min(static_cast<int>(symlen), uio->uio_resid), uio) : EINVAL;
    free(symname, M_TEMP);
    return error;
}

// Logical block bn of the file, in 512-byte device blocks; a block outside the volume is EIO.
int iso_map(iso_node* ip, daddr_t bn, daddr_t* bnp, int* runp) {
    iso_mount* imp = ip->i_mnt;
    int64_t lblk = static_cast<int64_t>(ip->iso_start) + bn;
    if (lblk < 0 || lblk >= imp->volume_space_size) return EIO;
    if (bnp != nullptr) *bnp = static_cast<daddr_t>(lblk << (imp->im_bshift - 9));
    if (runp != nullptr) {
        int64_t left = (static_cast<int64_t>(ip->i_size) - (static_cast<int64_t>(bn) + 1) * imp->logical_block_size) >>
                       imp->im_bshift;
        int64_t most = ISO_MAXBSIZE / imp->logical_block_size - 1;
        *runp = left <= 0 ? 0 : static_cast<int>(min(left, most));
    }
    return 0;
}

int cd9660_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    iso_node* ip = VTOI_ISO(ap->a_vp);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ip->i_devvp;
    if (ap->a_runb != nullptr) *ap->a_runb = 0;
    if (ap->a_bnp == nullptr) return 0;
    return iso_map(ip, ap->a_bn, ap->a_bnp, ap->a_runp);
}

int cd9660_strategy(void* v) {
    auto* ap = static_cast<vop_strategy_args*>(v);
    buf* bp = ap->a_bp;
    vnode* vp = ap->a_vp;
    iso_node* ip = VTOI_ISO(vp);
    if (vp->v_type == VBLK || vp->v_type == VCHR) panic("cd9660_strategy: spec");
    if (bp->b_blkno == bp->b_lblkno) {
        daddr_t d;
        if (int error = iso_map(ip, bp->b_lblkno, &d, nullptr); error != 0) {
            bp->b_error = error;
            bp->b_flags |= B_ERROR;
            biodone(bp);
            return error;
        }
        bp->b_blkno = d;
    }
    bp->b_dev = ip->i_devvp->v_rdev;
    VOP_STRATEGY(ip->i_devvp, bp);
    return 0;
}

int cd9660_print(void*) {
    printf("tag VT_ISOFS, isofs vnode\n");
    return 0;
}

int cd9660_pathconf(void* v) {
    auto* ap = static_cast<vop_pathconf_args*>(v);
    switch (ap->a_name) {
    case PC_LINK_MAX: *ap->a_retval = 1; return 0;
    case PC_NAME_MAX:
        *ap->a_retval = VTOI_ISO(ap->a_vp)->i_mnt->iso_ftype == VOLTYPE_ROCKRIDGE ? 255 : 37;
        return 0;
    case PC_PATH_MAX: *ap->a_retval = 1024; return 0;
    case PC_PIPE_BUF: *ap->a_retval = 512; return 0;
    case PC_CHOWN_RESTRICTED:
    case PC_NO_TRUNC: *ap->a_retval = 1; return 0;
    default: return EINVAL;
    }
}

int cd9660_advlock(void* v) {
    auto* ap = static_cast<vop_advlock_args*>(v);
    iso_node* ip = VTOI_ISO(ap->a_vp);
    advlock_args a{ap->a_id, ap->a_op, ap->a_fl, ap->a_flags};
    return lf_advlock(&a, &ip->i_lockf, static_cast<off_t>(ip->i_size));
}

// Pages of a mapped file come through the buffer-less generic pager: blocks are contiguous.
int cd9660_getpages(void* v) {
    auto* ap = static_cast<vop_getpages_args*>(v);
    return vnode_pager_generic_getpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage);
}

int cd9660_putpages(void* v) {
    auto* ap = static_cast<vop_putpages_args*>(v);
    return vnode_pager_generic_putpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_sync, ap->a_rtvals);
}

const vnodeopv_entry_desc cd9660_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, cd9660_access},
    {&vop_advlock_desc, cd9660_advlock},
    {&vop_bmap_desc, cd9660_bmap},
    {&vop_cachedlookup_desc, cd9660_lookup},
    {&vop_getattr_desc, cd9660_getattr},
    {&vop_inactive_desc, cd9660_inactive},
    {&vop_ioctl_desc, cd9660_ioctl},
    {&vop_islocked_desc, vop_stdislocked},
    {&vop_lock_desc, vop_stdlock},
    {&vop_lookup_desc, vfs_cache_lookup},
    {&vop_pathconf_desc, cd9660_pathconf},
    {&vop_print_desc, cd9660_print},
    {&vop_read_desc, cd9660_read},
    {&vop_readdir_desc, cd9660_readdir},
    {&vop_readlink_desc, cd9660_readlink},
    {&vop_reclaim_desc, cd9660_reclaim},
    {&vop_setattr_desc, cd9660_setattr},
    {&vop_strategy_desc, cd9660_strategy},
    {&vop_unlock_desc, vop_stdunlock},
    {&vop_getpages_desc, cd9660_getpages},
    {&vop_putpages_desc, cd9660_putpages},
    {nullptr, nullptr},
};

const vnodeopv_entry_desc cd9660_specop_entries[] = {
    {&vop_default_desc, spec_vnoperate},
    {&vop_access_desc, cd9660_access},
    {&vop_getattr_desc, cd9660_getattr},
    {&vop_inactive_desc, cd9660_inactive},
    {&vop_islocked_desc, vop_stdislocked},
    {&vop_lock_desc, vop_stdlock},
    {&vop_print_desc, cd9660_print},
    {&vop_reclaim_desc, cd9660_reclaim},
    {&vop_setattr_desc, cd9660_setattr},
    {&vop_unlock_desc, vop_stdunlock},
    {nullptr, nullptr},
};

const vnodeopv_entry_desc cd9660_fifoop_entries[] = {
    {&vop_default_desc, fifo_vnoperate},
    {&vop_access_desc, cd9660_access},
    {&vop_getattr_desc, cd9660_getattr},
    {&vop_inactive_desc, cd9660_inactive},
    {&vop_islocked_desc, vop_stdislocked},
    {&vop_lock_desc, vop_stdlock},
    {&vop_print_desc, cd9660_print},
    {&vop_reclaim_desc, cd9660_reclaim},
    {&vop_setattr_desc, cd9660_setattr},
    {&vop_unlock_desc, vop_stdunlock},
    {nullptr, nullptr},
};

}  // namespace

vnodeopv_desc cd9660_vnodeop_opv_desc = {&cd9660_vnodeop_p, cd9660_vnodeop_entries};
vnodeopv_desc cd9660_specop_opv_desc = {&cd9660_specop_p, cd9660_specop_entries};
vnodeopv_desc cd9660_fifoop_opv_desc = {&cd9660_fifoop_p, cd9660_fifoop_entries};

}  // namespace rk
