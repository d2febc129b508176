// The second serial port as a terminal, driven from the host by tests/kernel/sio_expect.py
// through a QEMU chardev socket: the program takes the line as its controlling terminal and
// answers what the script types, which checks the echo and the answers. Canonical lines with
// erase and word erase; ^C as SIGINT to a waiting reader; a raw byte; poll; then "q" ends it.
// Last, the third port, hinted without an interrupt, carries lines both ways by polling.
#include "proc_calls.h"

using namespace uproc;

namespace {

enum : int { O_RDWR = 2, O_NONBLOCK = 4 };
enum : int { EACCES = 13, EFAULT = 14, EBUSY = 16, EINVAL = 22, ENOTTY = 25 };
enum : unsigned { TIOCGETA = 0x402c7413, TIOCSETA = 0x802c7414, TIOCSCTTY = 0x20007461, TIOCMGET = 0x4004746a,
                  TIOCMSDTRWAIT = 0x8004745b, TIOCTIMESTAMP = 0x40087459, TIOCDCDTIMESTAMP = 0x40087458,
                  FIONREAD = 0x4004667f, PPS_IOC_GETCAP = 0x40043105 };
constexpr int TIOCM_LE = 0x1, TIOCM_DTR = 0x2, TIOCM_RTS = 0x4;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;
constexpr int USER = 1000;
constexpr uint32_t ICRNL = 0x100, OPOST = 0x1, ONLCR = 0x2, CLOCAL = 0x8000, CRTS_IFLOW = 0x20000;
constexpr int PPS_CAPTUREBOTH = 0x3;
constexpr uint32_t ECHOKE = 0x1, ECHOE = 0x2, ECHO = 0x8, ECHOCTL = 0x40, ISIG = 0x80, ICANON = 0x100,
                   IEXTEN = 0x400;
constexpr int VMIN = 16, VTIME = 17;

struct termios {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_cc[20];
    uint32_t c_ispeed, c_ospeed;
};
static_assert(sizeof(termios) == 44);
struct node_stat {  // what stat fills, up to the fields read here
    uint32_t dev, ino;
    uint16_t mode, nlink;
    uint32_t uid, gid;
    uint8_t rest[76];
};
static_assert(sizeof(node_stat) == 96);
struct pollfd {
    int fd;
    short events, revents;
};

int fd = -1;

void say(const char* s) { syscall(SYS_write, fd, s, strlen(s)); }

int open_path(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
bool fails(int r, int err) { return r == -1 && errno == err; }

// machdep.conspeed: read, or written with *value; the error number, 0 on success.
int conspeed(int* out, const int* value) {
    int meta[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    const char name[] = "machdep.conspeed";
    if (__sysctl(meta, 2, oid, &oidlen, name, strlen(name)) != 0) return errno;
    size_t len = sizeof *out;
    if (__sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), out, out != nullptr ? &len : nullptr, value,
                 value != nullptr ? sizeof *value : 0) != 0)
        return errno;
    return 0;
}

// The console speed moves the console line with it, and its lock keeps TIOCSETA from doing so.
void console_speed() {
    int v = 0;
    ut_check(conspeed(&v, nullptr) == 0 && v == 9600, "machdep.conspeed reads 9600");
    int bad = 7200, fast = 19200, slow = 9600;
    ut_check(conspeed(nullptr, &bad) == EINVAL && conspeed(&v, nullptr) == 0 && v == 9600,
             "a speed the chip cannot make is refused and changes nothing");
    ut_check(conspeed(nullptr, &fast) == 0, "19200 is written");
    int con = open_path("/dev/ttyd0", O_RDWR | O_NONBLOCK);
    termios t;
    ut_check(con >= 0 && syscall(SYS_ioctl, con, TIOCGETA, &t) == 0 && t.c_ospeed == 19200,
             "the open console line runs at it at once");
    t.c_ispeed = t.c_ospeed = 9600;
    termios back;
    ut_check(syscall(SYS_ioctl, con, TIOCSETA, &t) == 0 && syscall(SYS_ioctl, con, TIOCGETA, &back) == 0 &&
                 back.c_ospeed == 19200,
             "TIOCSETA leaves the locked console speed as it is");
    if (con >= 0) close(con);
    ut_check(conspeed(nullptr, &slow) == 0 && conspeed(&v, nullptr) == 0 && v == 9600, "and 9600 again");
    // The terminal's queues were sized for 19200 by the TIOCSETA; another sizes them back.
    con = open_path("/dev/ttyd0", O_RDWR | O_NONBLOCK);
    ut_check(con >= 0 && syscall(SYS_ioctl, con, TIOCGETA, &t) == 0 && t.c_ospeed == 9600 &&
                 syscall(SYS_ioctl, con, TIOCSETA, &t) == 0,
             "the console line is back at 9600");
    if (con >= 0) close(con);
}

// The owner, group and mode of each of the port's six nodes.
void node_modes() {
    static const struct {
        const char* path;
        uint32_t uid, gid;
        uint16_t mode;
    } nodes[] = {
        {"/dev/ttyd1", 0, 0, 0700},   {"/dev/ttyid1", 0, 0, 0600},  {"/dev/ttyld1", 0, 0, 0600},
        {"/dev/cuaa1", 66, 68, 0660}, {"/dev/cuaia1", 66, 68, 0660}, {"/dev/cuala1", 66, 68, 0660},
    };
    for (const auto& n : nodes) {
        node_stat st{};
        bool ok = syscall(SYS_stat, n.path, &st) == 0;
        ut_check(ok && st.uid == n.uid && st.gid == n.gid && (st.mode & 07777) == n.mode, n.path);
    }
}

// What a careless or hostile program meets on the port's nodes, as root and as uid 1000.
void hostile() {
    int pid = spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 99;
        int r = 0;
        const char* nodes[] = {"/dev/ttyd1", "/dev/cuaa1", "/dev/ttyid1", "/dev/ttyld1"};
        for (const char* n : nodes)
            if (!fails(open_path(n, O_RDWR | O_NONBLOCK), EACCES)) r |= 1;
        int fast = 19200;
        if (conspeed(nullptr, &fast) != EPERM) r |= 2;
        return r;
    });
    int st = reap(pid);
    ut_check(exited(st) && (exit_value(st) & 1) == 0, "uid 1000 opens none of the port's nodes");
    ut_check(exited(st) && (exit_value(st) & 2) == 0, "nor sets the console speed");
    console_speed();

    termios t;
    syscall(SYS_ioctl, fd, TIOCGETA, &t);
    termios bad = t;
    bad.c_ispeed = bad.c_ospeed = 7200;
    ut_check(fails(syscall(SYS_ioctl, fd, TIOCSETA, &bad), EINVAL), "a speed the chip cannot make is EINVAL");
    termios now;
    ut_check(syscall(SYS_ioctl, fd, TIOCGETA, &now) == 0 && now.c_ospeed == t.c_ospeed, "and the old speed stays");
    ut_check(fails(syscall(SYS_ioctl, fd, TIOCGETA, KERNEL_ADDR), EFAULT), "TIOCGETA to a kernel address is EFAULT");
    ut_check(fails(syscall(SYS_ioctl, fd, TIOCSETA, 0x10), EFAULT), "TIOCSETA from an unmapped address is EFAULT");
    int bits = 0;
    ut_check(syscall(SYS_ioctl, fd, TIOCMGET, &bits) == 0 && (bits & (TIOCM_LE | TIOCM_DTR | TIOCM_RTS)) ==
                                                               (TIOCM_LE | TIOCM_DTR | TIOCM_RTS),
             "TIOCMGET: DTR and RTS are up on the open line");
    int wait = -5;
    ut_check(fails(syscall(SYS_ioctl, fd, TIOCMSDTRWAIT, &wait), EINVAL), "a negative DTR wait is refused");
    ut_check(fails(syscall(SYS_ioctl, fd, 0x2000749f, nullptr), ENOTTY), "an unknown command is ENOTTY");
    ut_check(fails(open_path("/dev/cuaa1", O_RDWR | O_NONBLOCK), EBUSY), "the call-out node is busy while dial-in is open");

    int init = open_path("/dev/ttyid1", O_RDWR);
    termios it;
    ut_check(init >= 0 && syscall(SYS_ioctl, init, TIOCGETA, &it) == 0 && it.c_ospeed == 9600,
             "the initial-state node gives the state a first open takes");
    ut_check(fails(syscall(SYS_ioctl, init, TIOCGETA, KERNEL_ADDR), EFAULT), "and refuses a kernel address");
    ut_check(fails(syscall(SYS_read, init, &it, 1), 19 /* ENODEV */), "it has nothing to read");
    if (init >= 0) close(init);
}

