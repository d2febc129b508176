// Pseudo-terminal pairs from user space: canonical and raw input with echo, output
// processing, job control from the terminal (SIGTTIN, ^C, ^Z and SIGCONT), the controlling
// terminal, hang-up when the master closes, revoke, the same calls from uid 1000 with hostile
// arguments, and a login daemon's session handed to uid 1000. Each part takes its own pair so that none sees another's leftovers.
#include "proc_calls.h"

using namespace uproc;

namespace {

enum : int { O_RDONLY = 0, O_RDWR = 2, O_NONBLOCK = 4 };
enum : int { ENOENT = 2, EIO = 5, EBADF = 9, EACCES = 13, EFAULT = 14, EBUSY = 16, EINVAL = 22, ENOTTY = 25,
             EAGAIN = 35, ENXIO = 6 };
enum : int { SIGTTIN = 21, SIGTTOU = 22, SIGINFO = 29 };
enum : unsigned {
    TIOCGETA = 0x402c7413, TIOCSETA = 0x802c7414, TIOCSCTTY = 0x20007461, TIOCSPGRP = 0x80047476,
    TIOCGPGRP = 0x40047477, TIOCCONS = 0x80047462, TIOCSETD = 0x8004741b, TIOCSTI = 0x80017472,
    TIOCSIG = 0x2000745f, TIOCPKT = 0x80047470, TIOCFLUSH = 0x80047410, TIOCNOTTY = 0x20007471,
    TIOCGETP = 0x40067408, TIOCSETP = 0x80067409, FIONREAD = 0x4004667f, TIOCOUTQ = 0x40047473,
};
constexpr uint32_t ICANON = 0x100, ECHO = 0x8, TOSTOP = 0x400000, NOKERNINFO = 0x2000000;
constexpr int VMIN = 16, VTIME = 17;
constexpr int USER = 1000;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;

struct termios {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_cc[20];
    uint32_t c_ispeed, c_ospeed;
};
static_assert(sizeof(termios) == 44);

struct pollfd {
    int fd;
    short events, revents;
};

int open_path(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
int rd(int fd, void* buf, int n) { return syscall(SYS_read, fd, buf, n); }
int wr(int fd, const char* s) { return syscall(SYS_write, fd, s, strlen(s)); }
int ioc(int fd, unsigned cmd, void* arg) { return syscall(SYS_ioctl, fd, cmd, arg); }
bool fails(int r, int err) { return r == -1 && errno == err; }

// Master and slave of pair "p<c>".
struct Pair {
    int m = -1, s = -1;
    explicit Pair(char c, bool slave = true) {
        char mp[] = "/dev/ptyp0", sp[] = "/dev/ttyp0";
        mp[9] = sp[9] = c;
        m = open_path(mp, O_RDWR);
        if (slave) s = open_path(sp, O_RDWR);
    }
    // The master first: a slave's close waits for its output to drain while a master is open.
    ~Pair() {
        if (m >= 0) close(m);
        if (s >= 0) close(s);
    }
};

// What the master reads now (without waiting), as text.
const char* drain(int m) {
    static char buf[256];
    int fl = fcntl(m, 4 /* F_SETFL */, O_NONBLOCK);
    int n = rd(m, buf, sizeof buf - 1);
    (void)fl;
    fcntl(m, 4, 0);
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

bool contains(const char* hay, const char* needle) {
    for (; *hay != '\0'; hay++) {
        size_t i = 0;
        while (needle[i] != '\0' && hay[i] == needle[i]) i++;
        if (needle[i] == '\0') return true;
    }
    return false;
}

bool read_is(int fd, const char* want) {
    char buf[128];
    int n = rd(fd, buf, sizeof buf - 1);
    if (n < 0) return false;
    buf[n] = '\0';
    return strcmp(buf, want) == 0;
}

void set_raw(int s, int vmin, int vtime) {
    termios t;
    ioc(s, TIOCGETA, &t);
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = static_cast<uint8_t>(vmin);
    t.c_cc[VTIME] = static_cast<uint8_t>(vtime);
    ioc(s, TIOCSETA, &t);
}

void canonical_and_raw() {
    Pair p('0');
    ut_check(p.m >= 0 && p.s >= 0, "a pair opens, master first");
    ut_check(wr(p.m, "ab\x7f" "c\r") == 5, "the master types a line with an erase");
    ut_check(read_is(p.s, "ac\n"), "the slave reads the edited line, CR taken as NL");
    ut_check(strcmp(drain(p.m), "ab\b \bc\r\n") == 0, "the echo rubs out and ends in CR NL");
    wr(p.m, "one two\x17three\x15last\n");
    ut_check(read_is(p.s, "last\n"), "word erase and kill edit the line");
    drain(p.m);
    ut_check(wr(p.s, "out\n") == 4 && strcmp(drain(p.m), "out\r\n") == 0, "slave output gets CR before NL");

    set_raw(p.s, 1, 0);
    wr(p.m, "x\x7fy");
    char buf[8];
    ut_check(rd(p.s, buf, sizeof buf) == 3 && buf[1] == 0x7f, "raw input passes erase characters through");
    ut_check(strcmp(drain(p.m), "") == 0, "without ECHO nothing comes back");
    set_raw(p.s, 0, 0);
    ut_check(rd(p.s, buf, sizeof buf) == 0, "VMIN 0 VTIME 0 reads nothing at once");
    set_raw(p.s, 1, 0);
    fcntl(p.s, 4, O_NONBLOCK);
    ut_check(fails(rd(p.s, buf, sizeof buf), EAGAIN), "a non-blocking read without data is EAGAIN");
    fcntl(p.s, 4, 0);
    int n = -1;
    wr(p.m, "abc");
    ut_check(ioc(p.s, FIONREAD, &n) == 0 && n == 3, "FIONREAD counts raw input");

    pollfd pf[2] = {{p.m, 1, 0}, {p.s, 1, 0}};
    ut_check(syscall(SYS_poll, pf, 2, 0) == 1 && pf[1].revents == 1 && pf[0].revents == 0,
             "poll: the slave has input, the master nothing");
    rd(p.s, buf, sizeof buf);
    wr(p.s, "z");
    pf[0].revents = pf[1].revents = 0;
    ut_check(syscall(SYS_poll, pf, 2, 0) == 1 && pf[0].revents == 1, "poll: the master has output");
}

void packet_mode() {
    Pair p('1');
    int on = 1, both = 2;
    ut_check(ioc(p.m, TIOCPKT, &on) == 0, "packet mode on the master");
    ioc(p.s, TIOCFLUSH, &both);
    char buf[8];
    ut_check(rd(p.m, buf, sizeof buf) == 1 && buf[0] == 0x02, "a write flush is one status byte");
    wr(p.s, "hi");
    ut_check(rd(p.m, buf, sizeof buf) == 3 && buf[0] == 0 && buf[1] == 'h', "data comes behind a 0 byte");
}

// A session leader with the slave as controlling terminal; the body runs there. The leader
// ignores the SIGHUP its own closing of the master sends it.
template <typename F>
int in_session(char pair, F body) {
    return spawn([=] {
        sigaction_rec ign{reinterpret_cast<void*>(1), 0, {}};
        syscall(SYS_sigaction, SIGHUP, &ign, nullptr);
        if (syscall(SYS_setsid) < 0) return 90;
        Pair p(pair);
        if (p.s < 0 || ioc(p.s, TIOCSCTTY, nullptr) != 0) return 91;
        return body(p);
    });
}

// A child in a group of its own made the foreground group; body runs once it is.
template <typename F>
int foreground(Pair& p, F body) {
    int pid = spawn([&] {
        syscall(SYS_setpgid, 0, 0);
        int g = 0;
        while (ioc(p.s, TIOCGPGRP, &g) != 0 || g != getpid()) sleep_ms(2);
        return body();
    });
    syscall(SYS_setpgid, pid, pid);
    ioc(p.s, TIOCSPGRP, &pid);
    return pid;
}

void job_control() {
    int pid = in_session('2', [](Pair& p) {
        int fails_seen = 0;
        sigaction_rec ign{reinterpret_cast<void*>(1), 0, {}};  // SIG_IGN: the "shell" changes groups
        syscall(SYS_sigaction, SIGTTOU, &ign, nullptr);
        int me = getpid(), got = -1;
        if (ioc(p.s, TIOCGPGRP, &got) != 0 || got != me) fails_seen |= 1;

        // A background reader gets SIGTTIN.
        int bg = spawn([&] {
            syscall(SYS_setpgid, 0, 0);
            on_signal(SIGTTIN, [](int) { _exit(42); });
            char c;
            rd(p.s, &c, 1);
            return 1;
        });
        int s = reap(bg);
        if (!exited(s) || exit_value(s) != 42) fails_seen |= 2;

        // ^C on the line kills the foreground group's reader.
        int fg = foreground(p, [&] {
            char c;
            rd(p.s, &c, 1);
            return 5;
        });
        signal_when_asleep(fg, "ttyin", 0);
        wr(p.m, "\x03");
        s = reap(fg);
        if (!signaled(s) || term_signal(s) != SIGINT) fails_seen |= 4;

        // ^Z stops the reader, SIGCONT resumes it, and it reads the next line.
        fg = foreground(p, [&] { return read_is(p.s, "ok\n") ? 0 : 6; });
        signal_when_asleep(fg, "ttyin", 0);
        wr(p.m, "\x1a");
        s = reap(fg, WUNTRACED);
        if (!stopped(s) || stop_signal(s) != SIGTSTP) fails_seen |= 8;
        kill(fg, SIGCONT);
        signal_when_asleep(fg, "ttyin", 0);
        wr(p.m, "ok\n");
        s = reap(fg);
        if (!exited(s) || exit_value(s) != 0) fails_seen |= 16;
        return fails_seen;
    });
    int s = reap(pid);
    ut_check(exited(s), "the session leader ended");
    int v = exit_value(s);
    ut_check(v < 64 || v == 0, "the session took its terminal");
    ut_check((v & 1) == 0, "TIOCSCTTY makes the leader's group the foreground group");
    ut_check((v & 2) == 0, "a background reader gets SIGTTIN");
    ut_check((v & 4) == 0, "^C sends SIGINT to the foreground group");
    ut_check((v & 8) == 0, "^Z stops the foreground reader with SIGTSTP");
    ut_check((v & 16) == 0, "after SIGCONT the reader gets the next line");
}

volatile int infos;

// ^T sends SIGINFO to the foreground group and prints the status line on the terminal;
// NOKERNINFO keeps the line back but not the signal.
void status_key() {
    int pid = in_session('a', [](Pair& p) {
        on_signal(SIGINFO, [](int) { infos = infos + 1; });
        int r = 0;
        wr(p.m, "\x14");
        const char* line = drain(p.m);
        if (!contains(line, "load: ") || !contains(line, "cmd: pty_test ") || !contains(line, "[running]")) r |= 1;
        if (infos != 1) r |= 2;
        termios t;
        ioc(p.s, TIOCGETA, &t);
        t.c_lflag |= NOKERNINFO;
        ioc(p.s, TIOCSETA, &t);
        wr(p.m, "\x14");
        if (drain(p.m)[0] != '\0') r |= 4;
        if (infos != 2) r |= 2;
        return r;
    });
    int s = reap(pid);
    int v = exited(s) ? exit_value(s) : 255;
    ut_check(v < 64, "the session took its terminal");
    ut_check((v & 1) == 0, "^T prints the load and the foreground command");
    ut_check((v & 2) == 0, "^T sends SIGINFO each time");
    ut_check((v & 4) == 0, "with NOKERNINFO ^T prints nothing");
}

// Pairs past the first 32 come into being when either name is looked up; names outside the
// 256 are not made.
void pairs_on_demand() {
    int m = open_path("/dev/ptyS9", O_RDWR), s = open_path("/dev/ttyS9", O_RDWR);
    ut_check(m >= 0 && s >= 0, "pair 233 (ptyS9, ttyS9) is made at its first lookup");
    ut_check(wr(m, "hi\n") == 3 && read_is(s, "hi\n"), "the new pair carries a line");
    close(m);  // the master first: the slave's close would wait for its echo to drain
    close(s);
    int again = open_path("/dev/ttyS9", O_RDWR | O_NONBLOCK);
    ut_check(again >= 0, "the pair stays after its last close");
    close(again);
    const char* bad[] = {"/dev/ttyz0", "/dev/ttyp10", "/dev/ptyS", "/dev/ptyPw", "/dev/ptyq\x01"};
    bool refused = true;
    for (const char* path : bad) refused = refused && fails(open_path(path, O_RDWR), ENOENT);
    ut_check(refused, "names that are no pair stay ENOENT");
    int pid = spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 99;
        int um = open_path("/dev/ptyRv", O_RDWR), us = open_path("/dev/ttyRv", O_RDWR);
        return um >= 0 && us >= 0 && wr(us, "u") == 1 && read_is(um, "u") ? 0 : 1;
    });
    int st = reap(pid);
    ut_check(exited(st) && exit_value(st) == 0, "uid 1000 makes and uses pair 223 (ptyRv)");
}

void controlling_terminal() {
    Pair p('3');
    int g;
    ut_check(fails(ioc(p.s, TIOCGPGRP, &g), ENOTTY), "TIOCGPGRP on someone else's terminal is ENOTTY");
    ut_check(fails(ioc(p.s, TIOCSCTTY, nullptr), EPERM), "TIOCSCTTY needs a session leader");
    int pid = in_session('4', [](Pair&) {
        int fd = open_path("/dev/tty", O_RDWR);
        int r = fd >= 0 && wr(fd, "via tty\n") == 8 ? 0 : 1;
        int other = open_path("/dev/ttyp3", O_RDWR);
        if (other < 0 || !fails(ioc(other, TIOCSCTTY, nullptr), EPERM)) r |= 2;
        return r;
    });
    int s = reap(pid);
    ut_check(exited(s) && (exit_value(s) & 1) == 0, "/dev/tty writes to the controlling terminal");
    ut_check(exited(s) && (exit_value(s) & 2) == 0, "a leader with a terminal cannot take a second");
    int fd = open_path("/dev/tty", O_RDWR);
    ut_check(fd < 0 && errno == ENXIO, "without a controlling terminal /dev/tty is ENXIO");
}

volatile int got_hup, got_usr1;
void on_hup(int) { got_hup = 1; }
void on_usr1(int) { got_usr1 = 1; }

void hangup() {
    int pid = in_session('5', [](Pair& p) {
        on_signal(SIGHUP, on_hup);
        close(p.m);
        p.m = -1;
        char c;
        int r = got_hup ? 0 : 1;
        if (rd(p.s, &c, 1) != 0) r |= 2;
        if (!fails(wr(p.s, "x"), EIO)) r |= 4;
        return r;
    });
    int s = reap(pid);
    ut_check(exited(s) && (exit_value(s) & 1) == 0, "closing the master sends SIGHUP to the leader");
    ut_check(exited(s) && (exit_value(s) & 2) == 0, "the hung-up slave reads end of file");
    ut_check(exited(s) && (exit_value(s) & 4) == 0, "the hung-up slave refuses writes with EIO");

    // The leader's exit revokes the terminal under the members it leaves.
    got_usr1 = 0;
    on_signal(SIGUSR1, on_usr1);
    int test = getpid();
    pid = in_session('6', [=](Pair& p) {
        int member = spawn([=] {
            sigaction_rec ign{reinterpret_cast<void*>(1), 0, {}};
            syscall(SYS_sigaction, SIGHUP, &ign, nullptr);
            char c;
            if (rd(p.s, &c, 1) == 0) kill(test, SIGUSR1);
            return 0;
        });
        signal_when_asleep(member, "ttyin", 0);
        return 0;
    });
    reap(pid);
    for (int i = 0; i < 200 && got_usr1 == 0; i++) sleep_ms(10);
    ut_check(got_usr1 == 1, "the leader's exit revokes the terminal: its member reads end of file");
}

void revoke_call() {
    Pair p('7');
    int reader = spawn([&] {
        char c;
        return rd(p.s, &c, 1) == 0 ? 0 : 1;
    });
    signal_when_asleep(reader, "ttyin", 0);
    ut_check(syscall(SYS_revoke, "/dev/ttyp7") == 0, "revoke of the slave");
    int s = reap(reader);
    ut_check(exited(s) && exit_value(s) == 0, "a reader blocked on a revoked terminal reads end of file");
    ut_check(fails(wr(p.s, "x"), EIO), "writes on a revoked descriptor are EIO");
    ut_check(fails(syscall(SYS_revoke, "/sbin/init"), EINVAL), "revoke of a plain file is EINVAL");
    ut_check(fails(syscall(SYS_revoke, KERNEL_ADDR), EFAULT), "revoke of a kernel address is EFAULT");
    int fd = open_path("/dev/ttyp7", O_RDWR);
    ut_check(fd >= 0, "the slave opens afresh after revoke");
    if (fd >= 0) close(fd);
}

// The wait status of pid once it has ended, polling for up to 30 s; -1 when it is still there
// (a kill that does not end a stopped reader shows up here instead of as a hung test).
int reap_killed(int pid) {
    for (int i = 0; i < 3000; i++) {
        int status = 0;
        int r = wait4(pid, &status, 1 /* WNOHANG */, nullptr);
        if (r == pid) return status;
        if (r != 0) return -1;
        sleep_ms(10);
    }
    return -1;
}

// SIGKILL ends a process stopped by SIGTTIN or SIGTTOU, whichever sleep the stop caught it in,
// and the parent's wait returns: a background reader stopped on its way into the terminal's
// sleep (before and after a SIGCONT that sends it back there), a reader stopped while asleep
// for input once its group lost the foreground, and a background writer under TOSTOP.
void killed_while_stopped() {
    int pid = in_session('a', [](Pair& p) {
        int fails_seen = 0;
        sigaction_rec ign{reinterpret_cast<void*>(1), 0, {}};
        syscall(SYS_sigaction, SIGTTOU, &ign, nullptr);
        enum Kind { BgRead, FgRead, BgWrite };
        struct Case {
            Kind kind;
            bool cont;
        };
        const Case cases[] = {{BgRead, false}, {BgRead, true}, {FgRead, false}, {FgRead, true}, {BgWrite, false}};
        int bit = 2;
        for (const Case& c : cases) {
            int reader, sig = c.kind == BgWrite ? SIGTTOU : SIGTTIN;
            termios t;
            if (c.kind == BgWrite) {
                ioc(p.s, TIOCGETA, &t);
                t.c_lflag |= TOSTOP;
                ioc(p.s, TIOCSETA, &t);
            }
            if (c.kind == FgRead) {
                reader = foreground(p, [&] {
                    char ch;
                    rd(p.s, &ch, 1);
                    return 1;
                });
                while (!sleeping_in(reader, "ttyin")) sleep_ms(5);
                int me = getpid();
                ioc(p.s, TIOCSPGRP, &me);
                kill(reader, SIGTTIN);
            } else {
                reader = spawn([&] {
                    syscall(SYS_setpgid, 0, 0);
                    char ch;
                    sigaction_rec dfl{nullptr, 0, {}};  // the leader's "shell" ignores SIGTTOU
                    syscall(SYS_sigaction, SIGTTOU, &dfl, nullptr);
                    if (c.kind == BgWrite) wr(p.s, "w");
                    else rd(p.s, &ch, 1);
                    return 1;
                });
            }
            int s = reap(reader, WUNTRACED);
            if (!stopped(s) || stop_signal(s) != sig) fails_seen |= 1;
            if (c.cont) {
                // Continued, the reader sleeps on; a line wakes it into the background rule,
                // which stops it again.
                kill(reader, SIGCONT);
                if (c.kind == FgRead) wr(p.m, "x\n");
                s = reap(reader, WUNTRACED);
                if (!stopped(s) || stop_signal(s) != sig) fails_seen |= 1;
            }
            kill(reader, SIGKILL);
            s = reap_killed(reader);
            if (s == -1 || !signaled(s) || term_signal(s) != SIGKILL) fails_seen |= bit;
            bit <<= 1;
            if (c.kind == BgWrite) {
                t.c_lflag &= ~TOSTOP;
                ioc(p.s, TIOCSETA, &t);
            }
        }
        return fails_seen;
    });
    int s = reap(pid);
    int v = exited(s) ? exit_value(s) : 255;
    ut_check(v < 64 || v == 0, "the session took its terminal");
    ut_check((v & 1) == 0, "readers and writers are stopped by SIGTTIN and SIGTTOU, again after SIGCONT");
    ut_check((v & 0x06) == 0, "SIGKILL ends a background reader stopped by SIGTTIN; the parent's wait returns");
    ut_check((v & 0x18) == 0, "SIGKILL ends a reader stopped by SIGTTIN while asleep for input");
    ut_check((v & 0x20) == 0, "SIGKILL ends a background writer stopped by SIGTTOU");
}

// kern.ttys: every record's pointer fields (queue ends, group, session, owner, hooks, driver
// data, list link) must read as zero.
bool ttys_hide_pointers() {
    static uint32_t buf[264 / 4 * 64];
    size_t len = sizeof buf;
    int mib[2] = {1, 35};
    if (__sysctl(mib, 2, buf, &len, nullptr, 0) != 0 || len == 0 || len % 264 != 0) return false;
    const int pointer_words[] = {4, 5, 11, 12, 18, 19, 26, 27, 28, 50, 51, 52, 53, 65};
    for (size_t rec = 0; rec < len / 264; rec++)
        for (int w : pointer_words)
            if (buf[rec * 66 + w] != 0) return false;
    return true;
}

void as_user() {
    Pair root_pair('8');
    int pid = spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 99;
        int r = 0;
        if (open_path("/dev/ttyp8", O_RDWR) >= 0 || errno != EACCES) r |= 1;
        Pair mine('9');
        if (mine.m < 0 || mine.s < 0) r |= 2;
        int on = 1;
        if (!fails(ioc(mine.s, TIOCCONS, &on), EPERM)) r |= 4;
        if (!ttys_hide_pointers()) r |= 8;
        // Hostile arguments.
        if (!fails(ioc(mine.s, TIOCGETA, reinterpret_cast<void*>(KERNEL_ADDR)), EFAULT)) r |= 16;
        if (!fails(ioc(mine.s, TIOCSETA, reinterpret_cast<void*>(0x10)), EFAULT)) r |= 16;
        int bad = 9;
        if (!fails(ioc(mine.s, TIOCSETD, &bad), ENXIO)) r |= 32;
        bad = 0;
        if (!fails(ioc(mine.m, TIOCSIG, reinterpret_cast<void*>(0)), EINVAL) ||
            !fails(ioc(mine.m, TIOCSIG, reinterpret_cast<void*>(99)), EINVAL))
            r |= 32;
        char c = 'q';
        if (!fails(ioc(mine.s, TIOCSTI, &c), EACCES)) r |= 64;
        wr(mine.m, "abc\n");
        if (!fails(rd(mine.s, reinterpret_cast<void*>(KERNEL_ADDR), 4), EFAULT)) r |= 16;
        if (!fails(syscall(SYS_write, mine.m, KERNEL_ADDR, 4), EFAULT)) r |= 16;
        if (syscall(SYS_write, mine.m, "x", 0x80000000u) != -1) r |= 16;
        fcntl(mine.m, 4, O_NONBLOCK);  // a huge length fills the line, then would wait
        int n = syscall(SYS_write, mine.m, "x", 0x7fffffff);
        if (!(n > 0 || (n == -1 && (errno == EFAULT || errno == EAGAIN)))) r |= 16;
        fcntl(mine.m, 4, 0);
        if (!fails(syscall(SYS_revoke, "/dev/ttyp8"), EPERM)) r |= 64;
        unsigned char sg[6] = {18, 13, 0, 0, 0, 0};
        if (!fails(ioc(mine.s, TIOCSETP, sg), EINVAL)) r |= 32;
        if (ioc(mine.s, TIOCGETP, sg) != 0 || sg[0] != 13 || sg[1] != 13) r |= 32;
        return r;
    });
    int s = reap(pid);
    int v = exited(s) ? exit_value(s) : 255;
    ut_check(v != 99, "the child runs as uid 1000");
    ut_check((v & 1) == 0, "another user's slave is refused");
    ut_check((v & 2) == 0, "uid 1000 opens a pair of its own");
    ut_check((v & 4) == 0, "TIOCCONS needs the superuser");
    ut_check((v & 8) == 0, "kern.ttys shows no kernel address");
    ut_check((v & 16) == 0, "kernel, unmapped and huge buffers are refused");
    ut_check((v & 32) == 0, "bad disciplines, signals and speed codes are refused");
    ut_check((v & 64) == 0, "TIOCSTI and revoke need the terminal or the superuser");
    int on = 1;
    ut_check(ioc(root_pair.s, TIOCCONS, &on) == 0, "the superuser takes the console output");
    on = 0;
    ut_check(ioc(root_pair.s, TIOCCONS, &on) == 0, "and gives it back");
}

