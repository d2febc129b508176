// The vnode pager: one object per vnode whose pages are the file's, its size kept with the
// file's, and the pager slots that hand reads and writes to the file system.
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

int vnode_pbuf_freecnt = -1;

static void vnode_pbuf_budget() {
    if (vnode_pbuf_freecnt < 0) vnode_pbuf_freecnt = nswbuf / 2 + 1;
}

static vm_object* vnode_pager_alloc(void* handle, vm_ooffset_t size, vm_prot_t, vm_ooffset_t) {
    if (handle == nullptr) return nullptr;
    vnode_pbuf_budget();
    auto* vp = static_cast<vnode*>(handle);
    while (vp->v_flag & VOLOCK) {
        vp->v_flag |= VOWANT;
        tsleep(vp, PVM, "vnpobj", 0);
    }
    vp->v_flag |= VOLOCK;
    vm_object* object;
    while ((object = vp->v_object) != nullptr && (object->flags & OBJ_DEAD)) tsleep(object, PVM, "vadead", 0);
    if (vp->v_usecount == 0) panic("vnode_pager_alloc: no vnode reference");
    if (object == nullptr) {
        object = vm_object_allocate(OBJT_VNODE, OFF_TO_IDX(round_page(static_cast<uint32_t>(size))));
        object->flags = 0;
        object->un_pager.vnp.vnp_size = static_cast<uint32_t>(size);
        object->handle = handle;
        vp->v_object = object;
    } else {
        object->ref_count++;
    }
    vp->v_usecount++;
    vp->v_flag &= ~VOLOCK;
    if (vp->v_flag & VOWANT) {
        vp->v_flag &= ~VOWANT;
        wakeup(vp);
    }
    return object;
}

static void vnode_pager_dealloc(vm_object* object) {
    auto* vp = static_cast<vnode*>(object->handle);
    if (vp == nullptr) panic("vnode_pager_dealloc: pager already dealloced");
    vm_object_pip_wait(object, "vnpdea");
    object->handle = nullptr;
    object->type = OBJT_DEAD;
    if (vp->v_object == object) vp->v_object = nullptr;
    vp->v_flag &= ~(VTEXT | VOBJBUF);
}

static bool vnode_pager_haspage(vm_object* object, vm_pindex_t pindex, int* before, int* after) {
    auto* vp = static_cast<vnode*>(object->handle);
    if (vp == nullptr || (vp->v_flag & VDOOMED) || vp->v_mount == nullptr) return false;
    uint32_t fsize = object->un_pager.vnp.vnp_size;
    if (IDX_TO_OFF(pindex) >= fsize) return false;
    int bsize = vp->v_mount->mnt_stat.f_iosize;
    if (bsize <= 0) return true;  // no block map to ask: assume the page is there
    constexpr int kPage = static_cast<int>(PAGE_SIZE);
    int pagesperblock = bsize >= kPage ? bsize / kPage : 0;
    int blocksperpage = bsize < kPage ? kPage / bsize : 0;
    daddr_t reqblock = pagesperblock > 0 ? static_cast<daddr_t>(pindex / static_cast<vm_pindex_t>(pagesperblock))
                                         : static_cast<daddr_t>(pindex * static_cast<vm_pindex_t>(blocksperpage));
    daddr_t bn = 0;
    int runb = 0, runa = 0;
    if (VOP_BMAP(vp, reqblock, nullptr, &bn, &runa, &runb) != 0) return true;
    if (bn == -1) return false;
    if (pagesperblock > 0) {
        int poff = static_cast<int>(pindex - static_cast<vm_pindex_t>(reqblock) * static_cast<vm_pindex_t>(pagesperblock));
        runb = runb * pagesperblock + poff;
        runa = runa * pagesperblock + pagesperblock - (poff + 1);
        vm_pindex_t lastpage = OFF_TO_IDX(fsize - 1);
        if (pindex + static_cast<vm_pindex_t>(runa) > lastpage) runa = static_cast<int>(lastpage - pindex);
    } else {
        runb /= blocksperpage;
        runa /= blocksperpage;
    }
    if (before != nullptr) *before = runb;
    if (after != nullptr) *after = runa;
    return true;
}

