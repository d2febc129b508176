// 16-bit protected-mode BIOS calls: the argument stack in virtual page 0, the BIOS selectors
// of global-descriptor slots 10-14 and the switch in bios32.S. One call at a time (the shared
// bioscall_vector and selectors); page 0 is lent for the call and given back as it was.
#include <stdarg.h>

#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/bios/bios.h"
#include "i386/pmap/pmap.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

extern "C" {
int bios16_call(rk::bios_regs* regs, uint32_t stack);
extern char bios16_stub[];
}

namespace rk {

namespace {

enum : int { BIOSCODE_FLAG = 1, BIOSDATA_FLAG = 2, BIOSUTIL_FLAG = 4, BIOSARGS_FLAG = 8 };
constexpr uint32_t STACK_TOP = 0xfe0;   // room above for BIOSes that copy a larger frame
constexpr uint32_t MAX_POINTER_SPAN = 0x10000;

void set_bios_selector(int slot, const bios_segment& s, uint8_t type, uint8_t def32) {
    gdt_segs[slot] = {s.base, s.limit, type, SEL_KPL, 1, def32, 0};
    ssdtosd(&gdt_segs[slot], &gdt[slot]);
}

// Virtual page 0 shows `pa` for the call; undone by the returned restore step.
struct PageZero {
    uint32_t* pte = nullptr;   // the entry of virtual page 0 in use
    uint32_t saved_pte = 0;    // a process's own page-0 entry, given back afterwards
    uint32_t* ptable = nullptr;  // a page table made for the call
    bool own_table = false;

    void map(vm_paddr_t pa) {
        // Allocated before the directory is looked at: a kernel process that sleeps here may
        // wake on another directory (it runs on whichever is loaded).
        auto* table = static_cast<uint32_t*>(malloc(PAGE_SIZE, M_TEMP, M_WAITOK | M_ZERO));
        auto* pdir = reinterpret_cast<uint32_t*>(PTD_VA);
        // A directory without a first page table (the kernel's, or that of a process whose
        // pages are gone) gets one for the call.
        own_table = (pdir[0] & PG_V) == 0;
        if (own_table) {
            ptable = table;
            vm_paddr_t ptpa = pmap_kextract(reinterpret_cast<vm_offset_t>(ptable));
            if ((ptpa & PAGE_MASK) != 0) panic("bios16: page table not page aligned");
            pte = ptable;
            pdir[0] = ptpa | PG_RW | PG_V;
        } else {
            free(table, M_TEMP);
            pte = reinterpret_cast<uint32_t*>(PTmap);  // the process's first page table
            saved_pte = *pte;
        }
        *pte = pa | PG_RW | PG_V;
        invltlb();
    }
    void unmap() {
        if (own_table) {
            reinterpret_cast<uint32_t*>(PTD_VA)[0] = 0;
            invltlb();
            free(ptable, M_TEMP);
        } else {
            *pte = saved_pte;
            invltlb();
        }
    }
};

}  // namespace

void set_bios_selectors(const bios_segments& seg, int flags) {
    set_bios_selector(GBIOSCODE32_SEL, seg.code32, SDT_MEMERA, 1);
    if (flags & BIOSCODE_FLAG) set_bios_selector(GBIOSCODE16_SEL, seg.code16, SDT_MEMERA, 0);
    if (flags & BIOSDATA_FLAG) set_bios_selector(GBIOSDATA_SEL, seg.data, SDT_MEMRWA, 0);
    if (flags & BIOSUTIL_FLAG) set_bios_selector(GBIOSUTIL_SEL, seg.util, SDT_MEMRWA, 0);
    if (flags & BIOSARGS_FLAG) set_bios_selector(GBIOSARGS_SEL, seg.args, SDT_MEMRWA, 0);
}

namespace {

// What a format asks of the stack: its size, the selectors it needs, the pointers' span.
struct Layout {
    int flags = BIOSCODE_FLAG | BIOSDATA_FLAG;
    uint32_t size = 0, lo = ~0u, hi = 0;
};

// Scans fmt once; EINVAL for an unknown letter.
int scan_format(const char* fmt, va_list ap, Layout* l) {
    for (const char* p = fmt; *p != '\0'; p++) {
        switch (*p) {
        case 'p': {
            auto v = reinterpret_cast<uint32_t>(va_arg(ap, void*));
            if (v < l->lo) l->lo = v;
            if (v > l->hi) l->hi = v;
            l->flags |= BIOSARGS_FLAG;
            l->size += 4;
            break;
        }
        case 'i': (void)va_arg(ap, uint32_t); l->size += 4; break;
        case 's': (void)va_arg(ap, int); l->size += 2; break;
        case 'U': l->flags |= BIOSUTIL_FLAG; l->size += 2; break;
        case 'C': case 'D': l->size += 2; break;
        default: return EINVAL;
        }
    }
    return 0;
}

// Writes the arguments at sp: pointers as offsets in the argument segment, selectors by name.
void build_stack(uint8_t* sp, const char* fmt, va_list ap, const Layout& l) {
    for (const char* p = fmt; *p != '\0'; p++) {
        uint32_t v32 = 0;
        uint16_t v16 = 0;
        bool wide = true;
        switch (*p) {
        case 'p': v32 = (reinterpret_cast<uint32_t>(va_arg(ap, void*)) - l.lo) | (GSEL(GBIOSARGS_SEL, SEL_KPL) << 16); break;
        case 'i': v32 = va_arg(ap, uint32_t); break;
        case 's': v16 = static_cast<uint16_t>(va_arg(ap, int)); wide = false; break;
        case 'C': v16 = GSEL(GBIOSCODE16_SEL, SEL_KPL); wide = false; break;
        case 'D': v16 = GSEL(GBIOSDATA_SEL, SEL_KPL); wide = false; break;
        default: v16 = GSEL(GBIOSUTIL_SEL, SEL_KPL); wide = false; break;
        }
        memcpy(sp, wide ? static_cast<void*>(&v32) : static_cast<void*>(&v16), wide ? 4 : 2);
        sp += wide ? 4 : 2;
    }
}

}  // namespace

int bios16(bios16_args* args, const char* fmt, ...) {
    Layout l;
    va_list ap;
    va_start(ap, fmt);
    int error = scan_format(fmt, ap, &l);
    va_end(ap);
    if (error != 0) return error;
    if ((l.flags & BIOSARGS_FLAG) && l.hi - l.lo > MAX_POINTER_SPAN) return EACCES;
    if (l.flags & BIOSARGS_FLAG) args->seg.args = {l.lo, 0xffff};
    args->seg.code32 = {reinterpret_cast<uint32_t>(bios16_stub) & ~PAGE_MASK, 0xffff};

    PageZero page0;
    page0.map(vm86phystk);
    va_start(ap, fmt);
    build_stack(reinterpret_cast<uint8_t*>(STACK_TOP - l.size), fmt, ap, l);
    va_end(ap);

    set_bios_selectors(args->seg, l.flags);
    bioscall_vector.offset = args->entry;
    bioscall_vector.selector = GSEL(GBIOSCODE16_SEL, SEL_KPL);
    int carry = bios16_call(&args->r, STACK_TOP - l.size);
    page0.unmap();
    return carry;
}

}  // namespace rk
