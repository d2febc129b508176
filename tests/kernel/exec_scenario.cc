// execve from the kernel's side: a program built by our clang started with arguments and an
// environment, execve's errors seen from user mode, "#!" scripts, a failure after the old
// address space is gone, and a crash that leaves a core file (exec_core prints it in hex for
// the host's readelf: tests/kernel/core_readelf.sh).
#include "kern/exec/elf.h"
#include "kern/exec/imgact.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/syscall/sysent.h"
#include "kern/time/clock.h"
#include "ktest.h"
#include "user_run.h"
#include "vfs/vnode/vnode.h"

extern "C" const uint8_t user_image_exec_test_start[], user_image_exec_test_end[];

namespace rk {

namespace {

enum : int { KT_PRINT = 210 };


// The program's console call, for one scope.
struct PrintCall {
    sysent_entry saved = sysent[KT_PRINT];
    PrintCall() { sysent[KT_PRINT] = {2, ktest::kt_print}; }
    ~PrintCall() { sysent[KT_PRINT] = saved; }
};

char script_text[] = "#!/bin/exec_test script -v\n";
char nested_text[] = "#!/bin/script\n";
char noint_text[] = "#!/bin/nothere\n";
char garbage_text[] = "neither ELF nor a.out nor a script\n";
char empty_text[1];

const uint8_t* image() { return user_image_exec_test_start; }
uint32_t image_size() { return static_cast<uint32_t>(user_image_exec_test_end - user_image_exec_test_start); }

// Written into the root image's copy in memory; /bin/exec_test is there already.
void add(const char* path, const void* data, uint32_t size, uint32_t mode) {
    RK_ASSERT(ktest::root_file(path, data, size, mode) == 0);
}

// A copy of the program whose data segment claims more file bytes than the file has.
uint8_t* truncated_copy() {
    auto* copy = static_cast<uint8_t*>(malloc(image_size(), M_TEMP, M_WAITOK));
    memcpy(copy, image(), image_size());
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(copy);
    auto* ph = reinterpret_cast<Elf32_Phdr*>(copy + eh->e_phoff);
    for (int i = 0; i < eh->e_phnum; i++)
        if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_W)) ph[i].p_filesz = ph[i].p_memsz = image_size();
    return copy;
}

void add_files() {
    add("/bin/notexec", image(), image_size(), 0444);
    add("/bin/empty", empty_text, 0, 0555);
    add("/bin/garbage", garbage_text, sizeof garbage_text - 1, 0555);
    add("/bin/script", script_text, sizeof script_text - 1, 0555);
    add("/bin/nested", nested_text, sizeof nested_text - 1, 0555);
    add("/bin/noint", noint_text, sizeof noint_text - 1, 0555);
}

}  // namespace

KSCENARIO(exec_programs, STARTUP_ROOT_FDTAB) {
    PrintCall call;
    add_files();
    const char* argv[] = {"exec_test", "startup", "two words"};
    const char* envv[] = {"A=1", "EMPTY="};
    ktest::user_outcome o = ktest::user_exec("/bin/exec_test", argv, 3, envv, 2);
    KCHECK_EQ(o.wstatus, 0, "a static program starts with its arguments, environment, strings record and aux vector");
    KCHECK_EQ(o.args_cached, sizeof "exec_test" + sizeof "startup" + sizeof "two words",
              "the argument cache holds the arguments, not the environment");

    const char* errs[] = {"exec_test", "errors"};
    o = ktest::user_exec("/bin/exec_test", errs, 2, nullptr, 0);
    KCHECK_EQ(o.wstatus, 0, "execve's errors from user mode, then a program executes another");

    // Profiling ends with the program that asked for it: the statistics clock goes back to its rate.
    int profiling_before = profprocs;
    const char* pargs[] = {"exec_test", "profil"};
    o = ktest::user_exec("/bin/exec_test", pargs, 2, nullptr, 0);
    KCHECK_EQ(o.wstatus, 0, "a profiled program executes another");
    KCHECK_EQ(profprocs, profiling_before, "and no longer counts as profiled");
    KCHECK_EQ(psdiv, 1, "the statistics clock is back at its own rate");

    const char* sargs[] = {"s", "a", "b"};
    o = ktest::user_exec("/bin/script", sargs, 3, nullptr, 0);
    KCHECK_EQ(o.wstatus, 0, "a #! script runs its interpreter");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK(ktest::console_count("user ok: ") >= 15, "and the program's checks ran");

    o = ktest::user_exec("/bin/missing", argv, 1, nullptr, 0);
    KCHECK_EQ(o.exec_error, ENOENT, "a missing file: ENOENT, back to the caller");
    o = ktest::user_exec("/bin/noint", argv, 1, nullptr, 0);
    KCHECK_EQ(o.exec_error, ENOENT, "a script whose interpreter is missing: ENOENT");

    nameidata nd;
    NDINIT(&nd, LOOKUP, 0, UIO_SYSSPACE, "/bin/exec_test", curproc);
    if (namei(&nd) == 0) {
        nd.ni_vp->v_writecount = 1;
        o = ktest::user_exec("/bin/exec_test", argv, 1, nullptr, 0);
        nd.ni_vp->v_writecount = 0;
        vrele(nd.ni_vp);
    }
    KCHECK_EQ(o.exec_error, ETXTBSY, "a program open for writing: ETXTBSY");

    uint8_t* copy = truncated_copy();
    add("/bin/truncated", copy, image_size(), 0555);
    o = ktest::user_exec("/bin/truncated", argv, 1, nullptr, 0);
    KCHECK_EQ(o.wstatus, w_exitcode(0, 6), "a failure after the old address space is gone ends it with SIGABRT");
    free(copy, M_TEMP);
}