void vnode_pager_setsize(vnode* vp, vm_ooffset_t nsize) {
    vm_object* object = vp->v_object;
    if (object == nullptr) return;
    if (nsize < 0) nsize = 0;
    if (nsize > 0xffffffffLL) nsize = 0xffffffffLL;  // the object keeps 32 bits of size
    uint32_t osize = object->un_pager.vnp.vnp_size;
    if (static_cast<uint32_t>(nsize) == osize) return;
    vm_pindex_t nobjsize = OFF_TO_IDX(nsize + PAGE_MASK);
    if (static_cast<uint32_t>(nsize) < osize) {
        if (nobjsize < object->size) vm_object_page_remove(object, nobjsize, object->size, false);
        int off = static_cast<int>(nsize & PAGE_MASK);
        if (off != 0) {
            if (vm_page* m = vm_page_lookup(object, OFF_TO_IDX(nsize)); m != nullptr) {
                pmap_zero_page_area(m->phys_addr, off, PAGE_SIZE - off);
                // The chunk the end falls in keeps its validity: when not valid, its bytes below
                // the end are not in memory, and marking it valid would show them as zeros.
                int whole = (off + DEV_BSIZE - 1) & ~(DEV_BSIZE - 1);
                if (whole < static_cast<int>(PAGE_SIZE)) vm_page_set_validclean(m, whole, PAGE_SIZE - whole);
                if (m->dirty != 0) m->dirty = VM_PAGE_BITS_ALL;
            }
        }
    }
    object->un_pager.vnp.vnp_size = static_cast<uint32_t>(nsize);
    object->size = nobjsize;
}

vnode* vnode_pager_lock(vm_object* object) {
    for (; object != nullptr; object = object->backing_object) {
        if (object->type != OBJT_VNODE) continue;
        if (object->flags & OBJ_DEAD) return nullptr;
        for (;;) {
            auto* vp = static_cast<vnode*>(object->handle);
            if (vget(vp, LK_NOPAUSE | LK_SHARED | LK_RETRY | LK_CANRECURSE, curproc) == 0) return vp;
            if ((object->flags & OBJ_DEAD) || object->type != OBJT_VNODE) return nullptr;
            printf("vnode_pager_lock: retrying\n");
        }
    }
    return nullptr;
}

// A mount's file system lacks the operation: say so once for that mount.
static void stale_fs_warning(vnode* vp, uint32_t flag, const char* what) {
    mount* mp = vp->v_mount;
    if (mp != nullptr) {
        if (mp->mnt_kern_flag & flag) return;
        mp->mnt_kern_flag |= flag;
    }
    printf("vnode_pager: *** WARNING *** stale FS %s\n", what);
}

// Until some file system registers get-pages or put-pages the operation has no slot in any
// vector (calling it would reach the unregistered-operation trap): nobody supports it.
static int fs_getpages(vnode* vp, vm_page** m, int bytes, int reqpage) {
    return vop_getpages_desc.vdesc_offset == 0 ? EOPNOTSUPP : VOP_GETPAGES(vp, m, bytes, reqpage, 0);
}
static int fs_putpages(vnode* vp, vm_page** m, int bytes, int flags, int* rtvals) {
    return vop_putpages_desc.vdesc_offset == 0 ? EOPNOTSUPP : VOP_PUTPAGES(vp, m, bytes, flags, rtvals, 0);
}

static int vnode_pager_getpages(vm_object* object, vm_page** m, int count, int reqpage) {
    auto* vp = static_cast<vnode*>(object->handle);
    int bytes = count * PAGE_SIZE;
    int rtval = fs_getpages(vp, m, bytes, reqpage);
    if (rtval == EOPNOTSUPP) {
        stale_fs_warning(vp, MNTK_STALE_GETPAGES, "getpages");
        rtval = vnode_pager_generic_getpages(vp, m, bytes, reqpage);
    }
    return rtval;
}

static void vnode_pager_putpages(vm_object* object, vm_page** m, int count, int flags, int* rtvals) {
    // Short of memory, an asynchronous write could need pages to finish: write and wait.
    if (cnt.v_free_count + cnt.v_cache_count < cnt.v_pageout_free_min) flags |= VM_PAGER_PUT_SYNC;
    auto* vp = static_cast<vnode*>(object->handle);
    int bytes = count * PAGE_SIZE;
    if (fs_putpages(vp, m, bytes, flags, rtvals) == EOPNOTSUPP) {
        stale_fs_warning(vp, MNTK_STALE_PUTPAGES, "putpages");
        (void)vnode_pager_generic_putpages(vp, m, bytes, flags, rtvals);
    }
}

const pagerops vnodepagerops = {nullptr,
                                vnode_pager_alloc,
                                vnode_pager_dealloc,
                                vnode_pager_getpages,
                                vnode_pager_putpages,
                                vnode_pager_haspage,
                                nullptr,
                                nullptr};

}  // namespace rk
