// Stand-in for kmem_alloc_pageable: waiting for the kernel maps of the virtual-memory issue.
// Kernel address space without memory behind it (device mappings): taken from kernel_map
// with kmem_alloc and its frames handed back. Weak, so the real one replaces it at link time.
#include "i386/pmap.h"
#include "vm/vm_kern.h"
#include "vm/vm_page.h"

namespace rk {

__attribute__((weak)) vm_offset_t kmem_alloc_pageable(vm_map* map, vm_size_t size) {
    size = round_page(size);
    vm_offset_t va = kmem_alloc(map, size);
#ifdef RK_KERNEL
    for (vm_size_t off = 0; va != 0 && off < size; off += PAGE_SIZE) {
        vm_page_free_phys(pmap_kextract(va + off));
        pmap_kremove(va + off);
    }
#endif
    return va;
}

}  // namespace rk
