// The boot-information record the loader hands to the kernel entry (little-endian, 84 bytes).
#pragma once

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
static_assert(sizeof(bootinfo) == 84);

}  // namespace rk
