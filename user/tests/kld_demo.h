// The kernel linker's records as the system calls give them, and what the module
// modules/kld_demo.cc shows while it is loaded: its modstat word and its allocator type.
#pragma once

#include "rk_io.h"
#include "utest.h"

namespace kld {

enum : int { EPERM = 1, ENOENT = 2, EEXIST = 17, ENOEXEC = 8, EBUSY = 16 };
constexpr intptr_t LOADED_WORD = 0x6b6c6401;  // the load event saw one start-up run

struct file_stat {
    int32_t version;
    char name[1024];
    int32_t refs;
    int32_t id;
    uint32_t address;
    uint32_t size;
};
static_assert(sizeof(file_stat) == 1044);

struct module_stat {
    int32_t version;
    char name[32];
    int32_t refs;
    int32_t id;
    intptr_t data;
};
static_assert(sizeof(module_stat) == 48);

inline int file_of(int id, file_stat* st) {
    *st = {};
    st->version = sizeof *st;
    return syscall(SYS_kldstat, id, st);
}

inline int module_of(int id, module_stat* st) {
    *st = {};
    st->version = sizeof *st;
    return syscall(SYS_modstat, id, st);
}

// Bytes the kernel allocator holds for `type` ("TYPE: BYTES" lines of kern.malloc_inuse);
// 0 when the type holds nothing or is not registered.
inline int inuse(const char* type) {
    static char text[8192];
    int mib[12] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid, len = sizeof text - 1;
    const char* node = "kern.malloc_inuse";
    if (__sysctl(mib, 2, oid, &oidlen, node, strlen(node)) != 0) return -1;
    if (__sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), text, &len, nullptr, 0) != 0) return -1;
    text[len] = '\0';
    size_t tl = strlen(type);
    for (const char* line = text; *line != '\0';) {
        bool match = true;
        for (size_t i = 0; i < tl && match; i++) match = line[i] == type[i];
        if (match && line[tl] == ':') {
            int v = 0;
            for (const char* d = line + tl + 2; *d >= '0' && *d <= '9'; d++) v = v * 10 + (*d - '0');
            return v;
        }
        while (*line != '\0' && *line != '\n') line++;
        if (*line == '\n') line++;
    }
    return 0;
}

// The checks of a loaded module file `id`, as root.
inline void loaded(int id, const char* how) {
    ut_print(how);
    ut_print("\n");
    file_stat fs;
    ut_check(file_of(id, &fs) == 0 && strcmp(fs.name, "kld_demo.ko") == 0 && fs.id == id && fs.refs >= 1 &&
                 fs.address >= 0xc0000000u && fs.size != 0,
             "kldstat: the file, its address and size");
    ut_check(syscall(SYS_kldfind, "kld_demo.ko") == id, "kldfind finds it by name");
    int mid = syscall(SYS_modfind, "kld_demo");
    module_stat ms;
    ut_check(mid > 0 && module_of(mid, &ms) == 0 && strcmp(ms.name, "kld_demo") == 0 && ms.id == mid,
             "modfind and modstat: its module");
    ut_check(ms.data == LOADED_WORD, "its start-up record ran once, then its load event");
    ut_check(inuse("kld_demo") >= 3000, "its allocator type holds the block it took");
    ut_check(syscall(SYS_kldfirstmod, id) == mid, "the file's first module");
}

// Unloads file `id` and checks that the kernel gave everything back: the module, the file and
// the allocator's memory (linker's and the module's own type) as they were at `linker_before`.
inline void unload(int id, int linker_before) {
    ut_check(syscall(SYS_kldunload, id) == 0, "kldunload");
    file_stat fs;
    module_stat ms;
    ut_check(fails(file_of(id, &fs), ENOENT) && fails(syscall(SYS_kldfind, "kld_demo.ko"), ENOENT),
             "the file is gone");
    ut_check(fails(syscall(SYS_modfind, "kld_demo"), ENOENT) && fails(module_of(0x7fffffff, &ms), ENOENT),
             "the module is gone");
    ut_check(inuse("kld_demo") == 0, "its allocator type holds nothing");
    ut_check(inuse("kld") == linker_before, "the linker's memory is back to its start");
}

// As uid 1000 in a child: the file can be looked at (no address) but not loaded or unloaded.
inline void unprivileged(int id) {
    int pid = fork();
    if (pid == 0) {
        ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
        file_stat fs;
        ut_check(file_of(id, &fs) == 0 && fs.address == 0 && fs.size != 0, "uid 1000: kldstat without the address");
        ut_check(syscall(SYS_modfind, "kld_demo") > 0, "uid 1000: modfind");
        ut_check(fails(syscall(SYS_kldunload, id), EPERM), "uid 1000: kldunload refused");
        ut_check(fails(syscall(SYS_kldload, "kld_demo"), EPERM), "uid 1000: kldload refused");
        _exit(ut_failed());
    }
    ut_check(reap(pid) == 0, "the uid 1000 checks passed");
}

}  // namespace kld
