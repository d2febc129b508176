// Placing one segment of an executable in the new address space. Until the vnode pager
// exists the file's bytes are copied into anonymous memory rather than mapped from its
// object; what the program sees is the same, pages beyond the file data included.
#include "kern/errno.h"
#include "kern/proc/imgact.h"
#include "kern/proc/proc.h"
#include "vm/vm_map.h"
#include "vm/vm_param.h"
#include "vm/vm_vmspace.h"

namespace rk {

int exec_map_segment(proc* p, vmspace* vm, vnode* vp, uint32_t offset, uint32_t vaddr, uint32_t memsz,
                     uint32_t filesz, vm_prot_t prot) {
    uint32_t lead = vaddr & PAGE_MASK;  // the page's bytes before the segment come from the file too
    if (uint64_t{vaddr} + memsz > VM_MAXUSER_ADDRESS || (offset & PAGE_MASK) != lead || offset < lead) return EINVAL;
    vm_offset_t start = trunc_page(vaddr), end = round_page(uint64_t{vaddr} + memsz);
    if (end == start) return 0;
    vm_map* map = &vm->vm_map;
    vm_map_lock(map);
    int rv = vm_map_insert(map, nullptr, 0, start, end, VM_PROT_ALL, VM_PROT_ALL, 0);
    vm_map_unlock(map);
    if (rv != KERN_SUCCESS) return EINVAL;
    // With bss the file data stops at its end and the rest of its page stays zero; without,
    // the whole last page is the file's.
    uint32_t copy_end = offset + filesz;
    if (memsz == filesz) {
        vattr va;
        if (int error = VOP_GETATTR(vp, &va, nullptr, p); error != 0) return error;
        copy_end = static_cast<uint32_t>(min<uint64_t>(round_page(copy_end), va.va_size));
    }
    uint32_t from = offset - lead;
    if (int error = vn_rdwr(UIO_READ, vp, reinterpret_cast<void*>(start), static_cast<int>(copy_end - from), from,
                            UIO_USERSPACE, IO_UNIT | IO_NODELOCKED, nullptr, nullptr, p))
        return error;
    return vm_map_protect(map, start, end, prot, false) == KERN_SUCCESS ? 0 : EINVAL;
}

}  // namespace rk
