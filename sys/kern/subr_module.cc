// Preloaded-file metadata (minimal until the full version lands).
#include "kern/linker_preload.h"

namespace rk {

caddr_t preload_metadata;

caddr_t preload_search_by_name(const char*) { return nullptr; }
caddr_t preload_search_by_type(const char*) { return nullptr; }
caddr_t preload_search_next_name(caddr_t) { return nullptr; }
caddr_t preload_search_info(caddr_t, uint32_t) { return nullptr; }
void preload_delete_name(const char*) {}
void preload_bootstrap_relocate(vm_offset_t) {}

}  // namespace rk