// What the master reads within about a minute, until want appears in it; false if it never does.
bool master_sees(int m, const char* want) {
    static char seen[512];
    int len = 0;
    seen[0] = '\0';
    fcntl(m, 4, O_NONBLOCK);
    for (int i = 0; i < 6000 && !contains(seen, want); i++) {
        int n = rd(m, seen + len, static_cast<int>(sizeof seen) - 1 - len);
        if (n > 0) {
            len += n;
            seen[len] = '\0';
            if (len >= static_cast<int>(sizeof seen) - 1) len = 0;  // keep reading what follows
        } else {
            sleep_ms(10);
        }
    }
    fcntl(m, 4, 0);
    return contains(seen, want);
}

// The wait status of pid, reading the master meanwhile: a session leader's last close waits
// for its terminal's output (echoes too) to be read. -1 if it does not end within a minute.
int reap_reading(int pid, int m) {
    for (int i = 0; i < 6000; i++) {
        int st = 0;
        if (wait4(pid, &st, 1 /* WNOHANG */, nullptr) == pid) return st;
        if (drain(m)[0] == '\0') sleep_ms(10);
    }
    return -1;
}

// A login daemon's sequence: root opens the master, its child makes a session, opens the
// slave, takes it as its terminal and becomes uid 1000. The user keeps a working terminal:
// /dev/tty and the slave's name open, lines go both ways, job control signals arrive. Other
// users, and the same user outside that session, stay out.
void login_session() {
    int m = open_path("/dev/ptypa", O_RDWR);
    ut_check(m >= 0, "root opens a master for a login");
    int pid = spawn([m] {
        close(m);
        sigaction_rec ign{reinterpret_cast<void*>(1), 0, {}};
        syscall(SYS_sigaction, SIGHUP, &ign, nullptr);
        syscall(SYS_sigaction, SIGTTOU, &ign, nullptr);  // the "shell" hands the terminal on
        if (syscall(SYS_setsid) < 0) return 90;
        int s = open_path("/dev/ttypa", O_RDWR);
        if (s < 0 || ioc(s, TIOCSCTTY, nullptr) != 0) return 91;
        if (syscall(SYS_setuid, USER) != 0) return 92;
        int r = 0;
        int t = open_path("/dev/tty", O_RDWR);
        if (t < 0) return 1;
        int again = open_path("/dev/ttypa", O_RDWR);
        if (again < 0) r |= 2;
        if (wr(t, "login ok\n") != 9 || !read_is(again >= 0 ? again : t, "typed\n")) r |= 4;
        int bg = spawn([t] {
            syscall(SYS_setpgid, 0, 0);
            on_signal(SIGTTIN, [](int) { _exit(42); });
            char c;
            rd(t, &c, 1);
            return 1;
        });
        int st = reap(bg);
        if (!exited(st) || exit_value(st) != 42) r |= 8;
        int fg = spawn([t] {
            syscall(SYS_setpgid, 0, 0);
            int g = 0;
            while (ioc(t, TIOCGPGRP, &g) != 0 || g != getpid()) sleep_ms(2);
            char c;
            rd(t, &c, 1);
            return 5;
        });
        syscall(SYS_setpgid, fg, fg);
        if (ioc(t, TIOCSPGRP, &fg) != 0) r |= 16;
        signal_when_asleep(fg, "ttyin", 0);
        wr(t, "ready\n");
        st = reap(fg);
        if (!signaled(st) || term_signal(st) != SIGINT) r |= 16;
        return r;
    });
    ut_check(master_sees(m, "login ok"), "the user's line reaches the master");
    ut_check(wr(m, "typed\n") == 6, "the master types a line");
    ut_check(master_sees(m, "ready"), "the user's job waits in the foreground");
    ut_check(wr(m, "\x03") == 1, "the master types ^C");
    int s = reap_reading(pid, m);
    int v = exited(s) ? exit_value(s) : 255;
    ut_check(v < 64, "the login child took the terminal and became uid 1000");
    ut_check((v & 1) == 0, "the user opens /dev/tty");
    ut_check((v & 2) == 0, "the user reopens its own slave by name");
    ut_check((v & 4) == 0, "lines go both ways through the user's terminal");
    ut_check((v & 8) == 0, "the user's background reader gets SIGTTIN");
    ut_check((v & 16) == 0, "^C sends SIGINT to the user's foreground job");

    // The slave is still the session's: nobody else gets in.
    int m2 = open_path("/dev/ptypb", O_RDWR);
    int held = spawn([] {
        sigaction_rec ign{reinterpret_cast<void*>(1), 0, {}};
        syscall(SYS_sigaction, SIGHUP, &ign, nullptr);
        if (syscall(SYS_setsid) < 0) return 90;
        int t = open_path("/dev/ttypb", O_RDWR);
        if (t < 0 || ioc(t, TIOCSCTTY, nullptr) != 0 || syscall(SYS_setuid, USER) != 0) return 91;
        char c;
        rd(t, &c, 1);  // holds the session until the master types
        return 0;
    });
    signal_when_asleep(held, "ttyin", 0);
    struct Outsider {
        int uid;
        bool own_session;
    } outsiders[] = {{1001, false}, {1001, true}, {USER, false}, {USER, true}};
    int refused = 0;
    for (const Outsider& o : outsiders) {
        int c = spawn([o] {
            if (o.own_session && syscall(SYS_setsid) < 0) return 90;
            if (syscall(SYS_setuid, o.uid) != 0) return 91;
            return fails(open_path("/dev/ttypb", O_RDWR), EACCES) && fails(open_path("/dev/tty", O_RDWR), ENXIO) ? 0
                                                                                                                : 1;
        });
        int cs = reap(c);
        if (exited(cs) && exit_value(cs) == 0) refused++;
    }
    ut_check(refused == 4, "uid 1001 and uid 1000 outside the login's session cannot open its slave: EACCES");
    wr(m2, "\n");
    reap_reading(held, m2);
    close(m2);
    close(m);
}

}  // namespace

extern "C" int main() {
    canonical_and_raw();
    packet_mode();
    job_control();
    killed_while_stopped();
    controlling_terminal();
    status_key();
    pairs_on_demand();
    hangup();
    revoke_call();
    as_user();
    login_session();
    ut_done();
}
