// The memory file: another process's memory read and written page by page through its
// map, for the debugger (also ptrace's) and for the memory group's readers. Process context.
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/trace/procfs.h"
#include "vm/map/vm_fault.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_param.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace {

// The protection of the entry holding va, or false when nothing is mapped there.
bool entry_protection(vm_map* map, vm_offset_t va, vm_prot_t* prot) {
    vm_map_lock_read(map);
    vm_map_entry* e;
    bool found = vm_map_lookup_entry(map, va, &e);
    if (found) *prot = e->protection;
    vm_map_unlock_read(map);
    return found;
}

// Moves the bytes of the page at page in the window kva.
int move_page(vm_map* map, vm_offset_t page, vm_offset_t kva, int len, uio* uio) {
    vm_paddr_t pa = pmap_extract(map->pmap, page);
    vm_page* m = trunc_page(pa) != 0 ? PHYS_TO_VM_PAGE(pa) : nullptr;
    if (m == nullptr) return EFAULT;
    vm_page_hold(m);
    pmap_kenter(kva, m->phys_addr);
    int error = uiomove(reinterpret_cast<void*>(kva + (static_cast<vm_offset_t>(uio->uio_offset) - page)), len, uio);
    pmap_kremove(kva);
    vm_page_unhold(m);
    return error;
}

// One page's part of the transfer. A write to a read-only mapping (a breakpoint in the
// text) opens it for writing while the fault makes the page a private copy, when the
// mapping's maximum protection allows that, and closes it again.
int rw_page(vm_map* map, vm_offset_t kva, uio* uio) {
    auto uva = static_cast<vm_offset_t>(uio->uio_offset);
    vm_offset_t page = trunc_page(uva);
    int len = min<int>(static_cast<int>(PAGE_SIZE - (uva - page)), uio->uio_resid);
    bool writing = uio->uio_rw == UIO_WRITE;
    vm_prot_t prot = 0;
    if (!entry_protection(map, page, &prot)) return EFAULT;
    bool opened = writing && (prot & VM_PROT_WRITE) == 0;
    if (opened && vm_map_protect(map, page, page + PAGE_SIZE, prot | VM_PROT_WRITE, false) != KERN_SUCCESS)
        return EFAULT;
    int error = EFAULT;
    if (vm_fault(map, page, writing ? VM_PROT_WRITE : VM_PROT_READ, VM_FAULT_NORMAL) == KERN_SUCCESS)
        error = move_page(map, page, kva, len, uio);
    if (opened) (void)vm_map_protect(map, page, page + PAGE_SIZE, prot, false);
    return error;
}

}  // namespace

int procfs_rwmem(proc* curp, proc* p, uio* uio) {
    (void)curp;
    vmspace* vm = p->p_vmspace;
    if ((p->p_flag & P_EXITING) || vm == nullptr || vm->vm_refcnt < 1) return EFAULT;
    // The space stays while a fault sleeps, even when the process exits meanwhile.
    vm->vm_refcnt++;
    vm_offset_t kva = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
    int error = kva == 0 ? ENOMEM : 0;
    // Past the top of user space the transfer ends short, as at the end of a file.
    while (error == 0 && uio->uio_resid > 0 && uio->uio_offset >= 0 &&
           static_cast<uint64_t>(uio->uio_offset) < VM_MAXUSER_ADDRESS)
        error = rw_page(&vm->vm_map, kva, uio);
    if (kva != 0) kmem_free(kernel_map, kva, PAGE_SIZE);
    vmspace_free(vm);
    return error;
}

int procfs_domem(proc* curp, proc* p, pfsnode* pfs, uio* uio) {
    if (uio->uio_resid == 0) return 0;
    if (p->p_flag & P_EXECUTING) return EAGAIN;
    if (procfs_node_permit(curp, p, pfs) != 0 && (uio->uio_rw != UIO_READ || !procfs_kmemaccess(curp))) return EPERM;
    return procfs_rwmem(curp, p, uio);
}

}  // namespace rk