namespace {

void print_hex(const uint8_t* p, uint32_t n) {
    static const char digits[] = "0123456789abcdef";
    char line[2 * 32 + 1];
    for (uint32_t off = 0; off < n; off += 32) {
        uint32_t k = min<uint32_t>(32, n - off);
        for (uint32_t i = 0; i < k; i++) {
            line[2 * i] = digits[p[off + i] >> 4];
            line[2 * i + 1] = digits[p[off + i] & 15];
        }
        line[2 * k] = '\0';
        printf("%s\n", line);
    }
}

}  // namespace

// A crash leaves an ELF core; its bytes go to the console for the host's readers.
KSCENARIO(exec_core, STARTUP_ROOT_FDTAB) {
    PrintCall call;
    add_files();
    constexpr uint32_t CORE_ROOM = 1024 * 1024;
    auto* buf = static_cast<uint8_t*>(malloc(CORE_ROOM, M_TEMP, M_WAITOK | M_ZERO));
    add("/tmp/exec_test.core", nullptr, 0, 0600);
    vnode* core = ktest::root_vnode("/tmp/exec_test.core");
    RK_ASSERT(core != nullptr);
    ktest::user_core_vp = core;
    const char* argv[] = {"exec_test", "crash"};
    ktest::user_outcome o = ktest::user_exec("/bin/exec_test", argv, 2, nullptr, 0);
    ktest::user_core_vp = nullptr;
    KCHECK_EQ(o.wstatus, w_exitcode(0, 11), "the program dies of SIGSEGV");
    KCHECK_EQ(o.core_error, 0, "its core file is written");
    uint32_t whole = ktest::file_size(core);
    KCHECK(whole <= CORE_ROOM && ktest::file_read(core, buf, whole) == 0, "the core file reads back");
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(buf);
    KCHECK(whole > PAGE_SIZE && memcmp(eh->e_ident, "\177ELF", 4) == 0 && eh->e_type == ET_CORE,
           "an ELF core file with segments behind its header");
    printf("core-begin %u\n", whole);
    print_hex(buf, whole);
    printf("core-end\n");

    // The limit counts the header and every segment: one byte short of the whole is too little.
    add("/tmp/tiny.core", nullptr, 0, 0600);
    vnode* tiny = ktest::root_vnode("/tmp/tiny.core");
    RK_ASSERT(tiny != nullptr);
    ktest::user_core_vp = tiny;
    int64_t saved_limit = ktest::user_core_limit;
    ktest::user_core_limit = whole;
    o = ktest::user_exec("/bin/exec_test", argv, 2, nullptr, 0);
    ktest::user_core_vp = nullptr;
    ktest::user_core_limit = saved_limit;
    KCHECK_EQ(o.core_error, EFAULT, "a core that reaches its size limit: EFAULT, nothing written");
    KCHECK_EQ(ktest::file_size(tiny), 0, "the file stays empty");
    vrele(tiny);
    vrele(core);
    free(buf, M_TEMP);
}

}  // namespace rk

namespace rk {

// Process 1 walks init_path: missing files are skipped silently, the first program found runs
// with (path, "--").
KSCENARIO(exec_start_init, STARTUP_ROOT_FDTAB) {
    PrintCall call;
    add_files();
    char saved[sizeof init_path];
    memcpy(saved, init_path, sizeof saved);
    strlcpy(init_path, "::/sbin/none:/sbin/none2::/bin/exec_test:/bin/script", sizeof init_path);
    ktest::user_outcome o = ktest::user_start_init();
    KCHECK_EQ(o.wstatus, 0, "the first program of the path that exists runs, past the missing ones");
    KCHECK(ktest::console_count("exec /sbin/none") == 0, "missing files are skipped without a word");
    KCHECK(ktest::console_count("user ok: init's arguments") == 1, "with the arguments (path, \"--\")");
    strlcpy(init_path, "/bin/garbage:/bin/exec_test", sizeof init_path);
    o = ktest::user_start_init();
    KCHECK(o.wstatus == 0 && ktest::console_count("exec /bin/garbage: error 8") == 1,
           "another error is reported and the walk goes on");
    memcpy(init_path, saved, sizeof saved);
}

// No program on the path: the system cannot go on.
KSCENARIO(exec_no_init, STARTUP_ROOT_FDTAB) {
    strlcpy(init_path, "/sbin/none:/sbin/none2", sizeof init_path);
    ktest::expect_panic("no init");
    (void)ktest::user_start_init();
}

}  // namespace rk

namespace rk {

// Booted from the root image with init_path=/bin/exec_test in the environment (CMakeLists.txt).
KSCENARIO(exec_preloaded, STARTUP_ROOT_FDTAB) {
    PrintCall call;
    ktest::user_outcome o = ktest::user_start_init();
    KCHECK_EQ(o.wstatus, 0, "process 1 executes the program the environment's init_path names");
    KCHECK(ktest::console_count("user ok: init's arguments") == 1, "as a file named by its path");
}

}  // namespace rk
