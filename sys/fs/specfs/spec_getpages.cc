// Reading a device's pages for the VM system: one transfer from the device into the pages,
// waited for, then each page made valid as far as the bytes that arrived.
#include "fs/specfs/specfs.h"

#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace {

constexpr int kPage = static_cast<int>(PAGE_SIZE);
constexpr vm_ooffset_t OFFSET_LIMIT = vm_ooffset_t{1} << 41;  // past any disk block number

void getpages_iodone(buf* bp) {
    bp->b_flags |= B_DONE;
    wakeup(bp);
}

}  // namespace

int spec_read_pages(vnode* vp, vm_page** m, int count, int reqpage, int64_t offset, bool devfs) {
    const char* who = devfs ? "devfs_getpages" : "spec_getpages";
    if (count <= 0) return VM_PAGER_ERROR;
    int pcount = (count + kPage - 1) / kPage;
    if (pcount > kPbufPages || reqpage < 0 || reqpage >= pcount) return VM_PAGER_ERROR;
    vm_ooffset_t devoff = IDX_TO_OFF(m[0]->pindex) + offset;
    if (devoff < 0 || devoff >= OFFSET_LIMIT) {
        printf("%s: preposterous offset 0x%x%08x\n", who, static_cast<unsigned>(static_cast<uint64_t>(devoff) >> 32),
               static_cast<unsigned>(devoff));
        return VM_PAGER_ERROR;
    }
    auto blkno = static_cast<daddr_t>(devoff / DEV_BSIZE);
    int blksiz = DEV_BSIZE;
    bool blocked = devfs ? vp->v_type == VBLK : vn_isdisk(vp, nullptr) != 0;
    if (blocked && vp->v_rdev != nullptr && vp->v_rdev != NODEV && vp->v_rdev->si_un.disk.si_bsize_phys > 0)
        blksiz = vp->v_rdev->si_un.disk.si_bsize_phys;
    int size = (count + blksiz - 1) / blksiz * blksiz;
    if (size > pcount * kPage) size = pcount * kPage;  // the pages are all the room there is

    buf* bp = getpbuf(nullptr);
    auto kva = reinterpret_cast<vm_offset_t>(bp->b_data);
    pmap_qenter(kva, m, pcount);
    for (int i = 0; i < pcount; i++) bp->b_pages[i] = m[i];
    bp->b_npages = pcount;
    bp->b_flags = B_READ | B_CALL;
    bp->b_iodone = getpages_iodone;
    // The physical buffer lives only for this call, while the process holds its credential.
    bp->b_rcred = bp->b_wcred = proc_ucred(curproc);
    bp->b_blkno = bp->b_lblkno = blkno;
    pbgetvp(vp, bp);
    bp->b_bcount = bp->b_bufsize = size;
    bp->b_resid = 0;
    bp->b_runningbufspace = size;
    runningbufspace += size;
    cnt.v_vnodein++;
    cnt.v_vnodepgsin += static_cast<u_int>(pcount);
    VOP_STRATEGY(bp->b_vp, bp);
    {
        SplGuard g(splbio);
        while ((bp->b_flags & B_DONE) == 0) tsleep(bp, PVM, "spread", 0);
    }
    int error = 0;
    if (bp->b_flags & B_ERROR) error = bp->b_error != 0 ? bp->b_error : EIO;
    long resid = bp->b_resid < 0 ? 0 : bp->b_resid > size ? size : bp->b_resid;
    int nread = size - static_cast<int>(resid);
    // What the device did not deliver of the asked-for bytes reads as zeros.
    for (int i = 0; i < pcount && nread < count; i++) {
        int from = i * kPage, to = from + kPage;
        if (to > count) to = count;
        if (to <= nread) continue;
        int start = from > nread ? from : nread;
        pmap_zero_page_area(m[i]->phys_addr, start - from, to - start);
    }
    pmap_qremove(kva, pcount);

    bool gotreqpage = false;
    for (int i = 0; i < pcount; i++) {
        vm_page* mt = m[i];
        int toff = i * kPage;
        mt->flags &= ~PG_ZERO;
        if (toff + kPage <= nread) {
            mt->valid = VM_PAGE_BITS_ALL;
            mt->dirty = 0;
            pmap_clear_modify(mt);
        } else if (toff < nread) {
            mt->valid = 0;
            mt->dirty = 0;
            vm_page_set_validclean(mt, 0, nread - toff);
        } else {
            mt->valid = 0;
            mt->dirty = 0;
        }
        if (i == reqpage) {
            if (mt->valid != 0) {
                gotreqpage = true;
                if (mt->valid != VM_PAGE_BITS_ALL) vm_page_zero_invalid(mt, false);
            }
            continue;
        }
        if (mt->valid == 0 || (error != 0 && mt->valid != VM_PAGE_BITS_ALL)) {
            vm_page_free(mt);
            continue;
        }
        if (mt->flags & PG_WANTED)
            vm_page_activate(mt);
        else
            vm_page_deactivate(mt);
        vm_page_wakeup(mt);
    }
    if (!gotreqpage) {
        vm_page* mr = m[reqpage];
        if (devfs)
            printf("devfs_getpages: I/O read failure: (error code=%d)\n", error);
        else
            printf("spec_getpages:(%s) I/O read failure: (error=%d) bp %p vp %p\n", vp->v_rdev != nullptr && vp->v_rdev != NODEV ? devtoname(vp->v_rdev) : "none", error,
                   static_cast<void*>(bp), static_cast<void*>(vp));
        printf("               size: %d, resid: %ld, a_count: %d, valid: 0x%x\n", size, resid, count,
               static_cast<unsigned>(mr->valid));
        if (devfs)
            printf("               nread: %d, reqpage: %d, pindex: %d, pcount: %d\n", nread, reqpage,
                   static_cast<int>(mr->pindex), pcount);
        else
            printf("               nread: %d, reqpage: %d, pindex: %lu, pcount: %d\n", nread, reqpage,
                   static_cast<unsigned long>(mr->pindex), pcount);
    }
    relpbuf(bp, nullptr);
    return gotreqpage ? VM_PAGER_OK : VM_PAGER_ERROR;
}

int spec_getpages(void* v) {
    auto* ap = static_cast<vop_getpages_args*>(v);
    return spec_read_pages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage, ap->a_offset, false);
}

}  // namespace rk
