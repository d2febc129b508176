// The console's keyboard, screens and mouse in one boot, driven from the host
// (tests/kernel/vt_keys.py types with QEMU's sendkey and moves the mouse with mouse_move):
// keys reach a program reading the console screen as the key map says; the scroll lock and
// Page Up show the screen's history and the lock's release brings the screen back; the screen-switch keys
// move to a uid-1000 program's own screen and back, each screen keeping its text; keys reach
// that program there; the PS/2 mouse's motion, handed to the console as a mouse daemon does,
// comes out of sysmouse; a word selected with the mouse pastes into the screen's terminal, and
// on a uid-1000 program's screen only root's own middle click pastes it;
// with the screen's terminal closed, keys typed there reach the reader of "console".
// As uid 1000 on its own terminal: what an owner may do, what only root may do (the shared key
// map, function keys and keyboard, even through its own terminal; pasting into root's screen),
// hostile arguments.
#include "proc_calls.h"
#include "rk_io.h"

using namespace uproc;

namespace {

enum : int { O_RDONLY = 0, O_RDWR = 2, O_NONBLOCK = 4 };
enum : int { EACCES = 13, EINVAL = 22 };
enum : unsigned {
    TIOCGETA = 0x402c7413, TIOCSETA = 0x802c7414, TIOCSCTTY = 0x20007461,
    KDSKBMODE = 0x20004b07, KDSETLED = 0x20004b42, KDSKBSTATE = 0x20004b14, KDSETRAD = 0x20004b43,
    KDGKBTYPE = 0x40044b40, KDGKBSTATE = 0x40044b13, GETFKEY = 0xc0146b00, SETFKEY = 0xc0146b01, GIO_KEYMAP = 0x4a026b06,
    PIO_KEYMAP = 0x8a026b07, CONS_RELKBD = 0x2000636f, CONS_SETKBD = 0x2000636e, VT_ACTIVATE = 0x20007605,
    VT_WAITACTIVE = 0x20007606, VT_GETACTIVE = 0x40047607, VT_GETINDEX = 0x40047608, VT_SETMODE = 0x80087602,
    CONS_MOUSECTL = 0xc014630a, FIONREAD = 0x4004667f,
};
constexpr uint32_t ICANON = 0x100, ECHO = 0x8, ISIG = 0x80, IEXTEN = 0x400, ICRNL = 0x100 /* iflag */,
                   IXON = 0x200, ISTRIP = 0x20;
constexpr int VMIN = 16, VTIME = 17;
constexpr int USER = 1000;

struct termios {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_cc[20];
    uint32_t c_ispeed, c_ospeed;
};
struct fkeyarg {
    uint16_t keynum;
    char keydef[16];
    char flen;
};
static_assert(sizeof(fkeyarg) == 20);
struct vt_mode {
    int8_t mode, waitv;
    int16_t relsig, acqsig, frsig;
};
struct mouse_info {
    int32_t operation;
    int32_t a, b, c, d;
};
static_assert(sizeof(mouse_info) == 20);
enum : int32_t {
    MOUSE_SHOW = 1, MOUSE_MOVEABS = 3, MOUSE_GETINFO = 5, MOUSE_ACTION = 7, MOUSE_BUTTON_EVENT = 9, MOUSE_MOUSECHAR = 10
};

static uint8_t keymap[2562], keymap2[2562];

int open_path(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
int rd(int fd, void* buf, int n) { return syscall(SYS_read, fd, buf, n); }
int wr(int fd, const char* s) { return syscall(SYS_write, fd, s, strlen(s)); }
int ioc(int fd, unsigned cmd, void* arg) { return syscall(SYS_ioctl, fd, cmd, arg); }
int ioc_int(int fd, unsigned cmd, int v) { return syscall(SYS_ioctl, fd, cmd, v); }
bool fails(int r, int err) { return r == -1 && errno == err; }
bool same(const void* a, const void* b, int n) {
    for (int i = 0; i < n; i++)
        if (static_cast<const char*>(a)[i] != static_cast<const char*>(b)[i]) return false;
    return true;
}

// Raw input: every byte as typed, nothing taken by the line discipline; reads wait up to
// tenths of a second for the first byte.
void set_raw(int fd, int tenths) {
    termios t;
    ioc(fd, TIOCGETA, &t);
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(ICRNL | IXON | ISTRIP);
    t.c_cc[VMIN] = tenths == 0 ? 1 : 0;
    t.c_cc[VTIME] = static_cast<uint8_t>(tenths);
    ioc(fd, TIOCSETA, &t);
}

// Reads until want's length or tries quiet spells; true when the bytes are want.
bool read_exactly(int fd, const char* want, int tries) {
    char buf[128];
    int n = 0, len = static_cast<int>(strlen(want));
    for (int quiet = 0; quiet < tries && n < len;) {
        int r = rd(fd, buf + n, len - n);
        if (r > 0) n += r;
        else quiet++;
    }
    buf[n] = '\0';
    if (n != len || !same(buf, want, len)) {
        ut_print("got: ");
        for (int i = 0; i < n; i++) {
            char hex[4] = {"0123456789abcdef"[(buf[i] >> 4) & 15], "0123456789abcdef"[buf[i] & 15], ' ', 0};
            ut_print(hex);
        }
        ut_print("\n");
        return false;
    }
    return true;
}

void keys_as_typed(int v0) {
    fkeyarg far{500, {}, 3};
    ut_check(fails(ioc(v0, SETFKEY, &far), EINVAL), "root: a function key beyond the table: EINVAL");
    set_raw(v0, 300);
    ut_check(ioc_int(v0, KDSKBSTATE, 0) == 0, "no lock on to begin with");
    ut_print("vt_keys: type now\n");
    // a, shift-a, ctrl-c, caps lock b, caps lock, 1, shift-1, f1, shift-f1, f12, up, keypad 7 (Home), ret
    ut_check(read_exactly(v0, "aA\x03" "B1!\x1b[M\x1b[Y\x1b[X\x1b[A\x1b[H\r", 3),
             "keys reach the console screen's reader as the key map says");
}

// Sixty numbered lines scroll the first thirty-six into the history; the host turns the scroll
// lock on, pages back and reads the earlier lines off the screen, turns the lock off (the screen
// comes back) and types q, which must reach the reader: the history keys do not.
void scroll_back(int v0) {
    wr(v0, "\x1b[H\x1b[J");
    char line[] = "HIST-00\n";
    for (int i = 0; i < 60; i++) {
        line[5] = static_cast<char>('0' + i / 10);
        line[6] = static_cast<char>('0' + i % 10);
        wr(v0, line);
    }
    ut_print("vt_keys: scroll back now\n");
    ut_check(read_exactly(v0, "q", 5), "after the scroll-back only the key typed later arrives");
    int state = -1;
    ut_check(ioc(v0, KDGKBSTATE, &state) == 0 && (state & 4) == 0, "the scroll lock is off again");
}

int user_side(int v0, int ready) {
    if (syscall(SYS_setsid) < 0) return 90;
    int v1 = open_path("/dev/ttyv1", O_RDWR);
    if (v1 < 0 || ioc(v1, TIOCSCTTY, nullptr) != 0) return 91;
    if (syscall(SYS_setuid, USER) != 0) return 92;
    wr(v1, "\x1b[H\x1b[JSCREEN-TWO of uid 1000\r\n");
    int r = 0;
    // Its own terminal: the key map and function keys read; but they are the keyboard's, shared
    // with root's screens, so changing them (or the keyboard) is root's, even there.
    fkeyarg f{0, {}, 0};
    fkeyarg mine{0, "\x1b[M!", 4};
    if (ioc(v1, GIO_KEYMAP, keymap) != 0 || !fails(ioc(v1, PIO_KEYMAP, keymap), 1) ||
        !fails(ioc(v1, SETFKEY, &mine), 1) || !fails(ioc_int(v1, CONS_RELKBD, 0), 1))
        r |= 1;
    if (ioc(v1, GETFKEY, &f) != 0 || f.flen != 3 || !same(f.keydef, "\x1b[M", 3)) r |= 2;
    // Through root's terminal, which it holds open but does not own: refused, nothing changed.
    fkeyarg evil{0, "pwned\n", 6};
    if (!fails(ioc(v0, PIO_KEYMAP, keymap2), 1) || !fails(ioc(v0, SETFKEY, &evil), 1) ||
        !fails(ioc_int(v0, CONS_RELKBD, 0), 1) || !fails(ioc_int(v0, CONS_SETKBD, 0), 1))
        r |= 4;
    if (ioc(v1, GETFKEY, &f) != 0 || !same(f.keydef, "\x1b[M", 3)) r |= 4;
    // Hostile values: refused with EINVAL.
    fkeyarg far{500, {}, 3};
    vt_mode bad{1, 0, 0, 33, 5};
    if (!fails(ioc_int(v1, KDSKBMODE, 7), EINVAL) || !fails(ioc_int(v1, KDSETLED, 9), EINVAL) ||
        !fails(ioc_int(v1, KDSKBSTATE, -1), EINVAL) || !fails(ioc_int(v1, KDSETRAD, 200), EINVAL) ||
        !fails(ioc(v1, GETFKEY, &far), EINVAL) ||
        !fails(ioc_int(v1, VT_ACTIVATE, 0), EINVAL) || !fails(ioc_int(v1, VT_ACTIVATE, 1000), EINVAL) ||
        !fails(ioc_int(v1, VT_ACTIVATE, -2147483647 - 1), EINVAL) || !fails(ioc_int(v1, VT_WAITACTIVE, 99), EINVAL) ||
        !fails(ioc(v1, VT_SETMODE, &bad), EINVAL))
        r |= 8;
    // The mouse on its own screen: a move past the 16-bit pixel fields ends at the edge (80x25
    // cells of 8x16), operations, buttons, counts and pointer glyphs out of range are refused.
    mouse_info far_off{MOUSE_MOVEABS, 65536 + 5, 65536 + 5, 0, 0}, where{MOUSE_GETINFO, 0, 0, 0, 0};
    if (ioc(v1, CONS_MOUSECTL, &far_off) != 0 || ioc(v1, CONS_MOUSECTL, &where) != 0 || where.a != 639 || where.b != 399)
        r |= 8;
    mouse_info bad_mouse[] = {{0, 0, 0, 0, 0}, {11, 0, 0, 0, 0}, {MOUSE_BUTTON_EVENT, 0, 1, 0, 0},
                              {MOUSE_BUTTON_EVENT, 1, -1, 0, 0}, {MOUSE_MOUSECHAR, 251, 0, 0, 0}};
    for (mouse_info& m : bad_mouse)
        if (!fails(ioc(v1, CONS_MOUSECTL, &m), EINVAL)) r |= 8;
    // Devices of others.
    if (!fails(open_path("/dev/sysmouse", O_RDONLY), EACCES) || !fails(open_path("/dev/ttyv2", O_RDWR), EACCES))
        r |= 16;
    // Pasting into root's screen (the current one) is refused.
    mouse_info middle{MOUSE_BUTTON_EVENT, 2, 1, 0, 0};
    if (!fails(ioc(v1, CONS_MOUSECTL, &middle), 1)) r |= 32;
    int idx = 0;
    if (ioc(v1, VT_GETINDEX, &idx) != 0 || idx != 2) r |= 64;
    set_raw(v1, 0);
    ut_print("vt_keys: user ready\n");
    (void)wr(ready, "r");
    // The host switches here and types x.
    char c = 0;
    if (rd(v1, &c, 1) != 1 || c != 'x') r |= 128;
    ut_print("vt_keys: user got its key\n");
    return r;
}

void screens_and_user(int v0) {
    wr(v0, "\x1b[H\x1b[JSCREEN-ONE of root\r\n");
    int fds[2];
    ut_check(make_pipe(fds) == 0, "a pipe to hear the user side is ready");
    int pid = spawn([v0, fds] { return user_side(v0, fds[1]); });
    // The child's screen exists and its checks are done before the switch is asked for.
    ut_print("vt_keys: waiting for the user\n");
    close(fds[1]);  // a child that fails early ends the read
    char r = 0;
    ut_check(rd(fds[0], &r, 1) == 1 && r == 'r', "the user side is ready");
    close(fds[0]);
    int active = 0;
    ut_print("vt_keys: switch to 2\n");
    int w = ioc_int(v0, VT_WAITACTIVE, 2);
    if (w != 0) {
        char msg[] = "VT_WAITACTIVE errno 00\n";
        msg[20] = static_cast<char>('0' + errno / 10);
        msg[21] = static_cast<char>('0' + errno % 10);
        ut_print(msg);
    }
    ut_check(w == 0, "the switch keys bring screen 2 up");
    ut_print("vt_keys: on screen 2\n");
    int st = uproc::reap(pid);
    ut_check(exited(st) && exit_value(st) == 0, "uid 1000 on its own screen: its checks pass and its key arrives");
    if (!(exited(st) && exit_value(st) == 0)) {
        char msg[32] = "user result: 0x00\n";
        msg[15] = "0123456789abcdef"[(exit_value(st) >> 4) & 15];
        msg[16] = "0123456789abcdef"[exit_value(st) & 15];
        ut_print(msg);
    }
    ut_print("vt_keys: switch to 1\n");
    ut_check(ioc_int(v0, VT_WAITACTIVE, 1) == 0 && ioc(v0, VT_GETACTIVE, &active) == 0 && active == 1,
             "and back to screen 1");
    ut_print("vt_keys: on screen 1\n");
}

// Root's selection stays root's: on screen 2, shown and owned by a uid-1000 program, that
// program's middle click delivers nothing; root's delivers the word there.
void paste_across_owners(int v0) {
    int go[2], done[2];
    ut_check(make_pipe(go) == 0 && make_pipe(done) == 0, "pipes to the uid 1000 side");
    int pid = spawn([go, done] {
        if (syscall(SYS_setsid) < 0) return 90;
        int v1 = open_path("/dev/ttyv1", O_RDWR);
        if (v1 < 0 || ioc(v1, TIOCSCTTY, nullptr) != 0) return 91;
        if (syscall(SYS_setuid, USER) != 0) return 92;
        set_raw(v1, 0);
        (void)wr(done[1], "o");  // the screen exists once its terminal is open
        char c = 0;
        int r = 0, n = -1;
        mouse_info middle{MOUSE_BUTTON_EVENT, 2, 1, 0, 0}, up{MOUSE_BUTTON_EVENT, 2, 0, 0, 0};
        if (rd(go[0], &c, 1) != 1) return 93;
        if (ioc(v1, CONS_MOUSECTL, &middle) != 0 || ioc(v1, CONS_MOUSECTL, &up) != 0) r |= 1;
        if (ioc(v1, FIONREAD, &n) != 0 || n != 0) r |= 2;
        // Root clicks until its paste arrives (the pointer must be drawn first): the count each time.
        for (;;) {
            (void)wr(done[1], "p");
            if (rd(go[0], &c, 1) != 1 || ioc(v1, FIONREAD, &n) != 0 || n != 0) break;
        }
        if (n != 8) r |= 4;
        return r;
    });
    close(go[0]);
    close(done[1]);
    char c = 0;
    ut_check(rd(done[0], &c, 1) == 1, "uid 1000 has screen 2 open");
    ut_check(ioc_int(v0, VT_ACTIVATE, 2) == 0 && ioc_int(v0, VT_WAITACTIVE, 2) == 0, "root shows screen 2");
    // A nudge shows the pointer there; the screen update draws it, and a paste needs it shown.
    mouse_info nudge{MOUSE_ACTION, 1, 0, 0, 0};
    ut_check(ioc(v0, CONS_MOUSECTL, &nudge) == 0, "the pointer moves on screen 2");
    uproc::sleep_ms(200);
    (void)wr(go[1], "g");
    mouse_info middle{MOUSE_BUTTON_EVENT, 2, 1, 0, 0}, up{MOUSE_BUTTON_EVENT, 2, 0, 0, 0};
    bool clicked = true;
    for (int i = 0; i < 50 && rd(done[0], &c, 1) == 1; i++) {
        if (i > 0) uproc::sleep_ms(100);
        clicked &= ioc(v0, CONS_MOUSECTL, &middle) == 0 && ioc(v0, CONS_MOUSECTL, &up) == 0;
        (void)wr(go[1], "g");
    }
    ut_check(clicked, "root clicks there");
    close(go[1]);
    int st = uproc::reap(pid);
    ut_check(exited(st) && exit_value(st) == 0, "uid 1000 on its screen gets no paste of root's selection; root's arrives");
    if (!(exited(st) && exit_value(st) == 0)) {
        char msg[] = "paste result: 00\n";
        msg[14] = "0123456789abcdef"[(exit_value(st) >> 4) & 15];
        msg[15] = "0123456789abcdef"[exit_value(st) & 15];
        ut_print(msg);
    }
    close(done[0]);
    ut_check(ioc_int(v0, VT_ACTIVATE, 1) == 0 && ioc_int(v0, VT_WAITACTIVE, 1) == 0, "back to screen 1");
}

void mouse(int v0) {
    int sm = open_path("/dev/sysmouse", O_RDONLY);
    int ps = open_path("/dev/bpsm0", O_RDONLY);
    ut_check(sm >= 0 && ps >= 0, "root opens sysmouse and the PS/2 mouse");
    set_raw(sm, 50);
    ut_print("vt_keys: move the mouse\n");
    // As a mouse daemon: a PS/2 packet in, a console mouse request out.
    uint8_t p[3];
    int n = 0;
    while (n < 3) {
        int r = rd(ps, p + n, 3 - n);
        if (r <= 0) break;
        n += r;
    }
    int dx = (p[0] & 0x10) ? static_cast<int>(p[1]) - 256 : p[1];
    int dy = (p[0] & 0x20) ? static_cast<int>(p[2]) - 256 : p[2];
    mouse_info mi{MOUSE_ACTION, dx, -dy, 0, 0};
    ut_check(n == 3 && ioc(v0, CONS_MOUSECTL, &mi) == 0, "a motion handed to the console");
    uint8_t s[5] = {};
    int got = 0;
    for (int i = 0; i < 3 && got < 5; i++) {
        int r = rd(sm, s + got, 5 - got);
        if (r > 0) got += r;
    }
    int sdx = static_cast<int8_t>(s[1]) + static_cast<int8_t>(s[3]);
    int sdy = static_cast<int8_t>(s[2]) + static_cast<int8_t>(s[4]);
    ut_check(got == 5 && s[0] == 0x87 && sdx == dx && sdy == dy && dx != 0,
             "sysmouse reports it: five bytes, no button, the same motion");
    ut_print("vt_keys: mouse seen\n");
    close(ps);

    // A double click selects the word under the pointer; the middle button pastes it.
    wr(v0, "\x1b[HPASTE-ME here\r\n");
    mouse_info show{MOUSE_SHOW, 0, 0, 0, 0};
    (void)ioc(v0, CONS_MOUSECTL, &show);
    mouse_info at{MOUSE_MOVEABS, 12, 4, 0, 0};
    ut_check(ioc(v0, CONS_MOUSECTL, &at) == 0, "the pointer moves to the word");
    uproc::sleep_ms(200);  // the screen update draws the pointer
    mouse_info dbl{MOUSE_BUTTON_EVENT, 1, 2, 0, 0}, up{MOUSE_BUTTON_EVENT, 1, 0, 0, 0};
    mouse_info middle{MOUSE_BUTTON_EVENT, 2, 1, 0, 0};
    set_raw(v0, 20);
    ut_check(ioc(v0, CONS_MOUSECTL, &dbl) == 0 && ioc(v0, CONS_MOUSECTL, &up) == 0 &&
                 ioc(v0, CONS_MOUSECTL, &middle) == 0,
             "root selects and pastes");
    ut_check(read_exactly(v0, "PASTE-ME", 3), "the word arrives as input on the screen's terminal");
    close(sm);
    paste_across_owners(v0);
}

}  // namespace

extern "C" int main() {
    int v0 = open_path("/dev/ttyv0", O_RDWR);
    ut_check(v0 >= 0, "root opens the console screen ttyv0");
    int type = -1;
    ut_check(ioc(v0, KDGKBTYPE, &type) == 0 && type == 2, "an AT 101/102 keyboard");
    keys_as_typed(v0);
    scroll_back(v0);
    screens_and_user(v0);
    mouse(v0);
    // With no screen terminal open, keys typed on the console screen reach the console.
    close(v0);
    int con = open_path("/dev/console", O_RDWR);
    ut_check(con >= 0, "root opens the console");
    set_raw(con, 300);
    ut_print("vt_keys: console now\n");
    ut_check(read_exactly(con, "z", 2), "a key typed on the console screen reaches the console's reader");
    close(con);
    ut_done();
}
