// The process file system from user space: mounted on /proc, its root lists the processes,
// status, map, rlimit and curproc read as they should, and a child is debugged through its
// ctl, mem and regs files (attach, wait, step, memory read and write, registers, detach).
// Hostile uses as root and as uid 1000: another user's files refused, registers written
// while the process runs, huge and kernel offsets in mem, bad control words, a process that
// exits while its files are open.
#include "proc_calls.h"
#include "rk_io.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::sleep_ms;

enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_EXCL = 0x800 };
enum : int { EPERM = 1, ENOENT = 2, EIO = 5, EACCES = 13, EBUSY = 16, EINVAL = 22, EFBIG = 27, EOPNOTSUPP = 45,
             EMSGSIZE = 40 };
constexpr int USER = 1000;
constexpr uint32_t PIOCSTATUS = 0x40147006, PIOCGFL = 0x40047007, PIOCSFL = 0x80007003;

volatile int target_word = 0x1234;

struct procfs_status_rec {
    int32_t state;
    uint32_t flags, events, why, val;
};

bool same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

struct regs {
    uint32_t fs, es, ds, edi, esi, ebp, isp, ebx, edx, ecx, eax;
    uint32_t trapno, err, eip, cs, eflags, esp, ss, gs;
};
static_assert(sizeof(regs) == 76);

int open_path(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }

// "/proc/<pid>/<name>" into buf.
const char* node(char* buf, int pid, const char* name) {
    char num[12];
    utoa(static_cast<unsigned>(pid), num);
    size_t n = 0;
    for (const char* s = "/proc/"; *s; s++) buf[n++] = *s;
    for (const char* s = num; *s; s++) buf[n++] = *s;
    if (name != nullptr) {
        buf[n++] = '/';
        for (const char* s = name; *s; s++) buf[n++] = *s;
    }
    buf[n] = '\0';
    return buf;
}

// The whole of a text node into buf (NUL-terminated); its length or -1.
int slurp(const char* path, char* buf, int size) {
    int fd = open_path(path, O_RDONLY);
    if (fd < 0) return -1;
    int n = read(fd, buf, static_cast<size_t>(size - 1));
    close(fd);
    if (n >= 0) buf[n] = '\0';
    return n;
}

bool contains(const char* hay, const char* needle) {
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (same(hay, needle, n)) return true;
    return false;
}

