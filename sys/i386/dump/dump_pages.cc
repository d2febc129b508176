// The page set of a selective crash dump. Frame f is bit f % 32 of word f / 32 (least
// significant bit first), the order the dump file keeps. Frames at or above maxmem are
// device memory and never chosen.
#include "i386/dump/dump_pages.h"
#include "i386/pmap/pmap_const.h"
#include "kern/proc/proclist.h"
#include "kern/systm.h"
#include "vm/map/vm_vmspace.h"

namespace rk {

namespace {

struct page_set {
    uint32_t* map;
    u_int maxmem;
    void mark(vm_paddr_t pa) const {
        u_int f = static_cast<u_int>(pa / PAGE_SIZE);
        if (f < maxmem) map[f / 32] |= 1u << (f % 32);
    }
};

constexpr vm_offset_t kPdrMask = (1u << PDRSHIFT) - 1;
constexpr int kPdEntries = 1024;

// Physical address of a kernel page through the current directory; 0 when unmapped.
vm_paddr_t kernel_frame(const dump_page_source& src, vm_offset_t va) {
    int pdi = static_cast<int>(va >> PDRSHIFT);
    uint32_t pde = src.cur_pdir[pdi];
    if (pde & PG_PS) return (pde & PG_PS_FRAME) + (va & kPdrMask);
    if (!(pde & PG_V)) return 0;
    return src.page_table(pdi, src.arg)[(va & kPdrMask) >> PAGE_SHIFT] & PG_FRAME;
}

}  // namespace

// Live processes first, then zombies whose address space is still there.
const uint32_t* dump_proc_directory(int i, void*) {
    const proclist* lists[] = {&allproc, &zombproc};
    for (const proclist* list : lists) {
        for (proc* p : *list) {
            if (p->p_vmspace == nullptr) continue;
            if (i-- == 0) return p->p_vmspace->vm_pmap.pm_pdir;
        }
    }
    return nullptr;
}

u_int dump_mark_pages(uint32_t* map, u_int words, const dump_page_source& src) {
    bzero(map, words * sizeof *map);
    page_set set{map, min(src.maxmem, words * 32)};
    vm_offset_t kend = KERNBASE + static_cast<vm_offset_t>(src.nkpt) * NBPDR;
    for (vm_offset_t va = KERNBASE; va < kend; va += PAGE_SIZE) set.mark(kernel_frame(src, va));
    for (vm_paddr_t pa = 0; pa < src.avail_start; pa += PAGE_SIZE)
        if (pa < ISA_HOLE_START || pa >= ISA_HOLE_END) set.mark(pa);
    for (int i = 0; i < kPdEntries; i++) set.mark(src.kernel_pdir[i] & PG_FRAME);
    for (int i = 0;; i++) {
        const uint32_t* pd = src.proc_pdir(i, src.arg);
        if (pd == nullptr) break;
        set.mark(pd[DUMP_USTACK_PDI] & PG_FRAME);
    }
    u_int count = 0;
    for (u_int f = 0; f < set.maxmem; f++) count += (map[f / 32] >> (f % 32)) & 1;
    return count;
}

}  // namespace rk
