// What a program started by execve finds: its arguments and environment, the process-strings
// record, the auxiliary vector, a zeroed bss (the partial page after the data included);
// execve's errors; running a "#!" script; a profiled program executing another; and a crash
// that leaves a core file. The first
// argument picks the part; the kernel scenario gives the rest.
#include "utest.h"

extern "C" char _start[];

// Data that ends inside its page, then bss that shares the page and more that does not
// (outside the anonymous namespace: the compiler must not fold them away).
char data_tail[100] = "data";
char bss_small[64];
char bss_large[3 * 4096];

namespace {

constexpr uint32_t PS_STRINGS = 0xbfbffff0;
enum : uint32_t { AT_NULL = 0, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_ENTRY = 9, AT_BASE = 7 };

struct ps_strings {
    char** argv;
    int argc;
    char** envv;
    int envc;
};

bool all_zero(const char* p, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

uint32_t aux_value(char** envp, uint32_t type) {
    char** p = envp;
    while (*p != nullptr) p++;
    for (auto* a = reinterpret_cast<uint32_t*>(p + 1); a[0] != AT_NULL; a += 2)
        if (a[0] == type) return a[1];
    return ~0u;
}

// The kernel scenario runs "exec_test startup 'two words'", /sbin/init "exec_test init".
void startup(int argc, char** argv, char** envp, bool tail_zero) {
    ut_check(tail_zero, "the rest of the data's last page is zero");
    bool from_init = strcmp(argv[1], "init") == 0;
    ut_check(strcmp(argv[0], "exec_test") == 0 && argv[argc] == nullptr &&
                 (from_init ? argc == 2 : argc == 3 && strcmp(argv[2], "two words") == 0),
             "the arguments as given");
    ut_check(strcmp(envp[0], "A=1") == 0 && strcmp(envp[1], "EMPTY=") == 0 && envp[2] == nullptr,
             "the environment as given");
    const auto* ps = reinterpret_cast<const ps_strings*>(PS_STRINGS);
    ut_check(ps->argv == argv && ps->argc == argc && ps->envv == envp && ps->envc == 2,
             "the process-strings record points at both vectors");
    uint32_t trampoline_page = (PS_STRINGS - 80) & ~4095u;
    ut_check(reinterpret_cast<uint32_t>(&argc) < trampoline_page &&
                 reinterpret_cast<uint32_t>(argv[argc - 1]) + strlen(argv[argc - 1]) < trampoline_page &&
                 reinterpret_cast<uint32_t>(envp[1]) + strlen(envp[1]) < trampoline_page,
             "the stack, the vectors and the strings below the signal trampoline's page");
    ut_check(aux_value(envp, AT_PAGESZ) == 4096 && aux_value(envp, AT_PHENT) == 32 && aux_value(envp, AT_PHNUM) >= 2,
             "the auxiliary vector: page size and program headers");
    const auto* phdr = reinterpret_cast<const uint32_t*>(aux_value(envp, AT_PHDR));
    ut_check(phdr != nullptr && phdr[0] == 6, "AT_PHDR points at the program headers, mapped");
    ut_check(aux_value(envp, AT_ENTRY) == reinterpret_cast<uint32_t>(_start) && aux_value(envp, AT_BASE) == 0,
             "the auxiliary vector: our own entry, no interpreter");
    ut_check(strcmp(data_tail, "data") == 0, "initialised data from the file");
    ut_check(all_zero(bss_small, sizeof bss_small) && all_zero(bss_large, sizeof bss_large), "the bss is zero");
}

// Before anything writes to the bss: the whole rest of the data's last page is zero (the
// file has other bytes there).
bool data_page_tail_zero() {
    uint32_t end_of_data = reinterpret_cast<uint32_t>(data_tail + sizeof data_tail);
    return all_zero(reinterpret_cast<const char*>(end_of_data), 4096 - (end_of_data & 4095));
}

void errors() {
    char* const argv[] = {const_cast<char*>("x"), nullptr};
    errno = 0;
    ut_check(execve("/bin/missing", argv, nullptr) == -1 && errno == 2, "a missing file: ENOENT");
    ut_check(execve("/bin/empty", argv, nullptr) == -1 && errno == 8, "an empty file: ENOEXEC");
    ut_check(execve("/bin/notexec", argv, nullptr) == -1 && errno == 13, "no execute bit: EACCES");
    ut_check(execve("/bin/garbage", argv, nullptr) == -1 && errno == 8, "no activator takes it: ENOEXEC");
    ut_check(execve("/bin/nested", argv, nullptr) == -1 && errno == 8, "a script run by a script: ENOEXEC");
    ut_check(execve(reinterpret_cast<const char*>(0xc0000000), argv, nullptr) == -1 && errno == 14,
             "a kernel-space path: EFAULT");
    char* const bad_argv[] = {const_cast<char*>("x"), reinterpret_cast<char*>(0xc0000000), nullptr};
    ut_check(execve("/bin/exec_test", bad_argv, nullptr) == -1 && errno == 14,
             "a kernel-space argument: EFAULT, and the old program goes on");
    // The last step: this program again, told how many checks failed before.
    char failed[12];
    utoa(static_cast<unsigned>(ut_failed()), failed);
    char* const again[] = {const_cast<char*>("exec_test"), const_cast<char*>("again"), failed, nullptr};
    char* const env[] = {const_cast<char*>("FROM=errors"), nullptr};
    execve("/bin/exec_test", again, env);
    ut_check(false, "execve of a good program returns only on failure");
}

void script(int argc, char** argv) {
    // "#!/bin/exec_test script -v" run as /bin/script with the arguments s, a, b.
    ut_check(argc == 6 && strcmp(argv[0], "/bin/exec_test") == 0 && strcmp(argv[1], "script") == 0 &&
                 strcmp(argv[2], "-v") == 0 && strcmp(argv[3], "/bin/script") == 0 && strcmp(argv[4], "a") == 0 &&
                 strcmp(argv[5], "b") == 0,
             "a script runs its interpreter with the line's words, its path and the arguments after the first");
}

// Profiles itself, then becomes "exec_test unprofiled": the kernel scenario checks that the
// statistics clock left the profiling rate.
void profiled() {
    static uint16_t histogram[256];
    ut_check(syscall(SYS_profil, histogram, sizeof histogram, reinterpret_cast<uint32_t>(_start), 0x8000) == 0,
             "profil starts profiling");
    char* const argv[] = {const_cast<char*>("exec_test"), const_cast<char*>("unprofiled"), nullptr};
    execve("/bin/exec_test", argv, nullptr);
    ut_check(false, "a profiled program executes another");
}

}  // namespace

extern "C" int main(int argc, char** argv, char** envp) {
    bool tail_zero = data_page_tail_zero();
    const char* part = argc > 1 ? argv[1] : "";
    if (strcmp(part, "startup") == 0 || strcmp(part, "init") == 0) startup(argc, argv, envp, tail_zero);
    if (strcmp(part, "errors") == 0 || strcmp(part, "init") == 0) errors();
    if (strcmp(part, "again") == 0)
        ut_check(argc == 3 && strcmp(envp[0], "FROM=errors") == 0 && strcmp(argv[2], "0") == 0,
                 "a program executes another with its arguments; no check failed before");
    if (strcmp(part, "script") == 0) script(argc, argv);
    if (strcmp(part, "profil") == 0) profiled();
    if (strcmp(part, "--") == 0)
        ut_check(argc == 2 && (strcmp(argv[0], "/bin/exec_test") == 0 || strcmp(argv[0], "/sbin/init") == 0),
                 "init's arguments: its path and \"--\"");
    if (strcmp(part, "crash") == 0) {
        bss_small[0] = 'c';  // something to find in the core's data segment
        *reinterpret_cast<volatile int*>(0x10) = 1;
    }
    ut_done();
}
