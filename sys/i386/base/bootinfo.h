// The boot-information record the loader hands to the kernel entry (little-endian, 84 bytes).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rk {

constexpr uint32_t BOOTINFO_VERSION = 1;
constexpr int N_BIOS_GEOM = 8;

struct bootinfo {
    uint32_t bi_version;
    uint32_t bi_kernel_name;    // physical address of the kernel file name, or 0
    uint32_t bi_reserved0;
    uint32_t bi_bios_disks;
    uint32_t bi_bios_geometry[N_BIOS_GEOM];
    uint32_t bi_size;           // trusted only with boot flag RB_BOOTINFO
    uint8_t bi_reserved1[12];
    uint32_t bi_symtab_start;
    uint32_t bi_symtab_end;
    uint32_t bi_kernel_end;     // physical end of everything the loader placed
    uint32_t bi_environment;    // physical address of the kernel environment, or 0
    uint32_t bi_metadata;       // physical address of the preloaded-file metadata, or 0
};
static_assert(sizeof(bootinfo) == 84, "locore.S copies at most 84 bytes (BI_SIZE_MAX)");
static_assert(offsetof(bootinfo, bi_version) == 0, "locore.S reads this");
static_assert(offsetof(bootinfo, bi_kernel_name) == 4, "locore.S reads this");
static_assert(offsetof(bootinfo, bi_size) == 48, "locore.S reads this");
static_assert(offsetof(bootinfo, bi_symtab_start) == 64, "locore.S reads this");
static_assert(offsetof(bootinfo, bi_symtab_end) == 68, "locore.S reads this");
static_assert(offsetof(bootinfo, bi_kernel_end) == 72, "locore.S reads this");

}  // namespace rk
