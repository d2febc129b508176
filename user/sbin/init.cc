// /sbin/init until the platform's own: it opens the console as descriptors 0, 1 and 2. In a
// test run (kernel environment "init.tests", a comma-separated list of programs in /bin) it
// runs each program in a child with fork, execve and wait4, prints one line per program and
// "N passed, N failed", and ends the machine with the verdict through the test kernel's exit
// call. After each program a leak check (census.h) compares what the kernel holds with
// what it held before; growth fails the program. Otherwise there is no shell to start: it
// says so and waits.
#include "census.h"
#include "proc_list.h"
#include "utest.h"

namespace {

constexpr int CTL_SYSCTL = 0, SYSCTL_NAME2OID = 3;
constexpr int MAX_MIB = 10;
constexpr int ENV_TEXT = 256;
constexpr int O_RDWR = 2;
constexpr char NO_SHELL[] = "init: the system has no shell yet; waiting.\n";

// The kernel-environment value of name into buf; false when it is not set.
bool kernel_env(const char* name, char* buf, size_t size) {
    int mib[MAX_MIB] = {CTL_SYSCTL, SYSCTL_NAME2OID};
    size_t len = sizeof mib;
    const char node[] = "kern.environment";
    if (__sysctl(mib, 2, mib, &len, node, sizeof node - 1) != 0 || len >= sizeof mib) return false;
    unsigned depth = static_cast<unsigned>(len / sizeof(int));
    size_t n = strlen(name);
    char entry[ENV_TEXT];
    for (int i = 0;; i++) {
        mib[depth] = 0;  // the node takes (0, index)
        mib[depth + 1] = i;
        size_t elen = sizeof entry;
        if (__sysctl(mib, depth + 2, entry, &elen, nullptr, 0) != 0) return false;
        entry[sizeof entry - 1] = '\0';
        size_t same = 0;
        while (same < n && entry[same] == name[same]) same++;
        if (same == n && entry[n] == '=') {
            size_t vlen = strlen(entry + n + 1);
            if (vlen >= size) return false;
            memcpy(buf, entry + n + 1, vlen + 1);
            return true;
        }
    }
}

// The kernel arms a watchdog at boot that user space must refresh, or the machine is reset:
// init re-arms it (a value of -1 keeps the time set last) before each program and while it
// waits, three times in each period of the watchdog (at most every half minute). A kernel
// without one answers ENOENT, which is fine.
constexpr int REARM_MAX_MS = 30000;
int rearm_ms = REARM_MAX_MS;

void refresh_watchdog() {
    static int oid[12];
    static size_t oidlen;
    if (oidlen == 0) {
        int meta[2] = {0, 3};
        size_t len = sizeof oid;
        const char name[] = "machdep.watchdog";
        if (__sysctl(meta, 2, oid, &len, name, sizeof name - 1) != 0) return;
        oidlen = len / sizeof(int);
    }
    int rearm = -1, seconds = 0;
    size_t len = sizeof seconds;
    if (__sysctl(oid, static_cast<unsigned>(oidlen), &seconds, &len, &rearm, sizeof rearm) != 0) return;
    // A program may have changed the time: the pace follows it.
    bool short_time = seconds > 0 && seconds * 1000LL / 3 < REARM_MAX_MS;
    rearm_ms = short_time ? seconds * 1000 / 3 : REARM_MAX_MS;
}

struct itimer {
    int32_t interval_sec, interval_usec, value_sec, value_usec;
};
constexpr int ITIMER_REAL = 0, SIGALRM = 14, SA_RESTART = 2;

// SIGALRM while init waits for a program: re-arm, and keep pace with the watchdog's time.
void on_alarm(int) {
    int saved_errno = errno;
    int before = rearm_ms;
    refresh_watchdog();
    if (rearm_ms != before) {
        itimer t = {rearm_ms / 1000, rearm_ms % 1000 * 1000, rearm_ms / 1000, rearm_ms % 1000 * 1000};
        (void)syscall(SYS_setitimer, ITIMER_REAL, &t, nullptr);
    }
    errno = saved_errno;
}

// The re-arming alarm on (while init waits) or off.
void rearm_while_waiting(bool on) {
    static bool installed;
    if (!installed) {
        struct {
            void (*handler)(int);
            int flags;
            uint32_t mask[4];
        } act = {on_alarm, SA_RESTART, {}};
        installed = syscall(SYS_sigaction, SIGALRM, &act, nullptr) == 0;
    }
    int ms = on ? rearm_ms : 0;
    itimer t = {ms / 1000, ms % 1000 * 1000, ms / 1000, ms % 1000 * 1000};
    (void)syscall(SYS_setitimer, ITIMER_REAL, &t, nullptr);
}

// One program in a child; its wait status.
int run_one(const char* name) {
    char path[64] = "/bin/";
    size_t n = strlen(name);
    if (n + 6 > sizeof path) return -1;
    memcpy(path + 5, name, n + 1);
    int pid = fork();
    if (pid == 0) {
        // Cores of the children tests kill on purpose would stay as files in kernel memory and
        // read as leaks; a test that wants a core raises its soft limit (the hard one is kept).
        struct {
            long long cur, max;
        } no_core = {0, 0x7fffffffffffffffLL};
        constexpr int RLIMIT_CORE = 4;
        syscall(SYS_setrlimit, RLIMIT_CORE, &no_core);
        char* const argv[] = {const_cast<char*>(name), const_cast<char*>("init"), nullptr};
        char* const envp[] = {const_cast<char*>("A=1"), const_cast<char*>("EMPTY="), nullptr};
        execve(path, argv, envp);
        _exit(127);
    }
    if (pid < 0) return -1;
    // Processes orphaned meanwhile are init's children: reaped as they end, or their zombies
    // would fill the process table under a long-running program.
    rearm_while_waiting(true);
    int status = -1;
    for (;;) {
        int got = wait4(-1, &status, 0, nullptr);
        if (got == pid) break;
        if (got == -1 && errno != 4 /* EINTR */) {
            status = -1;
            break;
        }
    }
    rearm_while_waiting(false);
    return status;
}

void print_number(int v) {
    char num[12];
    utoa(static_cast<unsigned>(v), num);
    ut_print(num);
}

// Descriptors 0, 1 and 2 on the console, for init and every process after it.
bool console_open() { return syscall(SYS_open, "/dev/console", O_RDWR) == 0 && dup(0) == 1 && dup(0) == 2; }

// Reaps whatever children come, re-arming the watchdog as it goes.
[[noreturn]] void wait_forever() {
    for (;;) {
        refresh_watchdog();
        while (wait4(-1, nullptr, 1 /* WNOHANG */, nullptr) > 0) {
        }
        struct {
            int32_t sec, nsec;
        } pause = {rearm_ms / 1000, rearm_ms % 1000 * 1000000};
        (void)syscall(SYS_nanosleep, &pause, nullptr);
    }
}

}  // namespace

