// Data-call contexts: the few kernel pages a BIOS call sees in its 1 MB address space, and
// the translation between their kernel addresses and real-mode segment:offset pairs.
#include "i386/bios/vm86.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

vm_offset_t vm86_addpage(vm86context* vmc, int pagenum, vm_offset_t kva) {
    for (int i = 0; i < vmc->npages; i++)
        if (vmc->pmap[i].pte_num == pagenum) panic("vm86_addpage: not enough room, or overlap");
    if (vmc->npages == VM86_PMAP_MAX) panic("vm86_addpage: not enough room, or overlap");
    int flags = 0;
    if (kva == 0) {
        kva = reinterpret_cast<vm_offset_t>(malloc(PAGE_SIZE, M_TEMP, M_WAITOK));
        flags = VM86_PMAP_ALLOCATED;
    }
    auto& e = vmc->pmap[vmc->npages++];
    e.flags = flags;
    e.pte_num = pagenum;
    e.kva = kva;
    e.old_pte = 0;
    return kva;
}

vm_offset_t vm86_getpage(vm86context* vmc, int pagenum) {
    for (int i = 0; i < vmc->npages; i++)
        if (vmc->pmap[i].pte_num == pagenum) return vmc->pmap[i].kva;
    return 0;
}

vm_offset_t vm86_getaddr(vm86context* vmc, u_short sel, u_short off) {
    uint32_t addr = (uint32_t(sel) << 4) + off;
    vm_offset_t page = vm86_getpage(vmc, static_cast<int>(addr >> PAGE_SHIFT));
    return page == 0 ? 0 : page + (addr & PAGE_MASK);
}

int vm86_getptr(vm86context* vmc, vm_offset_t kva, u_short* sel, u_short* off) {
    for (int i = 0; i < vmc->npages; i++) {
        vm_offset_t start = vmc->pmap[i].kva;
        if (kva >= start && kva < start + PAGE_SIZE) {
            *sel = static_cast<u_short>(vmc->pmap[i].pte_num << 8);
            *off = static_cast<u_short>(kva - start);
            return 1;
        }
    }
    return 0;
}

}  // namespace rk
