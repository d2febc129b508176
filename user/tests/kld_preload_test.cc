// The module the loader preloaded (type "elf module"): linked at start-up with its start-up
// record run, unloaded by root with every byte given back, then loaded again from its file.
#include "kld_demo.h"

extern "C" int main() {
    using namespace kld;
    int id = syscall(SYS_kldfind, "kld_demo.ko");
    ut_check(id > 0, "the preloaded module is linked at start-up");
    loaded(id, "kld_preload_test: preloaded");
    unprivileged(id);
    // What the linker holds without the module: the preloaded file's block and records go.
    file_stat fs;
    int block = file_of(id, &fs) == 0 ? static_cast<int>(fs.size) : 0;
    int linker_loaded = inuse("kld");
    ut_check(syscall(SYS_kldunload, id) == 0, "kldunload of the preloaded module");
    ut_check(fails(syscall(SYS_modfind, "kld_demo"), ENOENT) && inuse("kld_demo") == 0,
             "its module and its allocator type's memory are gone");
    int linker_after = inuse("kld");
    ut_check(linker_after <= linker_loaded - block, "the linker gave back at least the file's block");

    id = syscall(SYS_kldload, "kld_demo");
    ut_check(id > 0, "loaded again from its file");
    loaded(id, "kld_preload_test: reloaded");
    unload(id, linker_after);
    ut_done();
}
