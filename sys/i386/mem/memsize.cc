// Sizing physical memory at boot from the BIOS, the "hw.physmem" limit and the memory test.
// Runs once, before anything else uses memory; the BIOS is reached through the given calls.
#include "i386/mem/memsize.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t E820_FUNC = 0xe820, E801_FUNC = 0xe801;
constexpr int INT_BASEMEM = 0x12, INT_SYSTEM = 0x15;
constexpr int CMOS_EXTMEM_LO = 0x17, CMOS_EXTMEM_HI = 0x18;
constexpr u_int EXTMEM_ISA_LIMIT_KB = 15360;  // 15 MB: the ISA hole at 15-16 MB
constexpr uint64_t ABOVE_4G = 0xffffffffull;
constexpr uint64_t PHYS_TOP = 0xfffff000ull;  // highest page this 32-bit map can name
// The 32-bit device area (I/O APIC, local APIC, firmware): never RAM, never probed.
constexpr vm_paddr_t DEVICE_AREA_START = 0xfec00000;

// Adds one E820 record to the list; false when the list is full.
bool smap_add(const bios_smap& e, bios_memmap* map, bool verbose) {
    if (e.type != SMAP_TYPE_MEMORY || e.length == 0) return true;
    if (e.base >= ABOVE_4G) {
        printf("%uK of memory above 4GB ignored\n", static_cast<u_int>(e.length / 1024));
        return true;
    }
    uint64_t end64 = e.base + e.length;
    vm_paddr_t base = static_cast<vm_paddr_t>(e.base);
    vm_paddr_t end = static_cast<vm_paddr_t>(end64 > PHYS_TOP ? PHYS_TOP : end64);
    for (int j = 0; j <= map->idx; j += 2) {
        if (base < map->physmap[j + 1]) {
            if (verbose) printf("Overlapping or non-montonic memory region, ignoring second region\n");
            return true;
        }
    }
    if (base == map->physmap[map->idx + 1]) {
        map->physmap[map->idx + 1] = end;
        return true;
    }
    if (map->idx + 2 == PHYSMAP_WORDS) {
        printf("Too many segments in the physical address map, giving up\n");
        return false;
    }
    map->idx += 2;
    map->physmap[map->idx] = base;
    map->physmap[map->idx + 1] = end;
    return true;
}

}  // namespace

u_int bios_basemem(const bios_calls& bios) {
    vm86frame vmf = {};
    if (bios.intcall(INT_BASEMEM, &vmf) != 0) return BASEMEM_MAX_KB;
    u_int basemem = vmf.vmf_eax & 0xffff;
    if (basemem > BASEMEM_MAX_KB) {
        printf("Preposterous BIOS basemem of %uK, truncating to 640K\n", basemem);
        basemem = BASEMEM_MAX_KB;
    }
    return basemem;
}

void bios_smap_read(const bios_calls& bios, vm_offset_t kva, int page, bios_memmap* map, bool verbose) {
    vm86context ctx = {};
    vm86_addpage(&ctx, page, kva);
    u_short sel = 0, off = 0;
    vm86_getptr(&ctx, kva, &sel, &off);
    auto* entry = reinterpret_cast<bios_smap*>(kva);
    vm86frame vmf = {};
    do {
        vmf.vmf_eax = E820_FUNC;
        vmf.vmf_edx = SMAP_SIG;
        vmf.vmf_ecx = sizeof(bios_smap);
        vmf.vmf_es = sel;
        vmf.vmf_edi = off;
        if (bios.datacall(INT_SYSTEM, &vmf, &ctx) != 0 || vmf.vmf_eax != SMAP_SIG) break;
        bios_smap e = *entry;
        if (verbose)
            printf("SMAP type=%02x base=%08x %08x len=%08x %08x\n", e.type, static_cast<u_int>(e.base >> 32),
                   static_cast<u_int>(e.base), static_cast<u_int>(e.length >> 32), static_cast<u_int>(e.length));
        if (!smap_add(e, map, verbose)) break;
    } while (vmf.vmf_ebx != 0);
    map->from_smap = map->physmap[1] != 0;
}

void bios_extmem_fallback(const bios_calls& bios, u_int basemem, bios_memmap* map) {
    vm86frame vmf = {};
    vmf.vmf_eax = E801_FUNC;
    u_int extmem;
    if (bios.intcall(INT_SYSTEM, &vmf) == 0)
        extmem = (vmf.vmf_ecx & 0xffff) + 64 * (vmf.vmf_edx & 0xffff);
    else
        extmem = static_cast<u_int>(bios.rtcin(CMOS_EXTMEM_LO) + (bios.rtcin(CMOS_EXTMEM_HI) << 8));
    if (extmem > EXTMEM_ISA_LIMIT_KB && extmem < 16384) extmem = EXTMEM_ISA_LIMIT_KB;
    map->physmap[0] = 0;
    map->physmap[1] = basemem * 1024;
    map->physmap[2] = EXTMEM_START;
    map->physmap[3] = EXTMEM_START + extmem * 1024;
    map->idx = 2;
    map->from_smap = false;
}

