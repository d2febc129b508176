// The VGA console's virtual terminals: a program draws on ttyv1 through the emulator's
// sequences, moves between screens, loads a font and a palette, each step held until the host
// (tests/kernel/vt_screen.py) has read QEMU's screen and moved the mouse to go on; then the
// console's video, font, palette, cursor and bell ioctls with hostile arguments as root and as
// uid 1000 on a terminal of its own: refused, nothing changed. The cursor forms and the bell
// are read back from the hardware: the CRT controller's cursor registers and the speaker's
// port and timer (through the console's I/O privilege), the software cursor's cell by the host.
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM_ = 1, EFAULT_ = 14, EINVAL_ = 22, ENODEV_ = 19, ENOTTY_ = 25, EAGAIN_ = 35 };
constexpr int O_RDONLY = 0, O_RDWR = 2;

constexpr unsigned long VT_ACTIVATE = 0x20007605, VT_GETACTIVE = 0x40047607, VT_GETINDEX = 0x40047608,
                        CONS_GETINFO = 0xc0146349, GIO_FONT8x16 = 0x50006345, PIO_FONT8x16 = 0x90006344,
                        FBIO_GETPALETTE = 0x80184671, FBIO_SETPALETTE = 0x80184672, FBIO_GETMODE = 0x40044669,
                        FBIO_SETMODE = 0x8004466a, FBIO_SETDISPSTART = 0x8008466e, FBIO_GETDISPSTART = 0x4008466d,
                        FBIO_SETLINEWIDTH = 0x80044670, FBIO_GETLINEWIDTH = 0x4004466f, KDSBORDER = 0x20004b0d,
                        CONS_CURSORTYPE = 0x80046307, CONS_BELLTYPE = 0x80046308, KIOCSOUND = 0x20004b3f,
                        KDMKTONE = 0x20004b08, CONS_BLANKTIME = 0x80046304, CONS_HISTORY = 0x80046309,
                        CONS_ADPINFO = 0xc0a46365, KDENABIO = 0x20004b3c, CONS_SETTERM = 0x80686371,
                        CONS_GETTERM = 0xc0686370, KDSETMODE = 0x20004b0a, KDGETMODE = 0x40044b09,
                        CONS_GET = 0x40046302, GIO_ATTR = 0x40046100, SW_MODE_36 = 0x20005300 + 36,
                        KDDISABIO = 0x20004b3d, CONS_IDLE = 0x4004630b, SW_MODE = 0x20005300,
                        TIOCGWINSZ = 0x40087468, PIO_FONT8x8 = 0x88006340;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;

struct palette_req {
    int32_t index, count;
    uint32_t red, green, blue, transparent;
};

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
void* kaddr(uintptr_t a) { return reinterpret_cast<void*>(a); }
bool same(const uint8_t* a, const uint8_t* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}
void say(int fd, const char* s) { (void)write(fd, s, strlen(s)); }
uint32_t ptr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The host reads the screen, then moves the mouse: a packet on psm0 lets the program go on.
int mouse = -1;
void look(const char* what) {
    ut_print("vt_test: look ");
    ut_print(what);
    ut_print("\n");
    uint8_t p[3];
    while (read(mouse, p, 3) != 3) sleep_ms(50);
    sleep_ms(100);
    while (read(mouse, p, 3) == 3) {}
}

uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
// A CRT controller register, read until two reads agree (the kernel's timer may come between
// the index and the data).
int crtc(uint8_t index) {
    int last = -1;
    for (int i = 0; i < 10; i++) {
        outb(0x3d4, index);
        int v = inb(0x3d5);
        if (v == last) return v;
        last = v;
    }
    return -1;
}
int hw_cursor_at() { return crtc(0x0e) << 8 | crtc(0x0f); }
// Speaker gate and data (port 0x61 bits 0-1), and timer 2 latched: its mode status and count.
bool speaker_on() { return (inb(0x61) & 3) == 3; }
void timer2(int* status, int* count) {
    outb(0x43, 0xc8);  // read back counter 2: status and count
    *status = inb(0x42);
    *count = inb(0x42);
    *count |= inb(0x42) << 8;
}

