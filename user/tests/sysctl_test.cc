// The sysctl tree from user mode through __sysctl: a leaf by number and by name (the meta
// node's name2oid), the old-length rules, a write as the superuser, and the errors for bad
// names, read-only leaves and bad buffers; the debugger's leaves and the module path are the
// superuser's alone.
#include "utest.h"

namespace {

enum : int { EPERM = 1, ENOENT = 2, ENOMEM = 12, EFAULT = 14, ENOTDIR = 20, EINVAL = 22 };
enum : int { CTL_SYSCTL = 0, CTL_KERN = 1, SYSCTL_NAME2OID = 3, SYSCTL_OIDFMT = 4 };
enum : int { KERN_OSTYPE = 1, KERN_MAXPROC = 6, KERN_HOSTID = 11 };
constexpr uint32_t KERNEL_ADDR = 0xc0100000;

bool fails(int r, int error) { return r == -1 && errno == error; }

void by_number_and_name() {
    int mib[2] = {CTL_KERN, KERN_OSTYPE};
    char buf[32];
    size_t len = sizeof buf;
    ut_check(__sysctl(mib, 2, buf, &len, nullptr, 0) == 0 && len == 6 && strcmp(buf, "VANTO") == 0,
             "kern.ostype by number, with its length and NUL");
    len = 0;
    ut_check(__sysctl(mib, 2, nullptr, &len, nullptr, 0) == 0 && len == 6, "a null buffer asks for the length");

    int meta[2] = {CTL_SYSCTL, SYSCTL_NAME2OID};
    int oid[12];
    size_t oidlen = sizeof oid;
    const char name[] = "kern.maxproc";
    ut_check(__sysctl(meta, 2, oid, &oidlen, name, strlen(name)) == 0 && oidlen == 2 * sizeof(int) &&
                 oid[0] == CTL_KERN && oid[1] == KERN_MAXPROC,
             "name2oid turns kern.maxproc into its numbers");
    oidlen = sizeof oid;
    ut_check(fails(__sysctl(meta, 2, oid, &oidlen, "kern.nosuch", 11), ENOENT), "an unknown name: ENOENT");

    int fmt[2 + 2] = {CTL_SYSCTL, SYSCTL_OIDFMT, CTL_KERN, KERN_MAXPROC};
    char f[16];
    len = sizeof f;
    ut_check(__sysctl(fmt, 4, f, &len, nullptr, 0) == 0 && strcmp(f + 4, "I") == 0, "oidfmt says an int");
}

void lengths_and_errors() {
    int mib[2] = {CTL_KERN, KERN_OSTYPE};
    char buf[8];
    memset(buf, '#', sizeof buf);
    size_t len = 3;
    ut_check(fails(__sysctl(mib, 2, buf, &len, nullptr, 0), ENOMEM) && buf[0] == 'V' && buf[2] == 'N' &&
                 buf[3] == '#',
             "a short buffer: ENOMEM with the part that fits");
    len = sizeof buf;
    ut_check(fails(__sysctl(mib, 2, reinterpret_cast<void*>(KERNEL_ADDR), &len, nullptr, 0), EFAULT),
             "a kernel address as the buffer: EFAULT");
    ut_check(fails(__sysctl(reinterpret_cast<int*>(KERNEL_ADDR), 2, buf, &len, nullptr, 0), EFAULT),
             "a kernel address as the name: EFAULT");
    ut_check(fails(__sysctl(mib, 1, buf, &len, nullptr, 0), EINVAL), "a name of one number: EINVAL");
    ut_check(fails(__sysctl(mib, 13, buf, &len, nullptr, 0), EINVAL), "a name of 13 numbers: EINVAL");
    ut_check(fails(__sysctl(mib, 2, nullptr, nullptr, "X", 2), EPERM), "a write to a read-only leaf: EPERM");
    int deep[3] = {CTL_KERN, KERN_MAXPROC, 1};
    len = sizeof buf;
    ut_check(fails(__sysctl(deep, 3, buf, &len, nullptr, 0), ENOTDIR), "a name below a leaf: ENOTDIR");
}

void write_as_superuser() {
    int mib[2] = {CTL_KERN, KERN_HOSTID};
    int old = 0, set = 0x5eed, now = 0;
    size_t len = sizeof old;
    ut_check(__sysctl(mib, 2, &old, &len, &set, sizeof set) == 0 && len == sizeof old,
             "kern.hostid: the old value out and the new one in, in one call");
    len = sizeof now;
    ut_check(__sysctl(mib, 2, &now, &len, &old, sizeof old) == 0 && now == set, "and the new value reads back");
}

// Every listing that takes in process 0 (listed, not in the pid hash) answers, with it.
void process_listing() {
    enum : int { KERN_PROC = 14, KERN_PROC_ALL = 0, KERN_PROC_PGRP = 2, KERN_PROC_UID = 5 };
    enum : int { KERN_PROC_RUID = 6 };
    constexpr size_t RECORD = 1056, PID = 48;
    struct Case {
        int what, arg;
        unsigned namelen;
        const char* what_text;
    };
    static const Case cases[] = {
        {KERN_PROC_ALL, 0, 3, "kern.proc.all lists process 0"},
        {KERN_PROC_UID, 0, 4, "kern.proc.uid 0 lists it too"},
        {KERN_PROC_RUID, 0, 4, "kern.proc.ruid 0 lists it too"},
        {KERN_PROC_PGRP, 0, 4, "kern.proc.pgrp 0 lists process 0"},
    };
    static uint8_t recs[64 * RECORD];
    for (const Case& c : cases) {
        int mib[4] = {CTL_KERN, KERN_PROC, c.what, c.arg};
        size_t len = sizeof recs;
        bool ok = __sysctl(mib, c.namelen, recs, &len, nullptr, 0) == 0 && len % RECORD == 0;
        bool zero = false;
        for (size_t at = 0; ok && at < len; at += RECORD) {
            int pid;
            memcpy(&pid, recs + at + PID, sizeof pid);
            zero = zero || pid == 0;
        }
        ut_check(ok && zero, c.what_text);
    }
}

// The number of a leaf named in text; its length in numbers, 0 when there is none.
unsigned name2oid(const char* name, int (&oid)[12]) {
    int meta[2] = {CTL_SYSCTL, SYSCTL_NAME2OID};
    size_t len = sizeof oid;
    if (__sysctl(meta, 2, oid, &len, name, strlen(name)) != 0) return 0;
    return static_cast<unsigned>(len / sizeof(int));
}

// Read-only constants: the process-strings address and the process record's size.
void constant_leaves() {
    struct Case {
        const char* name;
        uint32_t value;
    };
    static const Case cases[] = {{"kern.ps_strings", 0xbfbffff0}, {"debug.sizeof.proc", 408}};
    for (const Case& c : cases) {
        int oid[12];
        unsigned n = name2oid(c.name, oid);
        uint32_t v = 0;
        size_t len = sizeof v;
        ut_check(n != 0 && __sysctl(oid, n, &v, &len, nullptr, 0) == 0 && len == sizeof v && v == c.value, c.name);
        uint32_t set = 1;
        ut_check(n != 0 && fails(__sysctl(oid, n, nullptr, nullptr, &set, sizeof set), EPERM), "and it is read-only");
    }
}

// kern.module_path reads and is set by the superuser; a path that leaves no room for its
// NUL in the 1024-byte buffer, or a huge length, changes nothing.
int module_path[12];
unsigned module_path_len;
constexpr char MODULE_PATH[] = "/;/boot/;/modules/";

bool module_path_is(const char* want) {
    static char buf[1100];
    size_t len = sizeof buf;
    return __sysctl(module_path, module_path_len, buf, &len, nullptr, 0) == 0 && len == strlen(want) + 1 &&
           strcmp(buf, want) == 0;
}

void module_path_leaf() {
    module_path_len = name2oid("kern.module_path", module_path);
    ut_check(module_path_len != 0 && module_path_is(MODULE_PATH), "kern.module_path reads its start-up value");
    static char longest[1024];
    memset(longest, 'm', sizeof longest);
    longest[0] = '/';
    longest[1023] = '\0';
    ut_check(__sysctl(module_path, module_path_len, nullptr, nullptr, "/a/;/b/", 7) == 0 && module_path_is("/a/;/b/"),
             "the superuser sets it (no NUL needed)");
    ut_check(__sysctl(module_path, module_path_len, nullptr, nullptr, longest, 1023) == 0 && module_path_is(longest),
             "1023 bytes fit");
    struct Case {
        size_t len;
        int error;
        const char* what;
    };
    static const Case cases[] = {
        {1024, EINVAL, "1024 bytes leave no room for the NUL: EINVAL"},
        {0x7fffffff, EFAULT, "a huge length runs past user memory: EFAULT"},
        {~size_t{0}, EFAULT, "the largest length: EFAULT"},
    };
    for (const Case& c : cases)
        ut_check(fails(__sysctl(module_path, module_path_len, nullptr, nullptr, longest, c.len), c.error) &&
                     module_path_is(longest),
                 c.what);
    ut_check(fails(__sysctl(module_path, module_path_len, nullptr, nullptr, reinterpret_cast<void*>(KERNEL_ADDR), 8),
                   EFAULT) &&
                 module_path_is(longest),
             "a kernel address as the new path: EFAULT");
    ut_check(__sysctl(module_path, module_path_len, nullptr, nullptr, MODULE_PATH, sizeof MODULE_PATH) == 0 &&
                 module_path_is(MODULE_PATH),
             "and the start-up path goes back");
}

// The leaves that enter the debugger or decide whether a panic does: a bad word enters
// nothing, and uid 1000 may write neither.
void debugger_leaves() {
    int meta[2] = {CTL_SYSCTL, SYSCTL_NAME2OID};
    int enter[12], on_panic[12];
    size_t enter_len = sizeof enter, on_panic_len = sizeof on_panic;
    ut_check(__sysctl(meta, 2, enter, &enter_len, "debug.enter_debugger", 20) == 0 &&
                 __sysctl(meta, 2, on_panic, &on_panic_len, "debug.debugger_on_panic", 23) == 0,
             "debug.enter_debugger and debug.debugger_on_panic exist");
    unsigned n_enter = static_cast<unsigned>(enter_len / sizeof(int));
    unsigned n_panic = static_cast<unsigned>(on_panic_len / sizeof(int));
    char buf[64] = "x";
    size_t len = sizeof buf;
    ut_check(__sysctl(enter, n_enter, buf, &len, nullptr, 0) == 0 && len == 1 && buf[0] == '\0',
             "debug.enter_debugger reads as an empty string");
    ut_check(fails(__sysctl(enter, n_enter, nullptr, nullptr, "xyz", 4), EINVAL), "a word other than ddb or gdb: EINVAL");
    ut_check(fails(__sysctl(enter, n_enter, nullptr, nullptr, "ddbx", 5), EINVAL), "a longer word: EINVAL");
    ut_check(syscall(SYS_setuid, 1000) == 0, "now as uid 1000");
    ut_check(fails(__sysctl(enter, n_enter, nullptr, nullptr, "ddb", 4), EPERM), "uid 1000 cannot enter the debugger");
    ut_check(fails(__sysctl(enter, n_enter, nullptr, nullptr, "gdb", 4), EPERM), "nor the remote one");
    int on = 1;
    ut_check(fails(__sysctl(on_panic, n_panic, nullptr, nullptr, &on, sizeof on), EPERM),
             "nor decide that a panic enters it");
    ut_check(fails(__sysctl(module_path, module_path_len, nullptr, nullptr, "/tmp/", 5), EPERM) &&
                 module_path_is(MODULE_PATH),
             "nor set where modules load from");
}

}  // namespace

extern "C" int main() {
    process_listing();
    by_number_and_name();
    lengths_and_errors();
    write_as_superuser();
    constant_leaves();
    module_path_leaf();
    debugger_leaves();  // last: it gives up the superuser
    ut_done();
}
