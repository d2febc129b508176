// Swap devices: the table of up to four disks, the special vnode every swap transfer is
// addressed to (its strategy finds the device and offset of a swap block), and swapon.
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/syscall/sysargs.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/namei.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/swap_pager.h"

namespace rk {

swdevt_entry swdevt[NSWAPDEV];
int nswdev = NSWAPDEV;
vnode* swapdev_vp;

// Bytes of the largest swap unit, in 512-byte blocks over the table.
constexpr uint32_t kSwapUnitLimit = 67108864;

int swap_stripe_locate(daddr_t blk, int npages, int* index, daddr_t* devpage) {
    if (blk < 0 || npages < 0) return EINVAL;
    if (nswdev <= 1) {
        *index = 0;
        *devpage = blk;
        return 0;
    }
    daddr_t off = blk % kDmmax;
    daddr_t stripe = blk / kDmmax;
    if (off + npages > kDmmax) return EINVAL;
    *index = static_cast<int>(stripe % nswdev);
    *devpage = stripe / nswdev * kDmmax + off;
    return 0;
}

int swapdev_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    int npages = static_cast<int>((bp->b_bcount + PAGE_MASK) / PAGE_SIZE);
    int index = 0;
    daddr_t devpage = 0;
    int error = bp->b_blkno > 0x7fffffff ? EINVAL
                                         : swap_stripe_locate(static_cast<daddr_t>(bp->b_blkno), npages, &index, &devpage);
    swdevt_entry* sp = &swdevt[index];
    if (error == 0 && sp->sw_vp == nullptr) error = ENODEV;
    if (error == 0 && devpage + npages > sp->sw_nblks) error = EINVAL;
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return 0;
    }
    bp->b_blkno = static_cast<int64_t>(devpage) * (PAGE_SIZE / DEV_BSIZE);
    {
        SplGuard g(splbio);
        pbreassignbuf(bp, sp->sw_vp);
        bp->b_dev = sp->sw_device;
    }
    VOP_STRATEGY(bp->b_vp, bp);
    return 0;
}

static vop_t** swapdev_vnodeop_p;
static const vnodeopv_entry_desc swapdev_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_strategy_desc, swapdev_strategy},
    {nullptr, nullptr},
};
static vnodeopv_desc swapdev_vnodeop_opv_desc = {&swapdev_vnodeop_p, swapdev_vnodeop_entries};

int swaponvp(proc* p, vnode* vp, specinfo* dev, uint32_t nblks) {
    if (swapdev_vp == nullptr) {
        if (swapdev_vnodeop_p == nullptr) vfs_add_vnodeops(&swapdev_vnodeop_opv_desc);
        if (getnewvnode(VT_NON, nullptr, swapdev_vnodeop_p, &swapdev_vp) != 0) panic("Cannot get vnode for swapdev");
        swapdev_vp->v_type = VNON;
    }
    int index = -1;
    for (int i = 0; i < nswdev; i++) {
        if (swdevt[i].sw_vp == vp) return EBUSY;
        if (index < 0 && swdevt[i].sw_vp == nullptr) index = i;
    }
    if (index < 0) return EINVAL;
    // Paging over a mounted file system would destroy it.
    if (int error = vfs_mountedon(vp); error != 0) return error;
    cred* cr = p != nullptr && p->p_cred != nullptr ? p->p_cred->pc_ucred : nullptr;
    if (int error = VOP_OPEN(vp, FREAD | FWRITE, cr, p); error != 0) return error;
    if (nblks == 0 && dev != nullptr) {
        cdevsw* sw = devsw(dev);
        int size = sw != nullptr && sw->d_psize != nullptr ? sw->d_psize(dev) : 0;
        nblks = size > 0 ? static_cast<uint32_t>(size) : 0;
    }
    uint32_t limit = kSwapUnitLimit / static_cast<uint32_t>(nswdev);
    if (nblks > limit) printf("exceeded maximum of %d blocks per swap unit\n", static_cast<int>(limit));
    if (nblks == 0 || nblks > limit) {
        (void)VOP_CLOSE(vp, FREAD | FWRITE, cr, p);
        return ENXIO;
    }
    swdevt_entry* sp = &swdevt[index];
    sp->sw_vp = vp;
    sp->sw_device = dev;
    sp->sw_dev = dev != nullptr ? dev->si_udev : NOUDEV;
    sp->sw_flags = SW_INUSE;
    auto pages = static_cast<daddr_t>(nblks / (PAGE_SIZE / DEV_BSIZE));
    sp->sw_nblks = pages;
    daddr_t need = nswdev * ((pages + kDmmax - 1) / kDmmax * kDmmax);
    SplGuard g(splvm);
    if (need > nswap) {
        if (swapblist == nullptr)
            swapblist = blist_create(need);
        else
            blist_resize(&swapblist, need, 0);
        nswap = need;
    }
    // A device's first stripe stays unused.
    for (daddr_t dvbase = kDmmax; dvbase < pages; dvbase += kDmmax) {
        daddr_t blk = pages - dvbase < kDmmax ? pages - dvbase : kDmmax;
        blist_free(swapblist, index * kDmmax + dvbase * nswdev, blk);
        vm_swap_size += blk;
    }
    if (vm_swap_size >= nswap_lowat) {
        swap_pager_full = 0;
        if (vm_swap_size > nswap_hiwat) swap_pager_almost_full = 0;
    }
    return 0;
}

int swapon(proc* p, swapon_args* uap) {
    if (int error = suser(p); error != 0) return error;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vnode* vp = nd.ni_vp;
    int error = 0;
    if (vn_isdisk(vp, &error))
        error = swaponvp(p, vp, vp->v_rdev, 0);
    if (error != 0) vrele(vp);
    return error;
}

}  // namespace rk