int ctl(int pid, const char* word) {
    char path[40];
    int fd = open_path(node(path, pid, "ctl"), O_WRONLY);
    if (fd < 0) return -1;
    int r = write(fd, word, strlen(word));
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

// A child that spins until its word changes, then exits with 0.
int spinner() {
    int pid = fork();
    if (pid == 0) {
        while (target_word == 0x1234) {
        }
        _exit(target_word == 0x5678 ? 0 : 1);
    }
    return pid;
}

void mount_proc() {
    (void)syscall(SYS_mkdir, "/proc", 0755);
    ut_check(syscall(SYS_mount, "procfs", "/proc", 0, nullptr) == 0, "procfs mounts on /proc");
}

void listing() {
    int fd = open_path("/proc", O_RDONLY);
    ut_check(fd >= 0, "/proc opens");
    static char buf[4096];
    long base = 0;
    int n = syscall(SYS_getdirentries, fd, buf, sizeof buf, &base);
    ut_check(n > 0 && n % 20 == 0, "the root reads in 20-byte records");
    bool dot = false, cur = false, init = false, self = false;
    char me[12];
    utoa(static_cast<unsigned>(uproc::getpid()), me);
    for (int off = 0; off + 20 <= n; off += 20) {
        const char* name = buf + off + 8;
        dot |= strcmp(name, ".") == 0;
        cur |= strcmp(name, "curproc") == 0;
        init |= strcmp(name, "1") == 0;
        self |= strcmp(name, me) == 0;
    }
    ut_check(dot && cur && init && self, "the root lists ., curproc, init and this process");
    (void)syscall(SYS_lseek, fd, 0, 30, 0, 0);
    ut_check(fails(syscall(SYS_getdirentries, fd, buf, sizeof buf, &base), EINVAL), "a directory offset of 30 is EINVAL");
    close(fd);
    char link[16] = {};
    int len = syscall(SYS_readlink, "/proc/curproc", link, sizeof link - 1);
    ut_check(len > 0 && strcmp(link, me) == 0, "curproc links to this process's directory");
}

void text_files() {
    int me = uproc::getpid();
    char path[40];
    static char text[8192];
    ut_check(slurp(node(path, me, "status"), text, sizeof text) > 0 && contains(text, "procfs_test ") &&
                 text[strlen(text) - 1] == '\n',
             "status starts with the command name and ends the line");
    int n = slurp(node(path, me, "map"), text, sizeof text);
    ut_check(n > 0 && same(text, "0x", 2) && contains(text, " r") && contains(text, " default"),
             "map lists the mappings with their protections and objects");
    int fd = open_path(node(path, me, "map"), O_RDONLY);
    char small[8];
    ut_check(fails(read(fd, small, sizeof small), EFBIG), "map into a buffer smaller than a line: EFBIG");
    ut_check(pread(fd, text, sizeof text, 10) == 0, "map at an offset other than 0 reads nothing");
    close(fd);
    ut_check(slurp(node(path, me, "rlimit"), text, sizeof text) > 0 && contains(text, "cpu -1 -1\n") &&
                 contains(text, "nofile "),
             "rlimit names the limits and shows -1 for infinity");
    fd = open_path(node(path, me, "status"), O_RDONLY);
    ut_check(pread(fd, text, sizeof text, 100000) == 0, "status past its end reads nothing");
    close(fd);
    ut_check(slurp(node(path, me, "etype"), text, sizeof text) > 0, "etype names the ABI");
    ut_check(fails(open_path("/proc/0/regs", O_RDONLY), ENOENT), "regs of a system process: ENOENT");
    ut_check(fails(open_path("/proc/99999/status", O_RDONLY), ENOENT), "a pid without a process: ENOENT");
    ut_check(fails(open_path("/proc/123456/status", O_RDONLY), ENOENT), "a pid above the limit: ENOENT");
}

// Debugs a child of ours through ctl, mem and regs; 0 or the first failed step.
int debug_child() {
    int pid = spinner();
    char path[40];
    int rfd = open_path(node(path, pid, "regs"), O_RDWR);
    if (rfd < 0) return 1;
    regs r{};
    if (read(rfd, &r, sizeof r) != sizeof r) return 2;
    if (!fails(write(rfd, &r, sizeof r), EBUSY)) return 3;  // it runs
    if (ctl(pid, "attach") < 0) return 4;
    if (ctl(pid, "wait\n") < 0) return 5;
    if (!fails(ctl(pid, "attach"), EBUSY)) return 6;
    int mfd = open_path(node(path, pid, "mem"), O_RDWR);
    if (mfd < 0) return 7;
    if (!fails(open_path(path, O_WRONLY | O_EXCL), EBUSY)) return 8;
    int word = 0;
    auto addr = reinterpret_cast<uintptr_t>(&target_word);
    if (pread(mfd, &word, sizeof word, addr) != sizeof word || word != 0x1234) return 9;
    // Hostile offsets: past user space and at a kernel address the read ends; no memory: EFAULT.
    if (pread(mfd, &word, sizeof word, 0xc0100000LL) != 0) return 10;
    if (pread(mfd, &word, sizeof word, 0x7fffffffffffLL) != 0) return 11;
    if (!fails(pread(mfd, &word, sizeof word, 0x1000), EFAULT_)) return 12;
    if (read(rfd, &r, sizeof r) != sizeof r || r.eip == 0 || r.eip >= 0xc0000000u) return 13;
    if (pwrite(rfd, &r, sizeof r, 0) != sizeof r) return 14;  // stopped: accepted
    if (ctl(pid, "step") < 0 || ctl(pid, "wait") < 0) return 15;
    word = 0x5678;
    if (pwrite(mfd, &word, sizeof word, addr) != sizeof word) return 16;
    procfs_status_rec st{};
    if (ioctl(mfd, PIOCSTATUS, &st) != 0 || st.state != 0) return 17;
    if (ctl(pid, "detach") < 0) return 18;
    close(mfd);
    close(rfd);
    int s = uproc::reap(pid);
    if (!exited(s) || exit_value(s) != 0) return 19;
    return 0;
}

void control_words() {
    int me = uproc::getpid();
    ut_check(fails(ctl(me, "attach"), EINVAL), "attach to oneself: EINVAL");
    ut_check(fails(ctl(me, "bogus"), EOPNOTSUPP), "an unknown word: EOPNOTSUPP");
    ut_check(fails(ctl(me, "123456789"), EMSGSIZE), "a 9-byte write: EMSGSIZE");
    int pid = spinner();
    ut_check(ctl(pid, "kill") == 4, "kill posts SIGKILL");
    int s = uproc::reap(pid);
    ut_check(uproc::signaled(s) && uproc::term_signal(s) == uproc::SIGKILL, "the child died of SIGKILL");
    char path[40];
    int fd = open_path(node(path, me, "status"), O_RDONLY);
    uint32_t flags = 1;
    ut_check(ioctl(fd, PIOCSFL, 1) == 0 && ioctl(fd, PIOCGFL, &flags) == 0 && flags == 1,
             "the stop-event flags are set and read back");
    (void)ioctl(fd, PIOCSFL, 0);
    close(fd);
}

// A process that exits and is reaped while its files are open: reads fail, nothing breaks.
void exit_while_open() {
    int pid = uproc::spawn([] {
        sleep_ms(50);
        return 0;
    });
    char path[40];
    int sfd = open_path(node(path, pid, "status"), O_RDONLY);
    int mfd = open_path(node(path, pid, "mem"), O_RDONLY);
    ut_check(sfd >= 0 && mfd >= 0, "a child's status and mem open");
    uproc::reap(pid);
    char buf[256];
    int word;
    ut_check(read(sfd, buf, sizeof buf) == -1, "status of a reaped process fails");
    ut_check(pread(mfd, &word, sizeof word, reinterpret_cast<uintptr_t>(&target_word)) == -1,
             "mem of a reaped process fails");
    close(sfd);
    close(mfd);
    ut_check(fails(open_path(path, O_RDONLY), ENOENT), "its files are gone");
}

// As uid 1000, in a fresh program (setuid marks the process set-id, whose files no one but
// the superuser may debug; the exec clears that): the root parent's files are refused, a
// child of one's own is debugged.
int as_user() {
    char path[40];
    int root = uproc::getppid();
    if (!fails(open_path(node(path, root, "mem"), O_RDONLY), EACCES)) return 1;
    if (!fails(open_path(node(path, root, "regs"), O_RDONLY), EACCES)) return 2;
    if (!fails(open_path(node(path, root, "ctl"), O_WRONLY), EACCES)) return 3;
    char text[512];
    if (slurp(node(path, root, "status"), text, sizeof text) <= 0) return 4;
    int fd = open_path(path, O_RDONLY);
    procfs_status_rec st{};
    if (!fails(ioctl(fd, PIOCSTATUS, &st), EPERM)) return 5;
    close(fd);
    if (int r = debug_child(); r != 0) return 10 + r;
    if (!fails(syscall(SYS_unmount, "/proc", 0), EPERM)) return 40;
    return 0;
}


constexpr char SELF[] = "/bin/procfs_test";

int run_as_user() {
    int pid = fork();
    if (pid == 0) {
        char arg0[] = "procfs_test", arg1[] = "user";
        char* argv[] = {arg0, arg1, nullptr};
        if (syscall(SYS_setuid, USER) != 0) _exit(100);
        execve(SELF, argv, nullptr);
        _exit(101);
    }
    return uproc::reap(pid);
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "user") == 0) _exit(as_user());
    mount_proc();
    listing();
    text_files();
    int r = debug_child();
    ut_check(r == 0, "a child debugged as root through ctl, mem and regs");
    if (r != 0) {
        char num[12];
        utoa(static_cast<unsigned>(r), num);
        ut_print(num);
    }
    control_words();
    exit_while_open();
    int s = run_as_user();
    ut_check(exited(s) && exit_value(s) == 0, "as uid 1000: the superuser's files refused, one's own child debugged");
    if (!exited(s) || exit_value(s) != 0) {
        char num[12];
        utoa(static_cast<unsigned>(exit_value(s)), num);
        ut_print(num);
    }
    ut_check(syscall(SYS_unmount, "/proc", 0) == 0, "procfs unmounts");
    ut_done();
}
