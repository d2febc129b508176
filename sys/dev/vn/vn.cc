// Vnode-disk units: found or made per device, attached to a regular file by ioctl (the
// superuser's), served flat in sectors of 512 bytes through the file's vnode; a compressed
// image read-only through the chunk reader. A unit attached to no file is anonymous memory:
// pages of a swap-backed object, in sectors of a page.
#include "dev/disk/diskslice.h"
#include "dev/vn/vn.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/start/kern_mountroot.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"

namespace rk {

uint32_t vn_options;

namespace {

constexpr int32_t VN_SECTOR = 512;
constexpr int32_t VN_PAGE = 4096;
constexpr int VN_IOSIZE_MAX = 64 * 1024;
vn_softc* vn_list;

int vn_rw(specinfo* dev, uio* uio, int flags) { return physio(dev, uio, flags); }

cdevsw vn_cdevsw = {
    vnopen, vnclose, vn_rw, vn_rw, vnioctl, seltrue, nommap, vnstrategy, "vn", VN_MAJOR,
    nodump, vnsize, D_DISK | D_CANFREE, VN_BMAJOR,
};

uint32_t options_of(const vn_softc* vn) { return vn_options | vn->options; }

void finish(buf* bp, int error) {
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
    }
    biodone(bp);
}

void fail_request(buf* bp) {
    bp->b_flags |= B_INVAL;
    finish(bp, EINVAL);
}

// Flat bounds: whole sectors only; a request at the end completes with nothing done, one
// running past it is cut. False when the request is already completed.
bool bound_request(vn_softc* vn, buf* bp) {
    int32_t per = vn->secsize / VN_SECTOR;
    if (bp->b_bcount % vn->secsize != 0 || bp->b_blkno % per != 0) {
        fail_request(bp);
        return false;
    }
    int64_t sector = bp->b_blkno / per;
    int64_t count = (bp->b_bcount + vn->secsize - 1) / vn->secsize;
    if (sector < 0 || sector > vn->size) {
        fail_request(bp);
        return false;
    }
    if (sector == vn->size) {
        finish(bp, 0);
        return false;
    }
    if (sector + count > vn->size) bp->b_bcount = bp->b_resid = static_cast<long>((vn->size - sector) * vn->secsize);
    bp->b_pblkno = sector;
    return true;
}

void file_io(vn_softc* vn, buf* bp) {
    proc* p = curproc;
    bool locked = VOP_ISLOCKED(vn->vp, p) != 0;
    if (!locked) (void)vn_lock(vn->vp, LK_EXCLUSIVE | LK_RETRY, p);
    int resid = 0;
    int error = vn_rdwr((bp->b_flags & B_READ) ? UIO_READ : UIO_WRITE, vn->vp, bp->b_data, static_cast<int>(bp->b_bcount),
                        bp->b_pblkno * vn->secsize, UIO_SYSSPACE, IO_NODELOCKED, vn->cr, &resid, p);
    if (!locked) (void)VOP_UNLOCK(vn->vp, 0, p);
    bp->b_resid = resid;
    finish(bp, error);
}

// The unit's own credential, and a first read with it: an unusable file fails the attach.
int vnsetcred(vn_softc* vn, cred* cr, proc* p) {
    if (vn->cr != nullptr) crfree(vn->cr);
    vn->cr = crdup(cr);
    auto* tmp = static_cast<char*>(malloc(VN_SECTOR, M_TEMP, M_WAITOK));
    (void)vn_lock(vn->vp, LK_EXCLUSIVE | LK_RETRY, p);
    int resid = 0;
    int error = vn_rdwr(UIO_READ, vn->vp, tmp, VN_SECTOR, 0, UIO_SYSSPACE, IO_NODELOCKED, vn->cr, &resid, p);
    (void)VOP_UNLOCK(vn->vp, 0, p);
    free(tmp, M_TEMP);
    return error;
}

int attach_file(vn_softc* vn, const vn_ioctl_attach* vio, proc* p) {
    size_t done = 0;
    if (int error = copyinstr(reinterpret_cast<const void*>(vio->file), vn->file, VN_NAMELEN, &done); error != 0) {
        vn->file[0] = '\0';
        return error;
    }
    bool readonly = false;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, vn->file, p);
    int error = vn_open(&nd, FREAD | FWRITE, 0);
    if (error == EACCES || error == EPERM || error == EROFS) {
        readonly = true;
        NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, vn->file, p);
        error = vn_open(&nd, FREAD, 0);
    }
    if (error != 0) return error;
    vnode* vp = nd.ni_vp;
    vattr va{};
    if (vp->v_type != VREG || (error = VOP_GETATTR(vp, &va, p->p_cred->pc_ucred, p)) != 0) {
        (void)VOP_UNLOCK(vp, 0, p);
        (void)vn_close(vp, readonly ? FREAD : FREAD | FWRITE, p->p_cred->pc_ucred, p);
        return error != 0 ? error : EINVAL;
    }
    (void)VOP_UNLOCK(vp, 0, p);
    return vn_attach_vnode(vn, vp, readonly, vio->size, p);
}