// The cursor's forms on the shown screen 2 (80x25, 16-line font) and the bell, as root.
void cursor_and_bell(int fd) {
    ut_check(ioctl(fd, KDENABIO, 0) == 0, "root takes the I/O privilege");
    say(fd, "\x1b[=0C\x1b[24;1H");
    sleep_ms(300);
    ut_check(hw_cursor_at() == 0xffff, "the plain cursor is the reversed cell: the hardware cursor hidden");
    look("cursor");  // the host sees cell (0, 23) reversed
    say(fd, "\x1b[=1C");
    sleep_ms(300);
    ut_check(hw_cursor_at() == 23 * 80 && (crtc(0x0a) & 0x3f) == 0 && (crtc(0x0b) & 0x1f) == 15,
             "a blinking cursor is the hardware's, a full block at row 23");
    say(fd, "\x1b[=14;15C\x1b[=3C\x1b[24;5H");
    sleep_ms(300);
    ut_check(hw_cursor_at() == 23 * 80 + 4 && (crtc(0x0a) & 0x3f) == 14 && (crtc(0x0b) & 0x1f) == 15,
             "lines 14-15 asked for: an underline at the new place");
    int v = 0;
    ut_check(ioctl(fd, CONS_CURSORTYPE, &v) == 0, "back to the plain cursor");
    sleep_ms(300);
    ut_check(hw_cursor_at() == 0xffff, "and the hardware cursor hidden again");

    // The bell: divisor 1000 for half a second, then silence.
    say(fd, "\x1b[=1000;50B\a");
    int status = 0, count = 0;
    timer2(&status, &count);
    ut_check(speaker_on() && (status & 0x3e) == 0x36 && count > 0 && count <= 1000,
             "the bell: the speaker on, timer 2 a square wave below the pitch's count");
    sleep_ms(1000);
    ut_check(!speaker_on(), "and off after its duration");
    ut_check(ioctl(fd, KDMKTONE, (100 << 16) | 1500) == 0 && speaker_on(), "a bell through the ioctl");
    sleep_ms(600);
    ut_check(!speaker_on(), "off after its 100 ms");
    ut_check(ioctl(fd, KIOCSOUND, 440) == 0 && speaker_on(), "a tone sounds");
    timer2(&status, &count);
    ut_check(count > 0 && count <= 1193182 / 440 + 1, "at the tone's count");
    ut_check(ioctl(fd, KIOCSOUND, 0) == 0 && !speaker_on(), "and stops");
    ut_check(ioctl(fd, KDDISABIO, 0) == 0, "the I/O privilege given back");
}

// The blank timer: idle once the blank time has passed without a key, busy again after a switch.
void blank_timer(int fd) {
    int t = 1, idle = -1;
    ut_check(ioctl(fd, CONS_BLANKTIME, &t) == 0, "a blank time of one second");
    sleep_ms(2600);
    ut_check(ioctl(fd, CONS_IDLE, &idle) == 0 && idle == 1, "idle after it");
    ut_check(ioctl(fd, VT_ACTIVATE, 2) == 0, "a switch (to the same screen) counts as activity");
    sleep_ms(300);
    ut_check(ioctl(fd, CONS_IDLE, &idle) == 0 && idle == 0, "busy again");
    t = 0;
    ut_check(ioctl(fd, CONS_BLANKTIME, &t) == 0, "never blank");
}

void draw(int fd) {
    say(fd, "\x1b[H\x1b[2J");
    say(fd, "\x1b[3;5H\x1b[1;31mRED\x1b[0m");
    say(fd, "\x1b[5;1H\x1b[44;33mBLUE\x1b[m");
    say(fd, "\x1b[7;10H\x1b[7mREV\x1b[27m");
    say(fd, "\x1b[9;1Habcdefgh\x1b[9;3H\x1b[2P");
    say(fd, "\x1b[11;1HXXXXXXXXXX\x1b[11;5H\x1b[1K");
    say(fd, "\x1b[=4F\x1b[=1G\x1b[13;1HCOL\x1b[x");
    say(fd, "\x1b[15;1Hone\ttwo\x1b[15;1H\x1b[2@");
    say(fd, "\x1b[20;1Hlast line\x1b[21;1H");
}

