// Preloaded-file metadata: typed records describing the kernel and every file the
// loader placed in memory.
#pragma once

#include "kern/types.h"

namespace rk {

enum : uint32_t {
    MODINFO_END = 0x0000,
    MODINFO_NAME = 0x0001,
    MODINFO_TYPE = 0x0002,
    MODINFO_ADDR = 0x0003,
    MODINFO_SIZE = 0x0004,
    MODINFO_EMPTY = 0x0005,  // a record of a deleted file
    MODINFO_METADATA = 0x8000,
    MODINFOMD_AOUTEXEC = 0x0001,  // the a.out header
    MODINFOMD_SSYM = 0x0003,
    MODINFOMD_ESYM = 0x0004,
};

extern caddr_t preload_metadata;

caddr_t preload_search_by_name(const char* name);
caddr_t preload_search_by_type(const char* type);
caddr_t preload_search_next_name(caddr_t base);
caddr_t preload_search_info(caddr_t mod, uint32_t inf);
void preload_delete_name(const char* name);
void preload_bootstrap_relocate(vm_offset_t offset);

}  // namespace rk
