// The argument rules of the memory-mapping calls that need no map (see vm_mmap_args.h).
#include "kern/errno.h"
#include "vm/map/vm_mmap_args.h"
#include "vm/vm_param.h"

namespace rk {

namespace {

constexpr uint64_t round_page64(uint64_t x) { return (x + PAGE_MASK) & ~uint64_t{PAGE_MASK}; }

}  // namespace

bool user_page_range(vm_offset_t addr, vm_size_t len, vm_offset_t* start, vm_offset_t* end) {
    uint64_t e = round_page64(uint64_t{addr} + len);
    if (e > VM_MAXUSER_ADDRESS) return false;
    *start = trunc_page(addr);
    *end = static_cast<vm_offset_t>(e);
    return true;
}

int mmap_check(vm_offset_t addr, int32_t len, vm_prot_t prot, int flags, int fd, vm_ooffset_t pos,
               const mmap_layout& layout, mmap_plan* plan) {
    if (len < 0) return EINVAL;
    if ((flags & MMAP_ANON) && fd != -1) return EINVAL;
    if (flags & MMAP_STACK) {
        if (fd != -1 || (prot & (VM_PROT_READ | VM_PROT_WRITE)) != (VM_PROT_READ | VM_PROT_WRITE)) return EINVAL;
        flags |= MMAP_ANON;
        pos = 0;
    }
    auto pageoff = static_cast<vm_offset_t>(pos & PAGE_MASK);
    pos -= pageoff;
    auto size = static_cast<vm_size_t>(round_page64(uint64_t(len) + pageoff));
    if (flags & MMAP_FIXED) {
        addr -= pageoff;
        if (addr & PAGE_MASK) return EINVAL;
        if (uint64_t{addr} + size > VM_MAXUSER_ADDRESS) return EINVAL;
    } else {
        uint64_t data_top = round_page64(uint64_t{layout.daddr} + layout.max_data);
        auto above_data = static_cast<vm_offset_t>(data_top > VM_MAXUSER_ADDRESS ? VM_MAXUSER_ADDRESS : data_top);
        if (addr == 0 || (addr >= round_page(layout.taddr) && addr < above_data)) addr = above_data;
    }
    *plan = {addr, size, pageoff, pos, flags, (flags & MMAP_ANON) ? -1 : fd};
    return 0;
}

vm_prot_t ommap_prot(int oprot) {
    static constexpr vm_prot_t from_old[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return from_old[oprot & 7];
}

int ommap_flags(int oflags) {
    enum : int { OMAP_ANON = 0x2, OMAP_COPY = 0x20, OMAP_SHARED = 0x10, OMAP_FIXED = 0x100, OMAP_INHERIT = 0x800 };
    int flags = 0;
    if (oflags & OMAP_ANON) flags |= MMAP_ANON;
    if (oflags & OMAP_COPY) flags |= MMAP_PRIVATE;
    flags |= (oflags & OMAP_SHARED) ? MMAP_SHARED : MMAP_PRIVATE;
    if (oflags & OMAP_FIXED) flags |= MMAP_FIXED;
    if (oflags & OMAP_INHERIT) flags |= MMAP_INHERIT;
    return flags;
}

int break_plan(vm_offset_t daddr, int dsize_pages, vm_offset_t nsize, uint64_t data_limit, break_change* out) {
    uint64_t base = round_page64(daddr);
    uint64_t old = base + uint64_t(static_cast<uint32_t>(dsize_pages)) * PAGE_SIZE;
    uint64_t want = round_page64(nsize);
    if (want < base) return EINVAL;
    if (want > old && (want - base > data_limit || want >= VM_MAXUSER_ADDRESS)) return ENOMEM;
    bool grow = want > old;
    *out = {static_cast<vm_offset_t>(grow ? old : want), static_cast<vm_offset_t>(grow ? want : old), grow};
    return 0;
}

bool pageout_rate_tick(pageout_rate* r, uint32_t swappgsout, int64_t uptime, uint32_t threshold,
                       uint32_t interval, uint32_t* mean) {
    r->last[2] = r->last[1];
    r->last[1] = r->last[0];
    r->last[0] = swappgsout - r->last_total;
    r->last_total = swappgsout;
    uint32_t m = (r->last[0] + r->last[1] + r->last[2]) / 3;
    if (m < threshold || uptime - r->logged_at <= int64_t{interval}) return false;
    r->logged_at = uptime;
    *mean = m;
    return true;
}

}  // namespace rk
