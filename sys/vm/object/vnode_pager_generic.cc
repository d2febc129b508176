// The vnode pager's generic reads and writes, for file systems without get-pages and
// put-pages of their own: the contiguous run around the wanted page read straight from the
// device in one transfer, block by block for blocks smaller than a page, or through the
// file's read operation when there is no block map.
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/object/vnode_pager.h"
#include "vm/vm_pmap.h"

namespace rk {

constexpr int kPage = static_cast<int>(PAGE_SIZE);

static uint32_t file_size(const vm_object* object) { return object->un_pager.vnp.vnp_size; }
static cred* proc_cred_of(proc* p) { return p != nullptr && p->p_cred != nullptr ? p->p_cred->pc_ucred : nullptr; }

int64_t vnode_pager_addr(vnode* vp, vm_ooffset_t address, int* run) {
    if (address < 0 || vp->v_mount == nullptr) return -1;
    int bsize = vp->v_mount->mnt_stat.f_iosize;
    if (bsize <= 0) return -1;
    auto vblock = static_cast<daddr_t>(address / bsize);
    int voffset = static_cast<int>(address % bsize);
    daddr_t block = -1;
    vnode* rtvp = nullptr;
    if (VOP_BMAP(vp, vblock, &rtvp, &block, run, nullptr) != 0 || block == -1) return -1;
    if (run != nullptr) *run = (*run + 1) * (bsize / kPage) - voffset / kPage;
    return static_cast<int64_t>(block) + voffset / DEV_BSIZE;
}

static void vnode_pager_iodone(buf* bp) {
    bp->b_flags |= B_DONE;
    wakeup(bp);
}

static void vnode_pager_freepage(vm_page* m) {
    m->flags &= ~PG_ZERO;
    vm_page_free(m);
}

static void free_all_but(vm_page** m, int count, int keep) {
    for (int i = 0; i < count; i++)
        if (i != keep) vnode_pager_freepage(m[i]);
}

// A read of bytes at a device block into the pages, waited for; true on success.
// With offset, the bytes land that far into the first page.
static bool device_read(vnode* dp, int64_t blkno, vm_page** m, int npages, int bytes, const char* wmesg,
                        int offset = 0) {
    vnode_pbuf_freecnt = vnode_pbuf_freecnt < 0 ? nswbuf / 2 + 1 : vnode_pbuf_freecnt;
    buf* bp = getpbuf(&vnode_pbuf_freecnt);
    pmap_qenter(reinterpret_cast<vm_offset_t>(bp->b_data), m, npages);
    bp->b_data += offset;
    bp->b_flags = B_READ | B_CALL;
    bp->b_iodone = vnode_pager_iodone;
    bp->b_blkno = blkno;
    pbgetvp(dp, bp);
    bp->b_bcount = bp->b_bufsize = bytes;
    bp->b_runningbufspace = bytes;
    runningbufspace += bytes;
    for (int i = 0; i < npages; i++) bp->b_pages[i] = m[i];
    bp->b_npages = npages;
    VOP_STRATEGY(bp->b_vp, bp);
    {
        SplGuard g(splvm);
        while ((bp->b_flags & B_DONE) == 0) tsleep(bp, PVM, wmesg, 0);
    }
    bool ok = (bp->b_flags & B_ERROR) == 0;
    pmap_qremove(reinterpret_cast<vm_offset_t>(bp->b_data - offset), npages);
    relpbuf(bp, &vnode_pbuf_freecnt);
    return ok;
}

// The page piece by piece (bsize bytes each): pieces already valid are kept, the others read
// on their own, holes and what lies past the end of the file zeroed.
static int vnode_pager_input_pieces(vm_object* object, vm_page* m, int bsize) {
    auto* vp = static_cast<vnode*>(object->handle);
    if (vp->v_mount == nullptr) return VM_PAGER_BAD;
    vnode* dp = nullptr;
    (void)VOP_BMAP(vp, 0, &dp, nullptr, nullptr, nullptr);
    bool error = false;
    for (int i = 0; i < kPage / bsize; i++) {
        int base = i * bsize;
        vm_ooffset_t address = IDX_TO_OFF(m->pindex) + base;
        if (address >= file_size(object)) address = -1;
        if (vm_page_is_valid(m, base, bsize)) continue;
        int64_t fileaddr = vnode_pager_addr(vp, address, nullptr);
        if (fileaddr == -1 || dp == nullptr) {
            pmap_zero_page_area(m->phys_addr, base, bsize);
        } else {
            if (!device_read(dp, fileaddr, &m, 1, bsize, "vnsrd", base)) {
                error = true;
                break;
            }
        }
        vm_page_set_validclean(m, base, bsize);
    }
    pmap_clear_modify(m);
    m->flags &= ~PG_ZERO;
    return error ? VM_PAGER_ERROR : VM_PAGER_OK;
}

// No block map: the page read through the file's read operation.
static int vnode_pager_input_old(vm_object* object, vm_page* m) {
    vm_ooffset_t off = IDX_TO_OFF(m->pindex);
    if (off >= file_size(object)) return VM_PAGER_BAD;
    int size = kPage;
    if (off + size > file_size(object)) size = static_cast<int>(file_size(object) - off);
    auto* vp = static_cast<vnode*>(object->handle);
    vm_offset_t kva = vm_pager_map_page(m);
    iovec aiov = {reinterpret_cast<void*>(kva), static_cast<size_t>(size)};
    uio auio = {&aiov, 1, off, size, UIO_SYSSPACE, UIO_READ, nullptr};
    proc* p = curproc;
    int error = VOP_READ(vp, &auio, 0, proc_cred_of(p));
    if (error == 0) {
        int count = size - auio.uio_resid;
        if (count == 0)
            error = EINVAL;
        else if (count != kPage)
            memset(reinterpret_cast<char*>(kva) + count, 0, static_cast<size_t>(kPage - count));
    }
    vm_pager_unmap_page(kva);
    pmap_clear_modify(m);
    m->dirty = 0;
    m->flags &= ~PG_ZERO;
    if (error == 0) m->valid = VM_PAGE_BITS_ALL;
    return error ? VM_PAGER_ERROR : VM_PAGER_OK;
}

int vnode_pager_generic_getpages(vnode* vp, vm_page** m, int bytecount, int reqpage) {
    vm_object* object = vp->v_object != nullptr ? vp->v_object : m[reqpage]->object;
    int count = bytecount / kPage;
    if (vp->v_mount == nullptr) return VM_PAGER_BAD;
    int bsize = vp->v_mount->mnt_stat.f_iosize;
    vnode* dp = nullptr;
    if (VOP_BMAP(vp, 0, &dp, nullptr, nullptr, nullptr) != 0 || bsize <= 0) {
        free_all_but(m, count, reqpage);
        cnt.v_vnodein++;
        cnt.v_vnodepgsin++;
        return vnode_pager_input_old(object, m[reqpage]);
    }
    if (bsize < kPage) {
        free_all_but(m, count, reqpage);
        cnt.v_vnodein++;
        cnt.v_vnodepgsin++;
        return vnode_pager_input_pieces(object, m[reqpage], bsize);
    }
    if (m[reqpage]->valid == VM_PAGE_BITS_ALL) {
        free_all_but(m, count, reqpage);
        return VM_PAGER_OK;
    }
    // Part of the page is a buffer's (written, perhaps not on the disk yet): a read of the
    // whole page from the disk would put the old bytes back. Only the rest is read.
    if (m[reqpage]->valid != 0) {
        free_all_but(m, count, reqpage);
        cnt.v_vnodein++;
        cnt.v_vnodepgsin++;
        return vnode_pager_input_pieces(object, m[reqpage], DEV_BSIZE);
    }

    // The run of pages contiguous on disk that holds the wanted page; the rest is freed.
    int first = -1, last = -1;
    int64_t firstaddr = -1;
    for (int i = 0; i < count;) {
        int run = 0;
        int64_t addr = vnode_pager_addr(vp, IDX_TO_OFF(m[i]->pindex), &run);
        if (addr == -1) {
            if (i == reqpage) {
                // A hole: the wanted page reads as zeros inside the file and is bad past it.
                for (int j = 0; j < count; j++)
                    if (j != reqpage && m[j] != nullptr) vnode_pager_freepage(m[j]);
                vm_page* mr = m[reqpage];
                if (IDX_TO_OFF(mr->pindex) >= file_size(object)) return VM_PAGER_BAD;
                pmap_zero_page(mr->phys_addr);
                mr->valid = VM_PAGE_BITS_ALL;
                mr->dirty = 0;
                mr->flags &= ~PG_ZERO;
                pmap_clear_modify(mr);
                return VM_PAGER_OK;
            }
            vnode_pager_freepage(m[i]);
            m[i] = nullptr;
            i++;
            continue;
        }
        int end = i + (run < 1 ? 1 : run);
        if (end > count) end = count;
        if (end <= reqpage) {
            for (int j = i; j < end; j++) {
                vnode_pager_freepage(m[j]);
                m[j] = nullptr;
            }
            i = end;
            continue;
        }
        first = i;
        last = end;
        firstaddr = addr;
        break;
    }
    for (int j = last; j < count; j++) vnode_pager_freepage(m[j]);
    for (int j = first; j < last; j++) m[j - first] = m[j];
    reqpage -= first;
    count = last - first;

    vm_ooffset_t foff = IDX_TO_OFF(m[0]->pindex);
    int size = count * kPage;
    if (foff + size > file_size(object)) size = static_cast<int>(file_size(object) - foff);
    if (dp->v_type == VBLK || dp->v_type == VCHR) {
        int secmask = dp->v_rdev != nullptr && dp->v_rdev->si_un.disk.si_bsize_phys > 0
                          ? dp->v_rdev->si_un.disk.si_bsize_phys - 1
                          : DEV_BSIZE - 1;
        size = (size + secmask) & ~secmask;
        if (size > count * kPage) size = count * kPage;
    }
    cnt.v_vnodein++;
    cnt.v_vnodepgsin += static_cast<u_int>(count);
    bool ok = device_read(dp, firstaddr, m, count, size, "vnread");
    if (ok && size < count * kPage) {
        for (int i = size / kPage; i < count; i++) {
            int from = i == size / kPage ? size & PAGE_MASK : 0;
            pmap_zero_page_area(m[i]->phys_addr, from, kPage - from);
        }
    }
    for (int i = 0; i < count; i++) {
        vm_page* mt = m[i];
        if (ok) {
            vm_ooffset_t off = IDX_TO_OFF(mt->pindex);
            if (off + kPage <= file_size(object)) {
                mt->valid = VM_PAGE_BITS_ALL;
                mt->dirty = 0;
                pmap_clear_modify(mt);
            } else if (off < file_size(object)) {
                vm_page_set_validclean(mt, 0, static_cast<int>(file_size(object) - off));
            }
        }
        mt->flags &= ~PG_ZERO;
        if (i == reqpage) continue;
        if (!ok) {
            vnode_pager_freepage(mt);
            continue;
        }
        if (mt->flags & PG_WANTED)
            vm_page_activate(mt);
        else
            vm_page_deactivate(mt);
        vm_page_wakeup(mt);
    }
    if (!ok) {
        printf("vnode_pager_getpages: I/O read error\n");
        return VM_PAGER_ERROR;
    }
    return VM_PAGER_OK;
}

int vnode_pager_take_error(vnode* vp) {
    SplGuard g(splbio);
    int error = vp->v_wberror;
    vp->v_wberror = 0;
    return error;
}

uint16_t vnode_pager_wblost(vnode* vp) {
    SplGuard g(splbio);
    return vp->v_wblost;
}

int vnode_pager_wberror(vnode* vp, int failed, uint16_t* seen) {
    SplGuard g(splbio);
    bool lost = seen != nullptr && *seen != vp->v_wblost;
    if (lost) *seen = vp->v_wblost;
    if (failed == 0 && !lost) return 0;
    return vp->v_wberror != 0 ? vp->v_wberror : EIO;
}

void vnode_pager_written(vnode* vp) {
    SplGuard g(splbio);
    if (vp->v_type == VREG) vp->v_wberror = 0;
}

int vnode_pager_page_lost(vnode* vp) {
    SplGuard g(splbio);
    if (vp->v_wberror == 0) vp->v_wberror = EIO;
    vp->v_wblost++;
    return vp->v_wberror;
}

int vnode_pager_generic_putpages(vnode* vp, vm_page** m, int bytecount, int flags, int* rtvals) {
    vm_object* object = vp->v_object != nullptr ? vp->v_object : m[0]->object;
    int count = bytecount / kPage;
    for (int i = 0; i < count; i++) rtvals[i] = VM_PAGER_AGAIN;
    if (static_cast<int32_t>(m[0]->pindex) < 0) {
        printf("vnode_pager_putpages: attempt to write meta-data!!! -- 0x%lx(%x)\n",
               static_cast<long>(m[0]->pindex), m[0]->dirty);
        rtvals[0] = VM_PAGER_BAD;
        return VM_PAGER_BAD;
    }
    int maxsize = count * kPage;
    int ncount = count;
    vm_ooffset_t poffset = IDX_TO_OFF(m[0]->pindex);
    if (poffset + maxsize > file_size(object)) {
        maxsize = file_size(object) > poffset ? static_cast<int>(file_size(object) - poffset) : 0;
        ncount = (maxsize + PAGE_MASK) / kPage;
        for (int i = ncount; i < count; i++) rtvals[i] = VM_PAGER_BAD;
    }
    int ioflags = IO_VMIO;
    ioflags |= (flags & (VM_PAGER_PUT_SYNC | VM_PAGER_PUT_INVAL)) ? IO_SYNC : IO_ASYNC;
    if (flags & VM_PAGER_PUT_INVAL) ioflags |= IO_INVAL;
    if (object->flags & OBJ_USERWRITE) ioflags |= IO_CLRSETID;
    int error = 0, resid = 0;
    if (maxsize > 0) {
        vnode_pbuf_freecnt = vnode_pbuf_freecnt < 0 ? nswbuf / 2 + 1 : vnode_pbuf_freecnt;
        buf* bp = getpbuf(&vnode_pbuf_freecnt);
        auto kva = reinterpret_cast<vm_offset_t>(bp->b_data);
        pmap_qenter(kva, m, ncount);
        iovec aiov = {bp->b_data, static_cast<size_t>(maxsize)};
        uio auio = {&aiov, 1, poffset, maxsize, UIO_SYSSPACE, UIO_WRITE, nullptr};
        proc* p = curproc;
        // A short write stops at the first block that cannot be had: asked again, it names why.
        do {
            resid = auio.uio_resid;
            error = VOP_WRITE(vp, &auio, ioflags, proc_cred_of(p));
        } while (error == 0 && auio.uio_resid > 0 && auio.uio_resid < resid);
        resid = auio.uio_resid;
        if (error == 0 && resid < maxsize) object->flags &= ~OBJ_USERWRITE;
        pmap_qremove(kva, ncount);
        relpbuf(bp, &vnode_pbuf_freecnt);
    }
    cnt.v_vnodeout++;
    cnt.v_vnodepgsout += static_cast<u_int>(ncount);
    if (error) printf("vnode_pager_putpages: I/O error %d\n", error);
    if (resid) printf("vnode_pager_putpages: residual I/O %d at %lu\n", resid, static_cast<u_long>(m[0]->pindex));
    // Pages not written stay dirty for the next clean, which is told; the file keeps why.
    int written = maxsize - resid;
    for (int i = 0; i < ncount; i++)
        rtvals[i] = (i + 1) * kPage <= written || written == maxsize ? VM_PAGER_OK : VM_PAGER_ERROR;
    if (error != 0 || resid != 0) {
        SplGuard g(splbio);
        vp->v_wberror = error != 0 ? error : EIO;
    }
    return rtvals[0];
}

}  // namespace rk