// Hostile arguments: each refused with its error, and what it would change read back the same.
void hostile(int fd, const char* who) {
    ut_print(who);
    ut_print("\n");
    int mode = -1, mode2 = -2;
    ut_check(ioctl(fd, FBIO_GETMODE, &mode) == 0, "the mode");
    int bad_modes[] = {36, -1, 0x7fffffff, 200 + 50, 1000};
    bool refused = true;
    for (int m : bad_modes) refused = refused && fails(ioctl(fd, FBIO_SETMODE, &m), EINVAL_);
    ut_check(refused && ioctl(fd, FBIO_GETMODE, &mode2) == 0 && mode2 == mode, "unknown mode numbers: EINVAL, mode kept");
    ut_check(fails(ioctl(fd, SW_MODE_36, 0), ENOTTY_), "a mode command for no mode: ENOTTY");
    ut_check(fails(ioctl(fd, KDSETMODE, 5), EINVAL_) && fails(ioctl(fd, KDSETMODE, -1), EINVAL_),
             "screen modes other than 0-2: EINVAL");
    int km = -1;
    ut_check(ioctl(fd, KDGETMODE, &km) == 0 && km == 0, "still text");

    uint8_t r[256], g[256], b[256], r2[256], g2[256], b2[256];
    palette_req pr{0, 256, ptr(r), ptr(g), ptr(b), 0};
    ut_check(ioctl(fd, FBIO_GETPALETTE, &pr) == 0, "the palette reads");
    struct { int index, count; } bad_pal[] = {{255, 2}, {-1, 1}, {0, 257}, {256, 1}, {1, 0x7fffffff}, {0x7fffffff, 1}};
    refused = true;
    for (auto& c : bad_pal) {
        palette_req q{c.index, c.count, ptr(r), ptr(g), ptr(b), 0};
        refused = refused && fails(ioctl(fd, FBIO_SETPALETTE, &q), EINVAL_) && fails(ioctl(fd, FBIO_GETPALETTE, &q), EINVAL_);
    }
    palette_req kq{0, 16, static_cast<uint32_t>(KERNEL_ADDR), ptr(g), ptr(b), 0};
    refused = refused && fails(ioctl(fd, FBIO_SETPALETTE, &kq), EFAULT_);
    palette_req pr2{0, 256, ptr(r2), ptr(g2), ptr(b2), 0};
    ut_check(refused && ioctl(fd, FBIO_GETPALETTE, &pr2) == 0 && same(r, r2, 256) && same(g, g2, 256) &&
                 same(b, b2, 256),
             "palette ranges outside 0-255 and kernel buffers: EINVAL/EFAULT, palette unchanged");

    int xy[2] = {-1, 0}, xy0[2] = {-5, -5};
    ut_check(ioctl(fd, FBIO_GETDISPSTART, xy0) == 0, "the display start");
    int bad_xy[][2] = {{-1, 0}, {0, -1}, {0, 1 << 30}, {0x7fffffff, 0}};
    refused = true;
    for (auto& c : bad_xy) refused = refused && fails(ioctl(fd, FBIO_SETDISPSTART, c), EINVAL_);
    ut_check(refused && ioctl(fd, FBIO_GETDISPSTART, xy) == 0 && xy[0] == xy0[0] && xy[1] == xy0[1],
             "screen coordinates outside the adapter: EINVAL, start kept");
    int lw = 0, lw2 = 0, bad_lw = -8;
    ut_check(ioctl(fd, FBIO_GETLINEWIDTH, &lw) == 0 && fails(ioctl(fd, FBIO_SETLINEWIDTH, &bad_lw), EINVAL_) &&
                 ioctl(fd, FBIO_GETLINEWIDTH, &lw2) == 0 && lw == lw2,
             "a negative line length: EINVAL");

    ut_check(fails(ioctl(fd, KDSBORDER, 256), EINVAL_) && fails(ioctl(fd, KDSBORDER, -1), EINVAL_), "border colours outside a byte: EINVAL");
    int v = 4;
    ut_check(fails(ioctl(fd, CONS_CURSORTYPE, &v), EINVAL_), "cursor types beyond bits 0-1: EINVAL");
    v = -1;
    ut_check(fails(ioctl(fd, CONS_CURSORTYPE, &v), EINVAL_), "a negative cursor type: EINVAL");
    v = 8;
    ut_check(fails(ioctl(fd, CONS_BELLTYPE, &v), EINVAL_), "bell types beyond bits 0-1: EINVAL");
    ut_check(fails(ioctl(fd, KIOCSOUND, -1), EINVAL_) && fails(ioctl(fd, KIOCSOUND, 5), EINVAL_) &&
                 fails(ioctl(fd, KIOCSOUND, 2000000), EINVAL_),
             "tones the timer cannot make: EINVAL");
    ut_check(ioctl(fd, KIOCSOUND, 0) == 0, "tone off");
    ut_check(ioctl(fd, KDMKTONE, (100 << 16) | 880) == 0 && ioctl(fd, KDMKTONE, 0) == 0, "bells of a pitch and length, and the screen's");
    int cm = -1;
    ut_check(ioctl(fd, CONS_GET, &cm) == 0 && cm == mode, "the old mode query agrees");
    v = 604801;
    bool bt = fails(ioctl(fd, CONS_BLANKTIME, &v), EINVAL_);
    v = -1;
    bt = bt && fails(ioctl(fd, CONS_BLANKTIME, &v), EINVAL_);
    v = 604800;
    bt = bt && ioctl(fd, CONS_BLANKTIME, &v) == 0;
    v = 0;
    ut_check(bt && ioctl(fd, CONS_BLANKTIME, &v) == 0, "blank time: 604800 taken, one second more refused");
    refused = true;
    int hs[] = {0, -1, 0x7fffffff};
    for (int h : hs) refused = refused && fails(ioctl(fd, CONS_HISTORY, &h), EINVAL_);
    ut_check(refused, "history sizes 0, negative and beyond the budget: EINVAL");

    uint8_t info[20] = {19};
    ut_check(fails(ioctl(fd, CONS_GETINFO, info), EINVAL_), "screen information of the wrong size: EINVAL");
    uint8_t adp[164] = {};
    *reinterpret_cast<int32_t*>(adp) = 1000;
    ut_check(fails(ioctl(fd, CONS_ADPINFO, adp), ENODEV_), "an adapter that does not exist: ENODEV");
    uint8_t term[104];
    memset(term, 'A', sizeof term);
    ut_check(fails(ioctl(fd, CONS_SETTERM, term), EINVAL_), "an emulator name without its end: EINVAL");
    memset(term, 0, sizeof term);
    *reinterpret_cast<int32_t*>(term) = 99;
    ut_check(fails(ioctl(fd, CONS_GETTERM, term), EINVAL_), "an emulator number beyond the list: EINVAL");
    uint8_t font[4096];
    ut_check(fails(ioctl(fd, PIO_FONT8x16, kaddr(KERNEL_ADDR)), EFAULT_), "a font from kernel memory: EFAULT");
    ut_check(fails(ioctl(fd, GIO_FONT8x16, kaddr(KERNEL_ADDR)), EFAULT_) && ioctl(fd, GIO_FONT8x16, font) == 0,
             "a font into kernel memory: EFAULT");
    refused = fails(ioctl(fd, VT_ACTIVATE, 0), EINVAL_) && fails(ioctl(fd, VT_ACTIVATE, 17), EINVAL_) &&
              fails(ioctl(fd, VT_ACTIVATE, -1), EINVAL_);
    ut_check(refused, "screens 0, 17 and -1: EINVAL");
}