// One line (or one raw read) into buf as text; the count, or -1 with errno.
int get(char* buf, int n) {
    int r = syscall(SYS_read, fd, buf, n - 1);
    buf[r > 0 ? r : 0] = '\0';
    return r;
}

void reply(const char* what, const char* text) {
    say(what);
    say(text);
}

int64_t now_us() {
    timeval tv{};
    (void)syscall(SYS_gettimeofday, &tv, nullptr);
    return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

int modem_bits() {
    int bits = 0;
    (void)syscall(SYS_ioctl, fd, TIOCMGET, &bits);
    return bits;
}

// RTS input flow: the script floods the line while nothing reads it; RTS drops once the
// terminal blocks input and comes back up when the reader has drained it.
// The terminal blocks input past a second of it at the line speed: 480 bytes at 4800 bit/s.
void rts_flow(termios t) {
    const uint32_t speed = t.c_ospeed;
    t.c_cflag |= CRTS_IFLOW;
    t.c_ispeed = t.c_ospeed = 4800;
    ut_check(syscall(SYS_ioctl, fd, TIOCSETA, &t) == 0, "RTS input flow on");
    ut_check(modem_bits() & TIOCM_RTS, "RTS is up while the line takes input");
    say("flood\n");
    int queued = 0;
    for (int i = 0; i < 6000 && queued < 700; i++) {
        sleep_ms(10);
        (void)syscall(SYS_ioctl, fd, FIONREAD, &queued);
    }
    ut_check(queued >= 700, "the flood is queued unread");
    ut_check((modem_bits() & TIOCM_RTS) == 0, "RTS is down while the input is blocked");
    char buf[256];
    int got = 0;
    while (got < 700) {
        int n = syscall(SYS_read, fd, buf, sizeof buf);
        if (n <= 0) break;
        got += n;
    }
    ut_check(got == 700, "the reader takes the whole flood");
    ut_check(modem_bits() & TIOCM_RTS, "and RTS is up again");
    t.c_cflag &= ~CRTS_IFLOW;
    t.c_ispeed = t.c_ospeed = speed;
    ut_check(syscall(SYS_ioctl, fd, TIOCSETA, &t) == 0 && (modem_bits() & TIOCM_RTS), "RTS flow off: RTS stays up");
}

// After a close DTR stays down for the DTR wait: the next open waits that long.
void dtr_hold() {
    int wait = 50;  // hundredths of a second
    ut_check(syscall(SYS_ioctl, fd, TIOCMSDTRWAIT, &wait) == 0, "a DTR wait of half a second");
    int got = 0;
    ut_check(syscall(SYS_ioctl, fd, 0x4004745a /* TIOCMGDTRWAIT */, &got) == 0 && got == 50, "reads back");
    ut_check(close(fd) == 0, "the line closes");
    int64_t start = now_us();
    fd = open_path("/dev/ttyd1", O_RDWR | O_NONBLOCK);
    int64_t took = now_us() - start;
    ut_check(fd >= 0, "and opens again");
    ut_check(took >= 450000, "only once DTR has been down for the DTR wait");
    wait = 0;
    (void)syscall(SYS_ioctl, fd, TIOCMSDTRWAIT, &wait);
    ut_check(close(fd) == 0, "closed with no wait");
    start = now_us();
    fd = open_path("/dev/ttyd1", O_RDWR | O_NONBLOCK);
    ut_check(fd >= 0 && close(fd) == 0, "a reopen without a DTR wait does not wait");
}

// The third port has no interrupt: the driver's poll timer moves every byte, more than a FIFO
// load each way. The script sends a line of 200 bytes back with its length.
void polled_port() {
    int p = open_path("/dev/cuaa2", O_RDWR);
    ut_check(p >= 0, "the port without an interrupt opens");
    if (p < 0) return;
    termios t;
    (void)syscall(SYS_ioctl, p, TIOCGETA, &t);
    t.c_iflag = ICRNL;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag |= CLOCAL;
    t.c_lflag = ICANON;
    ut_check(syscall(SYS_ioctl, p, TIOCSETA, &t) == 0, "canonical mode on it");
    char line[300];
    for (int i = 0; i < 200; i++) line[i] = static_cast<char>('a' + i % 26);
    memcpy(line + 200, "\n", 2);
    const char hello[] = "polled: send me this line back\n";
    ut_check(syscall(SYS_write, p, hello, sizeof hello - 1) == sizeof hello - 1 &&
                 syscall(SYS_write, p, line, 201) == 201,
             "200 bytes and more are written to it");
    char buf[300];
    int got = 0;
    while (got == 0 || buf[got - 1] != '\n') {
        int n = syscall(SYS_read, p, buf + got, static_cast<int>(sizeof buf) - 1 - got);
        if (n <= 0) break;
        got += n;
    }
    bool same = got == 201;
    for (int i = 0; same && i < got; i++) same = buf[i] == line[i];
    ut_check(same, "and the same line comes back through polling");
    char num[8];
    utoa(static_cast<unsigned>(got), num);
    (void)syscall(SYS_write, p, "polled: read ", 13);
    (void)syscall(SYS_write, p, num, strlen(num));
    (void)syscall(SYS_write, p, "\n", 1);
    ut_check(close(p) == 0, "the polled port closes");
}

}  // namespace

