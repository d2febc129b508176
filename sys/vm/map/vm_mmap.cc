// mmap and its old form, and vm_mmap, the worker that makes the object and the map entry.
// Regular files map through the vnode pager, devices through their map function.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/file.h"
#include "kern/fd/sys_generic.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "machine/mem.h"
#include "machine/pmap_pv.h"
#include "vfs/vnode/vnode.h"
#include "vfs/vnode/vnode_if.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_mmap.h"
#include "vm/map/vm_mmap_args.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_param.h"

namespace rk {

int max_proc_mmap;
SYSCTL_INT(_vm, OID_AUTO, max_proc_mmap, CTLFLAG_RW, &max_proc_mmap, 0);

// One entry for every 4800 bytes of kernel memory: 100 entries' worth of 48 bytes.
static void vmmapentry_rsrc_init(void*) { max_proc_mmap = static_cast<int>(vm_kmem_size / 4800); }
SYSINIT(vmmapentry_rsrc, STARTUP_KVM_LIMITS, STARTUP_ORDER_ANY, vmmapentry_rsrc_init, nullptr);

namespace {

// File flags that forbid writing through a shared mapping: user and system append-only and
// immutable.
constexpr uint32_t WRITE_FORBIDDING_FLAGS = 0x60006;

int kern_to_errno(int rv) {
    switch (rv) {
    case KERN_SUCCESS: return 0;
    case KERN_INVALID_ADDRESS:
    case KERN_NO_SPACE:
    case KERN_RESOURCE_SHORTAGE: return ENOMEM;  // the last: the map's entry cap
    case KERN_PROTECTION_FAILURE: return EACCES;
    default: return EINVAL;
    }
}

// The object behind a mapping of vp (null for anonymous memory), with its type, or an errno.
int mapping_object(vnode* vp, vm_size_t size, vm_prot_t prot, vm_ooffset_t foff, int* flags, vm_object** out) {
    *out = nullptr;
    if (vp == nullptr) return 0;
    proc* p = curproc;
    objtype_t type;
    void* handle = vp;
    vm_ooffset_t objsize = size;
    // A device's map function takes a 32-bit offset, and a file's object holds 32 bits of size
    // (page indexes past it would wrap onto the file's first pages).
    if (foff < 0 || static_cast<uint64_t>(foff) + size > (uint64_t{1} << 32)) return EINVAL;
    if (vp->v_type == VCHR) {
        type = OBJT_DEVICE;
        handle = vp->v_rdev;
    } else {
        if (pagertab[OBJT_VNODE] == nullptr) return ENODEV;  // no vnode pager in this kernel
        vattr va;
        if (int error = VOP_GETATTR(vp, &va, proc_ucred(p), p); error != 0) return error;
        objsize = round_page(static_cast<uint32_t>(va.va_size));
        type = OBJT_VNODE;
        if (vp->v_type == VREG && va.va_nlink == 0) *flags |= MMAP_NOSYNC;
        handle = vn_pages_vnode(vp);
    }
    *out = vm_pager_allocate(type, handle, objsize, prot, foff);
    if (*out == nullptr) return type == OBJT_DEVICE ? EINVAL : ENOMEM;
    return 0;
}

}  // namespace

int vm_mmap(vm_map* map, vm_offset_t* addr, vm_size_t size, vm_prot_t prot, vm_prot_t maxprot, int flags,
            vnode* handle, vm_ooffset_t foff) {
    if (size == 0) return 0;
    if (foff & PAGE_MASK) return EINVAL;
    size = round_page(size);
    bool fixed = flags & MMAP_FIXED;
    if (fixed) {
        if (*addr & PAGE_MASK) return EINVAL;
        if (vm_map_remove_capped(map, *addr, *addr + size) != KERN_SUCCESS) return ENOMEM;
    } else {
        *addr = round_page(*addr);
    }
    vm_object* object;
    if (int error = mapping_object(handle, size, prot, foff, &flags, &object); error != 0) return error;
    if (object != nullptr && (object->type == OBJT_DEVICE || object->type == OBJT_PHYS))
        flags = (flags & ~MMAP_PRIVATE) | MMAP_SHARED;
    int docow = 0;
    if (object != nullptr) docow |= MAP_PREFAULT_PARTIAL;
    if (handle != nullptr && !(flags & MMAP_SHARED)) docow |= MAP_COPY_ON_WRITE;
    if (flags & MMAP_NOSYNC) docow |= MAP_DISABLE_SYNCER;
    if (flags & MMAP_NOCORE) docow |= MAP_DISABLE_COREDUMP;
    prot = prot_with_exec(prot);
    maxprot = prot_with_exec(maxprot);
    if (!fixed) *addr = pmap_addr_hint(object, *addr, size);
    int rv = (flags & MMAP_STACK) ? vm_map_stack(map, *addr, size, prot, maxprot, docow)
                                  : vm_map_find(map, object, foff, addr, size, !fixed, prot, maxprot, docow);
    if (rv != KERN_SUCCESS) {
        if (object != nullptr) vm_object_deallocate(object);
    } else if (flags & (MMAP_SHARED | MMAP_INHERIT)) {
        rv = vm_map_inherit(map, *addr, *addr + size, VM_INHERIT_SHARE);
        if (rv != KERN_SUCCESS) (void)vm_map_remove(map, *addr, *addr + size);
    }
    return kern_to_errno(rv);
}

namespace {

// The highest protection a mapping of fp may ever get, or an errno for prot.
int file_maxprot(proc* p, file* fp, vnode* vp, vm_prot_t prot, int flags, vm_prot_t* maxp) {
    vm_prot_t maxprot = VM_PROT_EXECUTE;
    if (fp->f_flag & FREAD) maxprot |= VM_PROT_READ;
    else if (prot & VM_PROT_READ) return EACCES;
    if ((flags & MMAP_SHARED) || vp->v_type == VCHR) {
        if (fp->f_flag & FWRITE) {
            vattr va;
            if (int error = VOP_GETATTR(vp, &va, proc_ucred(p), p); error != 0) return error;
            if ((va.va_flags & WRITE_FORBIDDING_FLAGS) == 0) maxprot |= VM_PROT_WRITE;
            else if (prot & VM_PROT_WRITE) return EPERM;
        } else if (prot & VM_PROT_WRITE) {
            return EACCES;
        }
    } else {
        maxprot |= VM_PROT_WRITE;
    }
    *maxp = maxprot;
    return 0;
}

// Turns the descriptor of a file mapping into its vnode (null for the zero device, which maps
// as anonymous memory) and the mapping's maximum protection.
int file_mapping(proc* p, file* fp, vm_prot_t prot, int* flags, vnode** vpp, vm_prot_t* maxp) {
    if (fp->f_type != DTYPE_VNODE) return EINVAL;
    auto* vp = static_cast<vnode*>(fp->f_data);
    if (vp->v_type == VBAD) return EBADF;  // revoked under the descriptor
    if (vp->v_type != VREG && vp->v_type != VCHR) return EINVAL;
    if (vp->v_type == VCHR && vp->v_rdev == nullptr) return ENXIO;  // the device is gone
    if (fp->f_flag & FPOSIXSHM) *flags |= MMAP_NOSYNC;
    if (vp->v_type == VCHR && iszerodev(vp->v_rdev)) {
        *vpp = nullptr;
        *maxp = VM_PROT_ALL;
        *flags |= MMAP_ANON;
        return 0;
    }
    if (!(*flags & MMAP_SHARED) && vp->v_type == VCHR && (suser(p) != 0 || securelevel >= 1)) return EINVAL;
    *vpp = vp;
    return file_maxprot(p, fp, vp, prot, *flags, maxp);
}

int do_mmap(proc* p, vm_offset_t addr, int32_t len, vm_prot_t prot, int flags, int fd, vm_ooffset_t pos) {
    vmspace* vms = p->p_vmspace;
    prot &= VM_PROT_ALL;
    const mmap_layout layout{reinterpret_cast<vm_offset_t>(vms->vm_taddr), reinterpret_cast<vm_offset_t>(vms->vm_daddr),
                             static_cast<vm_size_t>(MAXDSIZ)};
    mmap_plan plan;
    if (int error = mmap_check(addr, len, prot, flags, fd, pos, layout, &plan); error != 0) return error;
    file* fp = nullptr;
    vnode* vp = nullptr;
    vm_prot_t maxprot = VM_PROT_ALL;
    int error = 0;
    if (!(plan.flags & MMAP_ANON)) {
        fp = holdfp(p->p_fd, static_cast<uint32_t>(plan.fd), FREAD | FWRITE);
        if (fp == nullptr) return EBADF;
        error = file_mapping(p, fp, prot, &plan.flags, &vp, &maxprot);
        if (vp == nullptr) plan.pos = 0;
    }
    vm_map* map = &vms->vm_map;
    if (error == 0 && max_proc_mmap != 0 && map->nentries >= max_proc_mmap * vms->vm_refcnt) error = ENOMEM;
    if (error == 0) error = vm_mmap(map, &plan.addr, plan.size, prot, maxprot, plan.flags, vp, plan.pos);
    if (error == 0) p->p_retval[0] = static_cast<int32_t>(plan.addr + plan.pageoff);
    if (fp != nullptr) (void)fdrop(fp, p);
    return error;
}

}  // namespace

int mmap(proc* p, mmap_args* uap) {
    return do_mmap(p, uap->addr, uap->len, static_cast<vm_prot_t>(uap->prot & VM_PROT_ALL), uap->flags, uap->fd,
                   uap->pos);
}

int ommap(proc* p, ommap_args* uap) {
    return do_mmap(p, uap->addr, uap->len, ommap_prot(uap->prot), ommap_flags(uap->flags), uap->fd,
                   static_cast<vm_ooffset_t>(uap->pos));
}

int ogetpagesize(proc* p, ogetpagesize_args*) {
    p->p_retval[0] = PAGE_SIZE;
    return 0;
}

int sbrk(proc*, sbrk_args*) { return EOPNOTSUPP; }
int sstk(proc*, sstk_args*) { return EOPNOTSUPP; }
int ovadvise(proc*, ovadvise_args*) { return EINVAL; }

}  // namespace rk
