// Starting programs the ways a shell does, as uid 1000: vfork and rfork with a shared address
// space then execve, rfork sharing signal state then execve, rfork handing the child to init
// while the caller waits, a pipeline of two programs joined by pipes over dup2, and a SIGIO
// owner that exits. The first argument picks the part; the programs it starts are this one.
#include "proc_calls.h"
#include "rk_io.h"
#include "shared_vfork.h"

using uproc::exit_value;
using uproc::exited;
using uproc::on_signal;
using uproc::rlimit64;
using uproc::sigaction_rec;
using uproc::signaled;
using uproc::sleeping_in;
using uproc::stop_signal;
using uproc::stopped;
using uproc::term_signal;
using uproc::timespec;
using uproc::timeval;
using uproc::WNOHANG;
using uproc::WUNTRACED;
using uproc::SIGCONT;
using uproc::SIGKILL;
using uproc::SIGSTOP;
using uproc::SIGUSR1;
using uproc::ESRCH;

// Written by the programs this one starts, at the same address as the parent's copy
// (outside the anonymous namespace: the compiler must keep it in data).
volatile int marker = 0x600d;

namespace {

enum : int { RFFDG = 0x4, RFPROC = 0x10, RFMEM = 0x20, RFNOWAIT = 0x40, RFSIGSHARE = 0x4000 };
constexpr int RFPPWAIT = static_cast<int>(0x80000000u);
enum : int { EACCES = 13, F_GETOWN = 5, F_SETOWN = 6, O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200 };
constexpr int USER = 1000;
constexpr int CHILD_VALUE = 7;
constexpr char SELF[] = "/bin/spawn_test";
constexpr char TEXT[] = "a line through two programs\n";

// Argument vectors live in data: a child sharing the stack must not build them there.
char arg0[] = "spawn_test";
char part_stop[] = "stop", part_scribble[] = "scribble", part_sigdfl[] = "sigdfl";
char part_exit[] = "exit", part_emit[] = "emit", part_upper[] = "upper", part_crash[] = "crash";
char* const argv_stop[] = {arg0, part_stop, nullptr};
char* const argv_scribble[] = {arg0, part_scribble, nullptr};
char* const argv_sigdfl[] = {arg0, part_sigdfl, nullptr};
char* const argv_exit[] = {arg0, part_exit, nullptr};
char* const argv_emit[] = {arg0, part_emit, nullptr};
char* const argv_upper[] = {arg0, part_upper, nullptr};
char* const argv_crash[] = {arg0, part_crash, nullptr};

volatile int usr1_hits;
void on_usr1(int) { usr1_hits = usr1_hits + 1; }

void* handler_of(int sig) {
    sigaction_rec old{};
    return syscall(SYS_sigaction, sig, nullptr, &old) == 0 ? old.handler : reinterpret_cast<void*>(-1);
}

// Polls for pid's end for up to about five seconds; its status, or -1.
int reap_within(int pid) {
    int status = 0;
    for (int i = 0; i < 500; i++) {
        int r = wait4(pid, &status, WNOHANG, nullptr);
        if (r == pid) return status;
        if (r < 0) return -1;
        sleep_ms(10);
    }
    return -1;
}

// A child sharing the address space starts by rfork with these flags, or by vfork (0).
struct SharedFork {
    int rfork_flags;
    const char* name;
};
const SharedFork shared_forks[] = {{0, "vfork"},
                                   {RFPROC | RFMEM | RFFDG | RFPPWAIT, "rfork(RFMEM|RFPPWAIT)"}};

// The child's whole life after a shared fork, in the frame that forked: execve or _exit,
// nothing that writes the frames the parent returns through.
int exec_shared(const SharedFork& f, char* const* argv) {
    int pid = f.rfork_flags == 0 ? shared_vfork() : shared_rfork(f.rfork_flags);
    if (pid == 0) {
        execve(SELF, argv, nullptr);
        _exit(127);
    }
    return pid;
}

void line(char* buf, const char* a, const char* b) {
    size_t n = strlen(a);
    memcpy(buf, a, n);
    memcpy(buf + n, b, strlen(b) + 1);
}

void exec_from_shared_space() {
    for (const SharedFork& f : shared_forks) {
        char what[96];
        // The program started stops itself: the parent runs again at the execve, and the new
        // program is an ordinary child that stops and continues.
        int pid = exec_shared(f, argv_stop);
        int s = uproc::reap(pid, WUNTRACED);
        line(what, f.name, " + execve: the parent runs on and sees the new program stop");
        ut_check(pid > 0 && stopped(s) && stop_signal(s) == SIGSTOP, what);
        ::kill(pid, SIGCONT);
        s = uproc::reap(pid);
        line(what, f.name, " + execve: continued, it exits with its value");
        ut_check(exited(s) && exit_value(s) == CHILD_VALUE, what);

        // The new program writes its own copy of marker, never the parent's.
        pid = exec_shared(f, argv_scribble);
        s = uproc::reap(pid);
        line(what, f.name, " + execve: the new program runs in an address space of its own");
        ut_check(exited(s) && exit_value(s) == CHILD_VALUE && marker == 0x600d, what);
    }
}

void exec_with_shared_signals() {
    usr1_hits = 0;
    on_signal(SIGUSR1, on_usr1);
    int pid = shared_rfork(RFPROC | RFFDG | RFSIGSHARE);
    if (pid == 0) {
        execve(SELF, argv_sigdfl, nullptr);
        _exit(127);
    }
    int s = uproc::reap(pid);
    ut_check(exited(s) && exit_value(s) == 0,
             "rfork(RFSIGSHARE) + execve: the new program starts with defaults");
    ut_check(handler_of(SIGUSR1) == reinterpret_cast<void*>(on_usr1), "and the parent keeps its handler");
    if (handler_of(SIGUSR1) == reinterpret_cast<void*>(on_usr1)) ::kill(getpid(), SIGUSR1);
    ut_check(usr1_hits == 1, "which still runs");
    on_signal(SIGUSR1, nullptr);
}

// rfork(RFNOWAIT|RFPPWAIT) in a child of this program: the child, handed to init, either
// executes a program or exits; the caller goes on in both cases.
void handed_to_init() {
    struct Case {
        bool exec;
        const char* what;
    };
    static const Case cases[] = {
        {true, "rfork(RFNOWAIT|RFPPWAIT): the caller goes on once init's new child executes"},
        {false, "rfork(RFNOWAIT|RFPPWAIT): the caller goes on once init's new child exits"},
    };
    for (const Case& c : cases) {
        int caller = uproc::spawn([&c] {
            int pid = shared_rfork(RFPROC | RFFDG | RFNOWAIT | RFPPWAIT);
            if (pid == 0) {
                if (c.exec) execve(SELF, argv_exit, nullptr);
                _exit(0);
            }
            return pid > 0 ? CHILD_VALUE : 1;
        });
        int s = reap_within(caller);
        if (s == -1) {  // stuck: it must at least die of SIGKILL
            ut_check(sleeping_in(caller, "ppwait"), "(the caller sleeps in ppwait)");
            ::kill(caller, SIGKILL);
            ut_check(reap_within(caller) != -1, "(and SIGKILL ends it)");
        }
        ut_check(exited(s) && exit_value(s) == CHILD_VALUE, c.what);
    }
}

// What a shell does for "emit | upper": two children, each with a pipe end on its standard
// input or output, then execve; the parent reads the last pipe.
int start_stage(char* const* argv, int in, int out, const int* close_fds, int nclose) {
    int pid = fork();
    if (pid != 0) return pid;
    if (in >= 0 && dup2(in, 0) != 0) _exit(126);
    if (out >= 0 && dup2(out, 1) != 1) _exit(126);
    for (int i = 0; i < nclose; i++) close(close_fds[i]);
    execve(SELF, argv, nullptr);
    _exit(127);
}

void pipeline() {
    int a[2], b[2];
    ut_check(make_pipe(a) == 0 && make_pipe(b) == 0, "two pipes");
    int saved_out = dup(1);
    const int all[] = {a[0], a[1], b[0], b[1], saved_out};
    int emit = start_stage(argv_emit, -1, a[1], all, 5);
    int upper = start_stage(argv_upper, a[0], b[1], all, 5);
    close(a[0]);
    close(a[1]);
    close(b[1]);
    close(saved_out);
    static char got[128];
    int total = 0, r;
    while (total < static_cast<int>(sizeof got) - 1 &&
           (r = read(b[0], got + total, sizeof got - 1 - total)) > 0)
        total += r;
    got[total] = '\0';
    close(b[0]);
    bool same = total == static_cast<int>(sizeof TEXT - 1);
    for (int i = 0; same && i < total; i++) {
        char c = TEXT[i];
        same = got[i] == (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    ut_check(same, "emit | upper: the text arrives through both programs, upper-cased, then end of file");
    int se = uproc::reap(emit), su = uproc::reap(upper);
    ut_check(exited(se) && exit_value(se) == 0 && exited(su) && exit_value(su) == 0, "both stages exit 0");
}

void sigio_owner_exits() {
    int fds[2];
    make_pipe(fds);
    int pid = uproc::spawn([] {
        for (;;) sleep_ms(10);
        return 0;
    });
    ut_check(fcntl(fds[0], F_SETOWN, pid) == 0 && fcntl(fds[0], F_GETOWN) == pid,
             "a child owns a pipe's SIGIO");
    ::kill(pid, SIGKILL);
    uproc::reap(pid);
    ut_check(fcntl(fds[0], F_GETOWN) == 0, "once it is reaped the pipe has no owner");
    close(fds[0]);
    close(fds[1]);
}

// A crash leaves a core file under the template's name ("%N.core.%I"), the caller's, that
// reads back as an ELF core; with a core limit of 0 nothing is written and the status says so.
void core_files() {
    constexpr int WCOREFLAG = 0x80, SIGSEGV = 11, RLIMIT_CORE = 4;
    ut_check(syscall(SYS_chdir, "/tmp") == 0, "into /tmp, where uid 1000 may make files");
    int pid = fork();
    if (pid == 0) {
        rlimit64 any = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};  // init runs tests with none
        syscall(SYS_setrlimit, RLIMIT_CORE, &any);
        execve(SELF, argv_crash, nullptr);
        _exit(127);
    }
    int s = uproc::reap(pid);
    ut_check(signaled(s) && term_signal(s) == SIGSEGV && (s & WCOREFLAG), "a crash: SIGSEGV, core dumped");
    int fd = syscall(SYS_open, "spawn_test.core.0", O_RDONLY, 0);
    uint8_t head[52] = {};
    k_stat st{};
    bool elf = fd >= 0 && read(fd, head, sizeof head) == sizeof head && head[0] == 0x7f && head[1] == 'E' &&
               head[2] == 'L' && head[3] == 'F' && head[16] == 4 && head[17] == 0;
    ut_check(elf, "spawn_test.core.0 opens and starts with an ELF core header");
    ut_check(fd >= 0 && fstat(fd, &st) == 0 && (st.mode & 07777) == 0660 && st.uid == USER && st.size > 4096,
             "the core is the crashing user's, mode 0660, with its segments behind the header");
    if (fd >= 0) close(fd);

    pid = fork();
    if (pid == 0) {
        rlimit64 none = {0, 0};
        syscall(SYS_setrlimit, RLIMIT_CORE, &none);
        execve(SELF, argv_crash, nullptr);
        _exit(127);
    }
    s = uproc::reap(pid);
    fd = syscall(SYS_open, "spawn_test.core.1", O_RDONLY, 0);
    ut_check(signaled(s) && term_signal(s) == SIGSEGV && !(s & WCOREFLAG) && fd < 0,
             "with a core limit of 0: no core file and no core flag");
    if (fd >= 0) close(fd);

    // Every numbered name taken: the last one is rewritten, but only when it is a regular
    // file of one link; a symbolic or hard link there must not aim the dump at another file.
    static const char VICTIM[] = "spawn_test.victim";
    static const char* const NAMES[] = {"spawn_test.core.1", "spawn_test.core.2", "spawn_test.core.3"};
    static const char LAST[] = "spawn_test.core.4";
    for (const char* n : NAMES) {
        fd = syscall(SYS_open, n, O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) close(fd);
    }
    fd = syscall(SYS_open, VICTIM, O_WRONLY | O_CREAT, 0600);
    bool made = fd >= 0 && write(fd, "keep", 4) == 4;
    if (fd >= 0) close(fd);
    auto crash = [] {
        int child = fork();
        if (child == 0) {
            rlimit64 any = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
            syscall(SYS_setrlimit, RLIMIT_CORE, &any);
            execve(SELF, argv_crash, nullptr);
            _exit(127);
        }
        return uproc::reap(child);
    };
    auto victim_kept = [] {
        char got[8] = {};
        int vfd = syscall(SYS_open, VICTIM, O_RDONLY, 0);
        bool kept = vfd >= 0 && read(vfd, got, sizeof got) == 4 && got[0] == 'k' && got[3] == 'p';
        if (vfd >= 0) close(vfd);
        return kept;
    };
    bool linked = syscall(SYS_symlink, VICTIM, LAST) == 0;
    s = crash();
    ut_check(made && linked && signaled(s) && !(s & WCOREFLAG) && victim_kept(),
             "the last core name a symbolic link: no core, the file it names untouched");
    syscall(SYS_unlink, LAST);
    linked = syscall(SYS_link, VICTIM, LAST) == 0;
    s = crash();
    ut_check(linked && signaled(s) && !(s & WCOREFLAG) && victim_kept(),
             "the last core name a second link of a file: no core, the file untouched");
    syscall(SYS_unlink, LAST);
    fd = syscall(SYS_open, LAST, O_WRONLY | O_CREAT, 0600);
    made = fd >= 0 && write(fd, "old bytes", 9) == 9;
    if (fd >= 0) close(fd);
    s = crash();
    fd = syscall(SYS_open, LAST, O_RDONLY, 0);
    elf = fd >= 0 && read(fd, head, sizeof head) == sizeof head && head[0] == 0x7f && head[1] == 'E';
    ut_check(made && signaled(s) && (s & WCOREFLAG) && elf,
             "a plain file at the last core name is truncated and rewritten as the core");
    if (fd >= 0) close(fd);
    for (const char* n : NAMES) syscall(SYS_unlink, n);
    syscall(SYS_unlink, LAST);
    syscall(SYS_unlink, VICTIM);
    syscall(SYS_unlink, "spawn_test.core.0");
    syscall(SYS_chdir, "/");
}

// Privileges uid 1000 lacks: chroot, and devices whose nodes do not let it in.
void access_checks() {
    ut_check(fails(syscall(SYS_chroot, "/"), 1), "chroot as uid 1000: EPERM");
    ut_check(fails(syscall(SYS_chroot, reinterpret_cast<const char*>(0xc0100000)), 1),
             "chroot of a kernel address as uid 1000: EPERM before the path is read");
    struct Case {
        const char* path;
        int flags, error;  // error 0: it opens
        const char* what;
    };
    static const Case cases[] = {
        {"/dev/klog", O_RDONLY, EACCES, "/dev/klog (0600 root) for reading: EACCES"},
        {"/dev/console", O_RDWR, EACCES, "/dev/console (0700 root): EACCES"},
        {"/dev/console", O_WRONLY, EACCES, "/dev/console for writing only: EACCES"},
        {"/dev/ttyd0", O_WRONLY, EACCES, "/dev/ttyd0 (0700 root): EACCES"},
        {"/dev/stdout", O_WRONLY, 0, "/dev/stdout (0666) opens"},
        {"/dev/fd/0", O_RDONLY, 0, "/dev/fd/0 (0666) opens"},
        {SELF, O_RDONLY, 0, "this program (0555) opens for reading"},
    };
    for (const Case& c : cases) {
        int fd = syscall(SYS_open, c.path, c.flags, 0);
        ut_check(c.error == 0 ? fd >= 0 : fails(fd, c.error), c.what);
        if (fd >= 0) close(fd);
    }
}

// The started programs' parts; each ends the process with its verdict.
// A set-user-id program started with descriptors 0 to 2 closed finds them open on /dev/null,
// so a file it opens cannot become its standard output. The copy is made while still root.
constexpr const char* SETID_COPY = "/tmp/spawn_test.setid";

void make_setid_copy() {
    static uint8_t image[512 * 1024];
    int in = syscall(SYS_open, "/bin/spawn_test", O_RDONLY, 0);
    int n = in >= 0 ? read(in, image, sizeof image) : -1;
    if (in >= 0) close(in);
    int out = syscall(SYS_open, SETID_COPY, O_WRONLY | O_CREAT, 0700);
    bool ok = n > 0 && n < static_cast<int>(sizeof image) && out >= 0 && write(out, image, n) == n &&
              syscall(SYS_fchmod, out, 04755) == 0;
    if (out >= 0) close(out);
    ut_check(ok, "a set-user-id copy of this program in /tmp");
}

void setid_with_std_closed() {
    int pid = fork();
    if (pid == 0) {
        for (int fd = 0; fd <= 2; fd++) close(fd);
        char* const argv[] = {const_cast<char*>("spawn_test"), const_cast<char*>("stdcheck"), nullptr};
        execve(SETID_COPY, argv, nullptr);
        _exit(91);
    }
    int status = -1;
    ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && exited(status) && exit_value(status) == 0,
             "a set-user-id program started with 0-2 closed runs as its owner with them on /dev/null");
    (void)syscall(SYS_unlink, SETID_COPY);
}

int stdcheck() {
    k_stat null_st, st;
    if (syscall(SYS_geteuid) != 0 || syscall(SYS_stat, "/dev/null", &null_st) != 0) return 1;
    for (int fd = 0; fd <= 2; fd++)
        if (fstat(fd, &st) != 0 || st.rdev != null_st.rdev) return 2;
    return 0;
}

int started(const char* part) {
    if (strcmp(part, "stdcheck") == 0) return stdcheck();
    if (strcmp(part, "stop") == 0) {
        ::kill(getpid(), SIGSTOP);
        return CHILD_VALUE;
    }
    if (strcmp(part, "scribble") == 0) {
        marker = 0x0bad;
        return marker == 0x0bad ? CHILD_VALUE : 1;
    }
    if (strcmp(part, "sigdfl") == 0) return handler_of(SIGUSR1) == nullptr ? 0 : 1;
    if (strcmp(part, "exit") == 0) return 0;
    if (strcmp(part, "crash") == 0) {
        *reinterpret_cast<volatile int*>(0x10) = 1;
        return 1;
    }
    if (strcmp(part, "emit") == 0) return write(1, TEXT, sizeof TEXT - 1) == sizeof TEXT - 1 ? 0 : 1;
    if (strcmp(part, "upper") == 0) {
        char buf[64];
        int r;
        while ((r = read(0, buf, sizeof buf)) > 0) {
            for (int i = 0; i < r; i++)
                if (buf[i] >= 'a' && buf[i] <= 'z') buf[i] = static_cast<char>(buf[i] - 'a' + 'A');
            if (write(1, buf, r) != r) return 1;
        }
        return r == 0 ? 0 : 1;
    }
    return 125;
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    const char* part = argc > 1 ? argv[1] : "";
    if (strcmp(part, "init") != 0) _exit(started(part));
    make_setid_copy();
    ut_check(syscall(SYS_setuid, USER) == 0, "the tests run as uid 1000");
    setid_with_std_closed();
    exec_from_shared_space();
    exec_with_shared_signals();
    handed_to_init();
    pipeline();
    sigio_owner_exits();
    core_files();
    access_checks();
    ut_done();
}
