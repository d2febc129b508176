// Sizing physical memory at boot: the BIOS memory list (INT 12h, INT 15h E820/E801, CMOS),
// the "hw.physmem" limit and the memory test's page ranges. Boot time only, one caller.
#pragma once

#include "i386/bios/vm86.h"
#include "i386/pmap/pmap.h"
#include "kern/types.h"

namespace rk {

// The BIOS services sizing uses; the kernel passes vm86 and the clock chip, tests fakes.
struct bios_calls {
    int (*intcall)(int intnum, vm86frame* vmf);
    int (*datacall)(int intnum, vm86frame* vmf, vm86context* vmc);
    int (*rtcin)(int reg);
};

// The BIOS segment list: up to 8 (start, end) pairs; idx is the first word of the last pair.
inline constexpr int PHYSMAP_WORDS = 16;
struct bios_memmap {
    vm_paddr_t physmap[PHYSMAP_WORDS];
    int idx;
    bool from_smap;  // the list came from E820 and so also describes the holes
    vm_paddr_t end() const { return physmap[idx + 1]; }
};

// One E820 record as the BIOS writes it.
struct bios_smap {
    uint64_t base;
    uint64_t length;
    uint32_t type;
} __attribute__((packed));
static_assert(sizeof(bios_smap) == 20);

inline constexpr u_int BASEMEM_MAX_KB = 640;
inline constexpr uint32_t SMAP_SIG = 0x534d4150;  // "SMAP"
inline constexpr uint32_t SMAP_TYPE_MEMORY = 1;
inline constexpr uint32_t ISA_HOLE_START = 0xa0000;
inline constexpr uint32_t EXTMEM_START = 0x100000;
inline constexpr u_int MAXMEM_MAX = 0x7fffc;       // highest usable page count
inline constexpr int PHYS_AVAIL_WORDS = 10;

// INT 12h: base memory in KB (640 when the call fails, capped at 640 with a message).
u_int bios_basemem(const bios_calls& bios);
// The E820 list into map through page `page` (kernel address kva) as the BIOS's buffer.
void bios_smap_read(const bios_calls& bios, vm_offset_t kva, int page, bios_memmap* map, bool verbose);
// Without E820 data: (0, base) and (1 MB, 1 MB + extended) from E801, else the CMOS.
void bios_extmem_fallback(const bios_calls& bios, u_int basemem, bios_memmap* map);

// "hw.physmem" as a byte count; 0 when invalid (bad suffix, overflow, 4 GB or more).
uint64_t parse_physmem(const char* s);
// Applies the tunable (nullptr: none) to Maxmem; refuses sizes that do not hold the memory up
// to `first` and the message buffer. Extends the last pair up to Maxmem only when the list
// did not come from E820, and never into the 32-bit device area.
void physmem_limit(const char* tunable, vm_paddr_t first, bios_memmap* map, u_int* maxmem, bool verbose);

// Result of the memory test over the list: good pages become phys_avail pairs.
struct memtest_result {
    vm_paddr_t phys_avail[PHYS_AVAIL_WORDS];
    u_int physmem;
    u_int maxmem;
    vm_paddr_t avail_end;
};
// Tests every page below min(maxmem, MAXMEM_MAX) pages outside [1 MB, first) with page_ok,
// then cuts the message buffer from the last chunk.
void memtest_ranges(const bios_memmap& map, u_int maxmem, vm_paddr_t first, bool (*page_ok)(vm_paddr_t),
                    memtest_result* out);

}  // namespace rk