// A unit of `pages` pages of anonymous memory (the pager's, so swap backs it when memory is short).
int attach_swap(vn_softc* vn, const vn_ioctl_attach* vio, proc* p) {
    if (vio->size <= 0) return EDOM;
    vn->file[0] = '\0';
    vn->secsize = VN_PAGE;
    vn->size = vio->size;
    vn->object = vm_pager_allocate(OBJT_SWAP, nullptr, static_cast<vm_ooffset_t>(vio->size) * VN_PAGE,
                                   VM_PROT_DEFAULT, 0);
    if (vn->object == nullptr) {
        vnclear(vn, p);
        return ENOMEM;
    }
    if ((options_of(vn) & VN_RESERVE) &&
        swap_pager_reserve(vn->object, 0, static_cast<vm_size_t>(vio->size)) < 0) {
        vnclear(vn, p);
        return EDOM;
    }
    vn->flags |= VNF_INITED;
    vn->cr = crdup(p->p_cred->pc_ucred);
    if (options_of(vn) & VN_FOLLOW)
        printf("vnioctl: SET vp %p size %x\n", static_cast<void*>(vn->vp), static_cast<unsigned>(vn->size));
    return 0;
}

}  // namespace

vn_softc* vnfindvn(specinfo* dev) {
    if (dev->si_drv1 != nullptr) return static_cast<vn_softc*>(dev->si_drv1);
    int unit = dkunit(dev);
    for (vn_softc* vn = vn_list; vn != nullptr; vn = vn->next) {
        if (vn->unit != unit) continue;
        dev->si_drv1 = vn;
        return vn;
    }
    auto* vn = static_cast<vn_softc*>(malloc(sizeof(vn_softc), M_DEVBUF, M_WAITOK | M_ZERO));
    vn->unit = unit;
    vn->dev = dev;
    dev->si_drv1 = vn;
    dev->si_iosize_max = VN_IOSIZE_MAX;
    vn->next = vn_list;
    vn_list = vn;
    return vn;
}

int vn_attach_vnode(vn_softc* vn, vnode* vp, bool readonly, int32_t pages, proc* p) {
    vattr va{};
    if (int error = VOP_GETATTR(vp, &va, p->p_cred->pc_ucred, p); error != 0) {
        (void)vn_close(vp, readonly ? FREAD : FREAD | FWRITE, p->p_cred->pc_ucred, p);
        return error;
    }
    vn->vp = vp;
    vn->secsize = VN_SECTOR;
    int64_t bytes = pages > 0 ? int64_t{pages} * VN_PAGE : static_cast<int64_t>(va.va_size);
    vn->size = static_cast<int32_t>((bytes + VN_SECTOR - 1) / VN_SECTOR);
    vn->flags |= VNF_INITED | (readonly ? VNF_READONLY : 0);
    if (int error = vnsetcred(vn, p->p_cred->pc_ucred, p); error != 0) {
        vnclear(vn, p);
        return error;
    }
    if (options_of(vn) & VN_FOLLOW) printf("vnioctl: SET vp %p size %x blks\n", static_cast<void*>(vp), vn->size);
    if (options_of(vn) & VN_COMPRESSED) {
        if (int error = vninit_compression(vn); error != 0) {
            vnclear(vn, p);
            return error;
        }
    }
    return 0;
}

void vnclear(vn_softc* vn, proc* p) {
    if (options_of(vn) & VN_FOLLOW) printf("vnclear(%p): vp=%p\n", static_cast<void*>(vn), static_cast<void*>(vn->vp));
    vn->flags &= ~VNF_INITED;
    if (vn->vp != nullptr) {
        (void)vn_close(vn->vp, (vn->flags & VNF_READONLY) ? FREAD : FREAD | FWRITE, vn->cr != nullptr ? vn->cr : p->p_cred->pc_ucred, p);
        vn->vp = nullptr;
    }
    if (vn->object != nullptr) {
        vm_object_deallocate(vn->object);
        vn->object = nullptr;
    }
    vn->flags &= ~VNF_READONLY;
    if (vn->cr != nullptr) {
        crfree(vn->cr);
        vn->cr = nullptr;
    }
    vn->size = 0;
    vn_free_compression(vn);
}

int vnopen(specinfo* dev, int flags, int mode, proc* p) {
    vn_softc* vn = vnfindvn(dev);
    int32_t secsize = vn->secsize != 0 ? vn->secsize : VN_SECTOR;
    dev->si_un.disk.si_bsize_phys = secsize;
    dev->si_un.disk.si_bsize_best = secsize > 8192 ? secsize : 8192;
    if (options_of(vn) & VN_FOLLOW)
        printf("vnopen(%s, 0x%x, 0x%x, %p)\n", devtoname(dev), flags, mode, static_cast<void*>(p));
    if ((flags & FWRITE) && (vn->flags & VNF_READONLY)) return EACCES;
    return 0;
}

