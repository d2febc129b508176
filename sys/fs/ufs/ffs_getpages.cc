// Paging FFS files in and out for the vnode pager. A page-in maps the wanted page's block and
// reads the pages of the request that lie next to it on the disk in one transfer through the
// device's own page-in; a page-out writes through the file's write operation.
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vnode_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace {

constexpr int kPage = static_cast<int>(PAGE_SIZE);

void drop_page(vm_page* m) {
    m->flags &= ~PG_ZERO;
    vm_page_free(m);
}

void drop_all_but(vm_page** m, int count, int keep) {
    for (int i = 0; i < count; i++)
        if (i != keep) drop_page(m[i]);
}

}  // namespace

int ffs_getpages(void* v) {
    auto* ap = static_cast<vop_getpages_args*>(v);
    vnode* vp = ap->a_vp;
    vm_page** m = ap->a_m;
    int count = (ap->a_count + kPage - 1) / kPage;
    int reqpage = ap->a_reqpage;
    vm_page* mreq = m[reqpage];
    if (mreq->valid == VM_PAGE_BITS_ALL) {
        drop_all_but(m, count, reqpage);
        return VM_PAGER_OK;
    }
    // Part of the page is a buffer's, perhaps newer than the disk: only the rest is read, which
    // the generic routine does piece by piece.
    int bsize = vp->v_mount != nullptr ? vp->v_mount->mnt_stat.f_iosize : 0;
    if (mreq->valid != 0 || bsize < kPage) return vnode_pager_generic_getpages(vp, m, ap->a_count, reqpage);

    vm_object* obj = mreq->object;
    auto objsize = static_cast<vm_ooffset_t>(obj->un_pager.vnp.vnp_size);
    vm_ooffset_t foff = IDX_TO_OFF(mreq->pindex);
    if (foff >= objsize) {
        drop_all_but(m, count, reqpage);
        return VM_PAGER_BAD;
    }
    auto lbn = static_cast<daddr_t>(foff / bsize);
    int poff = static_cast<int>(foff % bsize) / kPage;
    vnode* dp = nullptr;
    daddr_t bn = -1;
    int runp = 0, runb = 0;
    int error = VOP_BMAP(vp, lbn, &dp, &bn, &runp, &runb);
    if (error != 0 || bn == -1 || dp == nullptr) {
        drop_all_but(m, count, reqpage);
        if (error != 0 || dp == nullptr) return VM_PAGER_ERROR;
        // A hole reads as zeros.
        if ((mreq->flags & PG_ZERO) == 0) pmap_zero_page(mreq->phys_addr);
        mreq->flags &= ~PG_ZERO;
        mreq->valid = VM_PAGE_BITS_ALL;
        mreq->dirty = 0;
        pmap_clear_modify(mreq);
        return VM_PAGER_OK;
    }

    // Only the pages in the run of blocks around the wanted one are contiguous on the disk, and
    // only those inside the file are read.
    int ppb = bsize / kPage;
    int first = max(0, reqpage - (poff + runb * ppb));
    int last = min(count - 1, reqpage + (ppb - poff - 1) + runp * ppb);
    while (last > reqpage && IDX_TO_OFF(m[last]->pindex) >= objsize) last--;
    for (int i = 0; i < count; i++)
        if (i < first || i > last) drop_page(m[i]);
    for (int i = first; i <= last; i++) m[i - first] = m[i];
    reqpage -= first;
    count = last - first + 1;
    vm_ooffset_t start = IDX_TO_OFF(m[0]->pindex);
    int size = count * kPage;
    if (start + size > objsize) size = static_cast<int>(objsize - start);
    // The device reads each page at its file offset plus this.
    int64_t delta = static_cast<int64_t>(bn) * DEV_BSIZE + static_cast<int64_t>(poff) * kPage - foff;
    return VOP_GETPAGES(dp, m, size, reqpage, delta);
}

int ffs_putpages(void* v) {
    auto* ap = static_cast<vop_putpages_args*>(v);
    return vnode_pager_generic_putpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_sync, ap->a_rtvals);
}

}  // namespace rk
