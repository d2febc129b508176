// Placing one segment of an executable in the new address space: the file's whole pages are
// mapped copy-on-write from its object, so processes running one program share its pages
// until they write them; the page where the data gives way to bss is a private copy with the
// rest zeroed, and the bss and whatever lies past the file's end are anonymous zeros.
#include "kern/errno.h"
#include "kern/exec/imgact.h"
#include "kern/proc/proc.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_param.h"

namespace rk {

// Maps file pages [from, from + (end - start)) copy-on-write at start. A program under a null
// layer maps its lower file's object, as mmap does: the alias has no block map of its own.
static int map_file_pages(vm_map* map, vnode* vp, uint32_t from, vm_offset_t start, vm_offset_t end,
                          uint64_t file_size) {
    if (end == start) return 0;
    vm_object* object = vm_pager_allocate(OBJT_VNODE, vn_pages_vnode(vp), round_page(file_size), VM_PROT_ALL, from);
    if (object == nullptr) return ENOMEM;
    vm_map_lock(map);
    int rv = vm_map_insert(map, object, from, start, end, VM_PROT_ALL, VM_PROT_ALL, MAP_COPY_ON_WRITE);
    vm_map_unlock(map);
    if (rv != KERN_SUCCESS) {
        vm_object_deallocate(object);
        return EINVAL;
    }
    return 0;
}

int exec_map_segment(proc* p, vmspace* vm, vnode* vp, uint32_t offset, uint32_t vaddr, uint32_t memsz,
                     uint32_t filesz, vm_prot_t prot) {
    uint32_t lead = vaddr & PAGE_MASK;  // the page's bytes before the segment come from the file too
    if (uint64_t{vaddr} + memsz > VM_MAXUSER_ADDRESS || (offset & PAGE_MASK) != lead || offset < lead) return EINVAL;
    if (filesz > memsz) return EINVAL;
    vm_offset_t start = trunc_page(vaddr), end = round_page(uint64_t{vaddr} + memsz);
    if (end == start) return 0;
    vattr va;
    if (int error = VOP_GETATTR(vp, &va, nullptr, p); error != 0) return error;
    uint32_t from = offset - lead;
    uint64_t data_end = uint64_t{offset} + filesz;
    if (data_end > va.va_size) data_end = va.va_size;
    // With bss the file's pages stop at the page where its data ends (that page is copied);
    // without, the whole last page is the file's, as far as the file goes.
    uint64_t file_end = memsz == filesz ? round_page(data_end) : trunc_page(data_end);
    vm_offset_t mapped = file_end > from ? start + static_cast<vm_offset_t>(file_end - from) : start;
    if (mapped > end) mapped = end;
    vm_map* map = &vm->vm_map;
    if (int error = map_file_pages(map, vp, from, start, mapped, va.va_size); error != 0) return error;
    if (mapped < end) {
        vm_map_lock(map);
        int rv = vm_map_insert(map, nullptr, 0, mapped, end, VM_PROT_ALL, VM_PROT_ALL, 0);
        vm_map_unlock(map);
        if (rv != KERN_SUCCESS) return EINVAL;
        uint64_t tail_from = from + (mapped - start);
        if (data_end > tail_from) {
            int len = static_cast<int>(data_end - tail_from);
            if (int error = vn_rdwr(UIO_READ, vp, reinterpret_cast<void*>(mapped), len, static_cast<off_t>(tail_from),
                                    UIO_USERSPACE, IO_UNIT | IO_NODELOCKED, nullptr, nullptr, p))
                return error;
        }
    }
    return vm_map_protect(map, start, end, prot, false) == KERN_SUCCESS ? 0 : EINVAL;
}

}  // namespace rk
