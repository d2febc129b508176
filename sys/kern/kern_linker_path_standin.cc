// Stand-in until module files are read along kern.module_path (the file-system issue): no
// name is found there, so only preloaded modules load.
#include "kern/link_elf.h"
#include "kern/systm.h"

namespace rk {

char linker_path[1024] = "/;/boot/;/modules/";

char* linker_search_path(const char*) { return nullptr; }

int link_elf_load_file(const char* filename, linker_file_t*) {
    char* path = linker_search_path(filename);
    if (path == nullptr) return ENOENT;
    return ENOENT;
}

}  // namespace rk