struct winsize_ {
    uint16_t row, col, xpixel, ypixel;
};
bool text_size(int fd, int cols, int rows, int mode) {
    winsize_ ws{};
    int m = -1, km = -1;
    return ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.col == cols && ws.row == rows && ioctl(fd, FBIO_GETMODE, &m) == 0 &&
           m == mode && ioctl(fd, KDGETMODE, &km) == 0 && km == 0;
}
int map_window(int fd, uint32_t len, uint32_t off) {
    return syscall(SYS_mmap, 0, len, 3 /* read, write */, 1 /* shared */, fd, 0, off, 0);
}

// Video modes of the shown screen: 80x50 needs the 8-line font; with it the screen and its
// window size follow, output scrolls in it, a graphics mode (when the BIOS gave its table)
// refuses the text screen mode, and 80x25 comes back. The text window maps, nothing past it.
void modes(int fd, bool load_font) {
    if (load_font) {
        ut_check(fails(ioctl(fd, SW_MODE + 30, 0), EINVAL_) && text_size(fd, 80, 25, 24),
                 "80x50 without an 8-line font: EINVAL, the screen unchanged");
        static uint8_t f16[4096], f8[2048];
        ut_check(ioctl(fd, GIO_FONT8x16, f16) == 0, "the 16-line font");
        for (int c = 0; c < 256; c++)
            for (int i = 0; i < 8; i++) f8[c * 8 + i] = f16[c * 16 + 2 * i];
        ut_check(ioctl(fd, PIO_FONT8x8, f8) == 0, "an 8-line font loads");
    }
    ut_check(ioctl(fd, SW_MODE + 30, 0) == 0 && text_size(fd, 80, 50, 30), "80x50: the window size follows");
    for (int i = 0; i < 60; i++) say(fd, "a line of the 80x50 screen\r\n");
    int g = ioctl(fd, SW_MODE + 18, 0);
    ut_check(g == 0 || fails(g, ENODEV_), "a graphics mode: taken, or ENODEV without its table");
    int km = -1;
    if (g == 0)
        ut_check(ioctl(fd, KDGETMODE, &km) == 0 && km == 1 && fails(ioctl(fd, KDSETMODE, 0), EINVAL_),
                 "in graphics the text screen mode is refused");
    ut_check(ioctl(fd, SW_MODE + 24, 0) == 0 && text_size(fd, 80, 25, 24), "back to 80x25 text");
    say(fd, "\x1b[H\x1b[2Jback in 80x25\r\n");

    int w = map_window(fd, 4096, 0);
    ut_check(w != -1 && syscall(SYS_munmap, w, 4096) == 0, "the shown screen's text window maps");
    bool refused = true;
    struct { uint32_t len, off; } past[] = {{4096, 32768}, {8192, 28672}, {4096, 0xfffff000u}};
    for (auto& c : past) refused = refused && fails(map_window(fd, c.len, c.off), EINVAL_);
    ut_check(refused, "pages past the 32 KB window: EINVAL");
}

