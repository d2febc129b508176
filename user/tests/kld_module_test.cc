// A real module through the system calls: loaded by name along the module path from its file
// /boot/kld_demo.ko, queried, refused to uid 1000, unloaded with every byte given back, loaded
// afresh once more; names that are no module file are refused without a leak.
#include "kld_demo.h"

extern "C" int main() {
    using namespace kld;
    int linker_before = inuse("kld");
    ut_check(inuse("kld_demo") == 0 && fails(syscall(SYS_kldfind, "kld_demo.ko"), ENOENT), "nothing loaded yet");

    int id = syscall(SYS_kldload, "kld_demo");
    ut_check(id > 0, "root loads kld_demo from /boot along the module path");
    loaded(id, "kld_module_test: loaded from its file");
    ut_check(fails(syscall(SYS_kldload, "kld_demo.ko"), EEXIST), "loading it again: EEXIST");
    unprivileged(id);
    unload(id, linker_before);

    id = syscall(SYS_kldload, "kld_demo.ko");
    ut_check(id > 0, "loaded a second time under its file name");
    loaded(id, "kld_module_test: loaded afresh");
    unload(id, linker_before);

    ut_check(fails(syscall(SYS_kldload, "kld_missing"), ENOENT), "a name on no path: ENOENT");
    ut_check(fails(syscall(SYS_kldload, "/boot"), ENOEXEC), "a directory: ENOEXEC");
    ut_check(fails(syscall(SYS_kldload, "/bin/kld_module_test"), ENOEXEC), "a program, not a module: ENOEXEC");
    ut_check(inuse("kld") == linker_before, "refusals leave the linker's memory as it was");
    ut_done();
}