extern "C" int main() {
    bool console = console_open();
    char list[ENV_TEXT];
    if (!kernel_env("init.tests", list, sizeof list)) {
        if (console) (void)syscall(SYS_write, 1, NO_SHELL, sizeof NO_SHELL - 1);
        wait_forever();
    }
    int passed = 0, failed = 0;
    // A first census with nothing run: the census's own pages are in before any count, so
    // faulting them in is not read as a program's growth.
    (void)census::settle(census::take(), "");
    if (!console) {
        ut_print("FAIL init: /dev/console does not open as descriptors 0, 1 and 2\n");
        failed++;
    }
    for (char* p = list; *p != '\0';) {
        char* e = p;
        while (*e != '\0' && *e != ',') e++;
        bool last = *e == '\0';
        *e = '\0';
        refresh_watchdog();
        census::Census before = census::take();
        int status = run_one(p);
        census::Growth leak = census::settle(before, p);
        bool ok = status == 0 && leak.what[0] == '\0';
        ut_print(ok ? "ok init: " : "FAIL init: ");
        ut_print(p);
        ut_print(status == 0 ? " passed" : " failed, wait status ");
        if (status != 0) print_number(status);
        if (leak.what[0] != '\0') {
            ut_print(status == 0 ? ", but leaked " : "; leaked ");
            ut_print(leak.what);
            ut_print(": ");
            print_number(leak.before);
            ut_print(" before, ");
            print_number(leak.after);
            ut_print(" after");
        }
        ut_print("\n");
        if (strcmp(leak.what, "processes") == 0) proc_list::print("init: left:");
        (ok ? passed : failed)++;
        p = last ? e : e + 1;
    }
    char num[12];
    utoa(static_cast<unsigned>(passed), num);
    ut_print(num);
    ut_print(" passed, ");
    utoa(static_cast<unsigned>(failed), num);
    ut_print(num);
    ut_print(" failed\n");
    syscall(KT_EXIT, failed);
    return failed;
}