uint64_t parse_physmem(const char* s) {
    char* ep;
    uint64_t v = strtouq(s, &ep, 0);
    int shift = 0;
    switch (*ep) {
    case 'g': case 'G': shift += 10; [[fallthrough]];
    case 'm': case 'M': shift += 10; [[fallthrough]];
    case 'k': case 'K': shift += 10; ep++; break;
    case '\0': break;
    default: return 0;
    }
    if (*ep != '\0') return 0;
    if (shift != 0 && (v >> (64 - shift)) != 0) return 0;
    v <<= shift;
    return v >= (uint64_t(1) << 32) ? 0 : v;  // beyond this kernel's 32-bit physical space
}

void physmem_limit(const char* tunable, vm_paddr_t first, bios_memmap* map, u_int* maxmem, bool verbose) {
    *maxmem = map->end() / PAGE_SIZE;
    if (tunable != nullptr) {
        uint64_t v = parse_physmem(tunable);
        // The kernel, its bootstrap tables and the message buffer must fit below the limit.
        if (v != 0 && v < uint64_t(round_page(first)) + MSGBUF_SIZE + PAGE_SIZE) v = 0;
        if (v == 0) printf("Ignoring invalid memory size of '%s'\n", tunable);
        else *maxmem = static_cast<u_int>(v / PAGE_SIZE);
    }
    if (*maxmem != map->end() / PAGE_SIZE && verbose) printf("Physical memory use set to %uK\n", *maxmem * 4);
    // A list from E820 also names the holes: pages it leaves out are not probed.
    if (!map->from_smap && map->end() < *maxmem * uint64_t(PAGE_SIZE)) {
        uint64_t want = *maxmem * uint64_t(PAGE_SIZE);
        map->physmap[map->idx + 1] = static_cast<vm_paddr_t>(want < DEVICE_AREA_START ? want : DEVICE_AREA_START);
    }
}

namespace {

// Appends the good page pa to the phys_avail pairs; false when a new pair does not fit.
bool avail_add(memtest_result* r, int* indx, vm_paddr_t pa) {
    if (r->phys_avail[*indx + 1] == pa) {
        r->phys_avail[*indx + 1] += PAGE_SIZE;
    } else {
        if (*indx + 2 == PHYS_AVAIL_WORDS) {
            printf("Too many holes in the physical address space, giving up\n");
            return false;
        }
        *indx += 2;
        r->phys_avail[*indx] = pa;
        r->phys_avail[*indx + 1] = pa + PAGE_SIZE;
    }
    r->physmem++;
    return true;
}

}  // namespace

void memtest_ranges(const bios_memmap& map, u_int maxmem, vm_paddr_t first, bool (*page_ok)(vm_paddr_t),
                    memtest_result* r) {
    *r = {};
    r->phys_avail[0] = r->phys_avail[1] = PAGE_SIZE;  // page 0 is never used
    int indx = 0;
    uint64_t limit = uint64_t(maxmem < MAXMEM_MAX ? maxmem : MAXMEM_MAX) * PAGE_SIZE;
    for (int i = 0; i <= map.idx; i += 2) {
        uint64_t start = round_page(map.physmap[i] == 0 ? PAGE_SIZE : map.physmap[i]);
        uint64_t end = trunc_page(map.physmap[i + 1]);
        if (end > limit) end = limit;
        for (uint64_t pa64 = start; pa64 < end; pa64 += PAGE_SIZE) {
            auto pa = static_cast<vm_paddr_t>(pa64);
            if (pa >= EXTMEM_START && pa < first) continue;  // the kernel
            if (!page_ok(pa)) continue;
            if (!avail_add(r, &indx, pa)) break;
        }
    }
    // The last chunk must hold the message buffer and a page more.
    while (indx > 0 && r->phys_avail[indx] + MSGBUF_SIZE + PAGE_SIZE >= r->phys_avail[indx + 1]) {
        r->physmem -= (r->phys_avail[indx + 1] - r->phys_avail[indx]) / PAGE_SIZE;
        r->phys_avail[indx] = r->phys_avail[indx + 1] = 0;
        indx -= 2;
    }
    r->maxmem = r->phys_avail[indx + 1] / PAGE_SIZE;
    r->phys_avail[indx + 1] -= MSGBUF_SIZE;
    r->avail_end = r->phys_avail[indx + 1];
}

}  // namespace rk