void user_checks(int fd) {
    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    hostile(fd, "vt_test: hostile arguments as uid 1000 on its own terminal");
    modes(fd, false);
    ut_check(fails(ioctl(fd, KDENABIO, 0), EPERM_), "I/O privilege for uid 1000: EPERM");
    int attr = -1;
    ut_check(ioctl(fd, GIO_ATTR, &attr) == 0 && attr == 0x07, "the user attribute");
    ut_check(fails(open("/dev/ttyv1", O_RDWR), 13), "another root terminal: EACCES");
}

}  // namespace

extern "C" int main() {
    mouse = open("/dev/psm0", O_RDONLY);
    ut_check(mouse >= 0, "psm0 opens for the host's go-ahead");
    int con = open("/dev/ttyv0", O_RDWR);
    int v1 = open("/dev/ttyv1", O_RDWR);
    int v2 = open("/dev/ttyv2", O_RDWR);
    ut_check(con >= 0 && v1 >= 0 && v2 >= 0, "ttyv0, ttyv1 and ttyv2 open");
    int n = -1;
    ut_check(ioctl(v1, VT_GETINDEX, &n) == 0 && n == 2, "ttyv1 is screen 2");
    ut_check(ioctl(con, VT_GETACTIVE, &n) == 0 && n == 1, "the console screen is shown");

    draw(v1);
    ut_check(ioctl(v1, VT_ACTIVATE, 2) == 0 && ioctl(con, VT_GETACTIVE, &n) == 0 && n == 2, "screen 2 shown");
    look("draw");
    ut_check(ioctl(v1, VT_ACTIVATE, 1) == 0, "back to the console screen");
    look("console");
    say(v1, "\x1b[22;1Hwritten while hidden");
    ut_check(ioctl(v1, VT_ACTIVATE, 2) == 0, "screen 2 again");
    look("again");

    // A font with 'R' a solid block and DAC entry 0x3c (bright red's) made green.
    uint8_t font[4096];
    ut_check(ioctl(v1, GIO_FONT8x16, font) == 0, "the 16-line font reads");
    for (int i = 0; i < 16; i++) font['R' * 16 + i] = 0xff;
    ut_check(ioctl(v1, PIO_FONT8x16, font) == 0, "a font loads");
    uint8_t red = 0, green = 255, blue = 0;
    palette_req pr{0x3c, 1, ptr(&red), ptr(&green), ptr(&blue), 0};
    ut_check(ioctl(v1, FBIO_SETPALETTE, &pr) == 0, "a palette entry loads");
    uint8_t r = 1, g = 1, b = 1;
    palette_req back{0x3c, 1, ptr(&r), ptr(&g), ptr(&b), 0};
    ut_check(ioctl(v1, FBIO_GETPALETTE, &back) == 0 && r == 0 && g == 252 && b == 0, "and reads back");
    ut_check(fails(ioctl(v2, FBIO_SETPALETTE, &pr), ENODEV_), "the palette only through the screen shown: ENODEV");
    look("font");
    cursor_and_bell(v1);
    blank_timer(v1);
    look("plain cursor");

    ut_check(ioctl(v2, VT_ACTIVATE, 3) == 0, "screen 3 shown");
    hostile(v2, "vt_test: hostile arguments as root");
    modes(v2, true);
    int pid = fork();
    if (pid == 0) {
        user_checks(v2);
        _exit(ut_failed());
    }
    ut_check(reap(pid) == 0, "the uid 1000 checks passed");
    ut_check(ioctl(v2, VT_ACTIVATE, 1) == 0, "back to the console screen");
    ut_check(close(v1) == 0 && close(v2) == 0 && close(con) == 0 && close(mouse) == 0, "closes");
    ut_done();
}
