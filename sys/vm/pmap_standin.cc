// Stand-in for the physical-map calls the managed physical map does not have yet
// (pmap_init2, pmap_pageable, pre-mapping): waiting for the machine-memory issue.
// Each does nothing, which only costs faults; weak, so real ones replace them.
#include "vm/vm_pmap.h"

namespace rk {

#define STANDIN __attribute__((weak))

STANDIN void pmap_pageable(pmap_t, vm_offset_t, vm_offset_t, bool) {}
STANDIN void pmap_object_init_pt(pmap_t, vm_offset_t, vm_object*, vm_pindex_t, vm_size_t, int, vm_prot_t) {}
STANDIN void pmap_prefault(pmap_t, vm_offset_t, vm_map_entry*) {}

}  // namespace rk