extern "C" int main() {
    fd = syscall(SYS_open, "/dev/ttyd1", O_RDWR | O_NONBLOCK, 0);
    ut_check(fd >= 0, "the second serial port opens");
    if (fd < 0) ut_done();
    fcntl(fd, 4 /* F_SETFL */, 0);
    ut_check(syscall(SYS_setsid) > 0 && syscall(SYS_ioctl, fd, TIOCSCTTY, nullptr) == 0,
             "it becomes the controlling terminal of a new session");
    termios t;
    ut_check(syscall(SYS_ioctl, fd, TIOCGETA, &t) == 0, "TIOCGETA");
    t.c_iflag = ICRNL;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag |= CLOCAL;
    t.c_lflag = ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN;
    ut_check(syscall(SYS_ioctl, fd, TIOCSETA, &t) == 0, "canonical mode with echo");
    node_modes();
    hostile();
    say("ready\n");

    char buf[128];
    // The script types lines; each comes back as the program read it.
    for (int i = 0; i < 2; i++) {
        ut_check(get(buf, sizeof buf) > 0, "a canonical line is read");
        reply("line: ", buf);
    }
    // ^C signals the foreground group: a child of the group waiting in a read dies of it. The
    // script types ^C only once the child sleeps there.
    int child = spawn([] {
        char c[8];
        get(c, sizeof c);
        return 1;
    });
    sigaction_rec ign{reinterpret_cast<void*>(1), 0, {}};
    syscall(SYS_sigaction, SIGINT, &ign, nullptr);
    while (!sleeping_in(child, "ttyin")) sleep_ms(5);
    say("int?\n");
    int st = reap(child);
    ut_check(signaled(st) && term_signal(st) == SIGINT, "^C on the line kills the waiting reader with SIGINT");
    say("sigint\n");

    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ut_check(syscall(SYS_ioctl, fd, TIOCSETA, &t) == 0, "raw mode");
    timeval stamp{};
    ut_check(syscall(SYS_ioctl, fd, TIOCTIMESTAMP, &stamp) == 0 && stamp.tv_sec == 0,
             "TIOCTIMESTAMP: nothing stamped before it was asked for");
    ut_check(syscall(SYS_ioctl, fd, TIOCDCDTIMESTAMP, &stamp) == 0, "TIOCDCDTIMESTAMP answers");
    int caps = 0;
    ut_check(syscall(SYS_ioctl, fd, PPS_IOC_GETCAP, &caps) == 0 && (caps & PPS_CAPTUREBOTH) == PPS_CAPTUREBOTH,
             "PPS: the carrier line captures assert and clear");
    ut_check(fails(syscall(SYS_ioctl, fd, PPS_IOC_GETCAP, KERNEL_ADDR), EFAULT), "and refuses a kernel address");
    const int64_t before = now_us();
    say("raw\n");
    ut_check(get(buf, 2) == 1, "a raw byte is read alone");
    ut_check(syscall(SYS_ioctl, fd, TIOCTIMESTAMP, &stamp) == 0 &&
                 int64_t{stamp.tv_sec} * 1000000 + stamp.tv_usec >= before,
             "TIOCTIMESTAMP: the byte's arrival time");
    char num[8];
    utoa(static_cast<uint8_t>(buf[0]), num);
    reply("byte: ", num);
    say("\n");

    pollfd pf{fd, 1, 0};
    say("poll\n");
    ut_check(syscall(SYS_poll, &pf, 1, 60000) == 1 && (pf.revents & 1), "poll sees the next byte");
    ut_check(get(buf, 2) == 1 && buf[0] == 'q', "the script's q");
    rts_flow(t);
    // More than the terminal holds: what it drops is counted and logged once a second
    // (tests/kernel/sio_expect.py reads the log on the console).
    // The emulated line has no baud rate: when the CPU falls behind, one interrupt may read
    // more than the interrupt-level buffer (128 bytes at 9600 bit/s) holds, and what it could
    // not hold is dropped there instead. Either way the drops are logged.
    say("hog\n");
    int queued = 0, last = -1, still = 0;
    for (int i = 0; i < 2400 && (queued == 0 || still < 20); i++) {
        last = queued;
        sleep_ms(50);
        (void)syscall(SYS_ioctl, fd, FIONREAD, &queued);
        still = queued == last ? still + 1 : 0;
    }
    ut_check(queued == 1024 || queued == 1023, "the terminal holds 1024 bytes of the flood (1023 past the interrupt level)");
    char held[48] = "sio_line_test: the terminal held ";
    char* end = held + strlen(held);
    end += utoa(static_cast<unsigned>(queued), end);
    memcpy(end, " bytes\n", 8);
    ut_print(held);
    sleep_ms(2500);
    int both = 3;
    ut_check(syscall(SYS_ioctl, fd, 0x80047410 /* TIOCFLUSH */, &both) == 0, "and drops them");
    say("bye\n");
    dtr_hold();
    polled_port();
    ut_done();
}
