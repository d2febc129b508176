// The argument rules of the memory-mapping calls that need no map: page rounding of user
// ranges, mmap's flags and placement, the old mmap's encodings and the break's arithmetic.
// Plain functions of their inputs, so the host tests drive them directly.
#pragma once

#include "vm/vm.h"

namespace rk {

// mmap flags as user space passes them.
enum : int {
    MMAP_SHARED = 0x1, MMAP_PRIVATE = 0x2, MMAP_FIXED = 0x10, MMAP_INHERIT = 0x80, MMAP_STACK = 0x400,
    MMAP_NOSYNC = 0x800, MMAP_ANON = 0x1000, MMAP_NOCORE = 0x20000,
};
// msync flags.
enum : int { MSYNC_ASYNC = 0x1, MSYNC_INVALIDATE = 0x2 };
// mincore's answer bits per page.
enum : uint8_t {
    MINCORE_INCORE = 0x1, MINCORE_REFERENCED = 0x2, MINCORE_MODIFIED = 0x4, MINCORE_REFERENCED_OTHER = 0x8,
    MINCORE_MODIFIED_OTHER = 0x10,
};

// Read implies execute on this processor.
constexpr vm_prot_t prot_with_exec(vm_prot_t prot) {
    return (prot & VM_PROT_READ) ? static_cast<vm_prot_t>(prot | VM_PROT_EXECUTE) : prot;
}

// [*start, *end): addr rounded down to a page, addr + len rounded up; false when the sum
// wraps or the end passes the top of user space.
[[nodiscard]] bool user_page_range(vm_offset_t addr, vm_size_t len, vm_offset_t* start, vm_offset_t* end);

// What mmap makes of its arguments before it looks at a descriptor.
struct mmap_plan {
    vm_offset_t addr;    // where to map (fixed) or the hint
    vm_size_t size;      // page-rounded
    vm_offset_t pageoff; // the offset's remainder, added to the address returned
    vm_ooffset_t pos;    // page-aligned offset
    int flags;
    int fd;              // -1 for anonymous (and stack) mappings
};
// The address-space layout that decides where a mapping without MMAP_FIXED goes.
struct mmap_layout {
    vm_offset_t taddr, daddr;
    vm_size_t max_data;  // the largest the data segment may grow (the data limit's ceiling)
};
// 0 or EINVAL; on success *plan holds the rounded request.
[[nodiscard]] int mmap_check(vm_offset_t addr, int32_t len, vm_prot_t prot, int flags, int fd, vm_ooffset_t pos,
                             const mmap_layout& layout, mmap_plan* plan);

// The old mmap's protection and flags in today's encoding.
vm_prot_t ommap_prot(int oprot);
int ommap_flags(int oflags);

// The break: where data starts, where it ends now and the new end asked for.
struct break_change {
    vm_offset_t from, to;  // the range added (grow) or removed (shrink)
    bool grow;
};
// 0, EINVAL (below the data segment) or ENOMEM (past the limit or the top of user space);
// an empty change when the break stays within its page.
[[nodiscard]] int break_plan(vm_offset_t daddr, int dsize_pages, vm_offset_t nsize, uint64_t data_limit,
                             break_change* out);

// The high page-out rate warning: swap pages written in each of the last three seconds.
struct pageout_rate {
    uint32_t last[3];
    uint32_t last_total;  // the page-out counter one second ago
    int64_t logged_at;    // uptime of the last warning
};
// One second's step; true (with *mean) when the warning is due now.
bool pageout_rate_tick(pageout_rate* r, uint32_t swappgsout, int64_t uptime, uint32_t threshold,
                       uint32_t interval, uint32_t* mean);

}  // namespace rk