int vnclose(specinfo*, int, int, proc*) { return 0; }

int vnsize(specinfo* dev) {
    vn_softc* vn = vnfindvn(dev);
    return (vn->flags & VNF_INITED) ? vn->size : -1;
}

void vnstrategy(buf* bp) {
    vn_softc* vn = vnfindvn(bp->b_dev);
    if (options_of(vn) & VN_DEBUG) printf("vnstrategy(%p): unit %d\n", static_cast<void*>(bp), vn->unit);
    bp->b_resid = bp->b_bcount;
    if (!(vn->flags & VNF_INITED)) {
        finish(bp, ENXIO);
        return;
    }
    if (!bound_request(vn, bp)) return;
    if (vn->object != nullptr) {
        if ((bp->b_flags & B_FREEBUF) && (options_of(vn) & VN_RESERVE)) {
            finish(bp, 0);
            return;
        }
        // The pager counts in pages, as the unit's sectors are.
        bp->b_blkno = bp->b_pblkno;
        vm_pager_strategy(vn->object, bp);
    } else if (vn->vp == nullptr) {
        finish(bp, EINVAL);
    } else if (bp->b_flags & B_FREEBUF) finish(bp, 0);
    else if (vn->comp != nullptr) vn_read_compressed_block(vn, bp);
    else file_io(vn, bp);
}

int vnioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p) {
    vn_softc* vn = vnfindvn(dev);
    if (options_of(vn) & VN_FOLLOW)
        printf("vnioctl(%s, 0x%lx, %p, 0x%x, %p): unit %d\n", devtoname(dev), cmd, static_cast<void*>(data), flags,
               static_cast<void*>(p), vn->unit);
    auto* word = reinterpret_cast<uint32_t*>(data);
    switch (cmd) {
    case VNIOCATTACH: case VNIOCDETACH: case VNIOCGSET: case VNIOCGCLEAR: case VNIOCUSET: case VNIOCUCLEAR:
    case VNIOCGINFO: case VNIOCSETHDROFF:
        if (int error = suser(p); error != 0) return error;
        break;
    default:
        return ENOTTY;
    }
    switch (cmd) {
    case VNIOCATTACH: {
        if (vn->flags & VNF_INITED) return EBUSY;
        auto* vio = reinterpret_cast<vn_ioctl_attach*>(data);
        return vio->file == 0 ? attach_swap(vn, vio, p) : attach_file(vn, vio, p);
    }
    case VNIOCDETACH:
        if (!(vn->flags & VNF_INITED)) return ENXIO;
        vnclear(vn, p);
        if (options_of(vn) & VN_FOLLOW) printf("vnioctl: CLRed\n");
        return 0;
    case VNIOCGSET: *word = vn_options |= *word; return 0;
    case VNIOCGCLEAR: *word = vn_options &= ~*word; return 0;
    case VNIOCUSET: *word = vn->options |= *word; return 0;
    case VNIOCUCLEAR: *word = vn->options &= ~*word; return 0;
    case VNIOCGINFO: {
        if (!(vn->flags & VNF_INITED)) return ENXIO;
        auto* info = reinterpret_cast<vn_user*>(data);
        memcpy(info->file, vn->file, VN_NAMELEN);
        info->size = vn->size;
        info->flags = static_cast<int32_t>(vn->flags);
        return 0;
    }
    default:  // VNIOCSETHDROFF
        memcpy(&vn->hdr_offset, data, sizeof vn->hdr_offset);
        return 0;
    }
}

namespace {

// "vn1", "vn0c", "vn0s1a" and the same behind an "r": the node is made at the first lookup of
// its name; the unit comes into being when the node is opened.
specinfo* vn_make_dev(const char* name) {
    const char* rest = strncmp(name, "rvn", 3) == 0 ? name + 1 : name;
    if (strncmp(rest, "vn", 2) != 0) return nullptr;
    // One name per device: "vn01", "vn001"... would each add a node, without bound.
    if (rest[2] == '0' && rest[3] >= '0' && rest[3] <= '9') return nullptr;
    int minor = getdiskminordev(rest + 2);
    if (minor < 0) return nullptr;
    return make_dev(&vn_cdevsw, minor, UID_ROOT, GID_OPERATOR, 0640, "%s", name);
}

// The driver and its first unit; further units are made when their devices are referenced.
void vn_drvinit(void*) {
    if (cdevsw_add(&vn_cdevsw) != 0) return;
    (void)make_dev(&vn_cdevsw, dkmakeminor(0, 0, 0), UID_ROOT, GID_OPERATOR, 0640, "vn0");
    dev_maker_add("vn", vn_make_dev);
    dev_maker_add("rvn", vn_make_dev);
}
SYSINIT(vndev, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + VN_MAJOR, vn_drvinit, nullptr);

}  // namespace

}  // namespace rk
