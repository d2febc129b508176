// Stand-in: waits for the process VM services (map-checked useracc, vslock through
// vm_map_pageable). Checks only the user range's bounds; nothing pages out yet, so wiring
// has nothing to do.
#include "vm/vm_useracc.h"

namespace rk {

int useracc(const void* addr, size_t len, vm_prot_t) {
    auto start = reinterpret_cast<vm_offset_t>(addr);
    vm_offset_t end = start + len;
    return end >= start && end <= USERACC_LIMIT ? 1 : 0;
}

void vslock(void*, size_t) {}
void vsunlock(void*, size_t) {}

}  // namespace rk
