// Stand-in: waits for the process file system's memory file. The one transfer of another
// process's memory that the debugger needs, done page by page through that process's map.
#include "kern/proc/kinfo_proc.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "vfs/procfs.h"
#include "vm/vm_fault.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "vm/vm_param.h"
#include "vm/vm_pmap.h"
#include "vm/vm_vmspace.h"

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

int procfs_domem(proc* curp, proc* p, void*, uio* uio) {
    if (uio->uio_resid == 0) return 0;
    if (p->p_flag & P_EXECUTING) return EAGAIN;
    if (p_trespass(curp, p) != 0 || p->p_vmspace == nullptr) return EPERM;
    vm_offset_t kva = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
    if (kva == 0) return ENOMEM;
    vm_map* map = &p->p_vmspace->vm_map;
    int error = 0;
    // Past the top of user space the transfer ends short, as at the end of a file.
    while (error == 0 && uio->uio_resid > 0 && static_cast<vm_offset_t>(uio->uio_offset) < VM_MAXUSER_ADDRESS &&
           uio->uio_offset >= 0)
        error = rw_page(map, kva, uio);
    kmem_free(kernel_map, kva, PAGE_SIZE);
    return error;
}

}  // namespace rk
