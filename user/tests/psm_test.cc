// The PS/2 mouse on QEMU's i8042 auxiliary port: found with its id (QEMU answers the five-button
// knock), one opener at a time, the
// 'M' ioctls with good and hostile arguments, reads that do not block on psm0, and the same
// from uid 1000 (the nodes are open to every user).
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EIO_ = 5, ENODEV = 19, EBUSY = 16 };
constexpr int O_RDONLY = 0, O_RDWR = 2;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;
constexpr uintptr_t USRSTACK = 0xbfc00000;

constexpr unsigned long MOUSE_GETSTATUS = 0x40184d00, MOUSE_GETHWINFO = 0x40144d01,
                        OLD_MOUSE_GETHWINFO = 0x40104d01, MOUSE_GETMODE = 0x401c4d02,
                        OLD_MOUSE_GETMODE = 0x40104d02, MOUSE_SETMODE = 0x801c4d03, OLD_MOUSE_SETMODE = 0x80104d03,
                        MOUSE_GETLEVEL = 0x40044d04, MOUSE_SETLEVEL = 0x80044d05, MOUSE_GETVARS = 0x40404d06,
                        MOUSE_SETVARS = 0x80404d07, MOUSE_READSTATE = 0xc0444d08, MOUSE_READDATA = 0xc0444d09,
                        MOUSE_UNKNOWN = 0x40044d0f;

struct mousehw {
    int32_t buttons, iftype, type, model, hwid;
};
struct mousemode {
    int32_t protocol, rate, resolution, accelfactor, level, packetsize;
    uint8_t syncmask[2];
    uint16_t pad;
};
static_assert(sizeof(mousemode) == 28);
struct old_mousemode {
    int32_t protocol, rate, resolution, accelfactor;
};
struct mousestatus {
    int32_t flags, button, obutton, dx, dy, dz;
};
struct mousedata {
    int32_t len, buf[16];
};

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
void* kaddr(uintptr_t a) { return reinterpret_cast<void*>(a); }

mousemode keep() {
    mousemode m{};
    m.rate = -1;
    m.resolution = -1;
    m.accelfactor = -1;
    m.level = -1;
    return m;
}

void mouse_calls(const char* who) {
    ut_print(who);
    ut_print("\n");
    int fd = open("/dev/psm0", O_RDONLY);
    ut_check(fd >= 0, "psm0 opens");
    ut_check(fails(open("/dev/bpsm0", O_RDONLY), EBUSY) && fails(open("/dev/psm0", O_RDWR), EBUSY),
             "one opener at a time, through either node: EBUSY");

    mousehw hw{};
    ut_check(ioctl(fd, MOUSE_GETHWINFO, &hw) == 0 && hw.iftype == 3 && hw.hwid == 4 && hw.model == 0 &&
                 hw.buttons == 5 && hw.type == 0,
             "the mouse answers the five-button knock with id 4, a PS/2 mouse; level 0 hides the model");
    int32_t old_hw[4] = {};
    ut_check(ioctl(fd, OLD_MOUSE_GETHWINFO, old_hw) == 0 && old_hw[1] == 3 && old_hw[3] == 4, "the old hardware record");
    int level = -5;
    ut_check(ioctl(fd, MOUSE_GETLEVEL, &level) == 0 && level == 0, "an open starts at level 0");
    mousemode m{};
    ut_check(ioctl(fd, MOUSE_GETMODE, &m) == 0 && m.protocol == 7 && m.packetsize == 3 && m.level == 0,
             "level 0: the PS/2 protocol, 3-byte packets");

    level = 2;
    ut_check(ioctl(fd, MOUSE_SETLEVEL, &level) == 0 && ioctl(fd, MOUSE_GETHWINFO, &hw) == 0 && hw.model == 10,
             "level 2 shows the model found: IntelliMouse Explorer");
    ut_check(ioctl(fd, MOUSE_GETMODE, &m) == 0 && m.packetsize == 4, "its native packets are 4 bytes");
    level = 1;
    ut_check(ioctl(fd, MOUSE_SETLEVEL, &level) == 0 && ioctl(fd, MOUSE_GETMODE, &m) == 0 && m.protocol == 12 &&
                 m.packetsize == 8 && m.syncmask[0] == 0xf8 && m.syncmask[1] == 0x80,
             "level 1: the system-mouse protocol and its sync mask");
    old_mousemode om{};
    ut_check(ioctl(fd, OLD_MOUSE_GETMODE, &om) == 0 && om.protocol == 12, "the old mode record follows the level");
    int bad_levels[] = {3, -1, 0x7fffffff, static_cast<int>(0x80000000)};
    bool refused = true;
    for (int l : bad_levels) refused = refused && fails(ioctl(fd, MOUSE_SETLEVEL, &l), EINVAL_);
    ut_check(refused && ioctl(fd, MOUSE_GETLEVEL, &level) == 0 && level == 1, "levels outside 0-2: EINVAL, level kept");

    mousemode set = keep();
    set.resolution = 150;
    ut_check(ioctl(fd, MOUSE_SETMODE, &set) == 0 && ioctl(fd, MOUSE_GETMODE, &m) == 0 && m.resolution == -4 &&
                 m.level == 1,
             "150 dpi selects code -4; level -1 keeps the level");
    set = keep();
    set.rate = 40;
    set.accelfactor = 2;
    ut_check(ioctl(fd, MOUSE_SETMODE, &set) == 0 && ioctl(fd, MOUSE_GETMODE, &m) == 0 && m.rate == 40 &&
                 m.accelfactor == 2,
             "a rate and an acceleration factor are taken");
    struct {
        int field, value;
    } bad_modes[] = {{1, 256}, {1, -2}, {1, static_cast<int>(0x80000000)}, {2, 255}, {2, 0x7fffffff},
                     {3, -2}, {4, 3}, {4, -7}};
    refused = true;
    for (auto& b : bad_modes) {
        set = keep();
        (&set.protocol)[b.field] = b.value;
        refused = refused && fails(ioctl(fd, MOUSE_SETMODE, &set), EINVAL_);
    }
    ut_check(refused && ioctl(fd, MOUSE_GETMODE, &m) == 0 && m.rate == 40 && m.level == 1,
             "rates, resolutions, accelerations and levels out of range: EINVAL, mode kept");
    old_mousemode oset{0, 100, 0, 0};
    ut_check(ioctl(fd, OLD_MOUSE_SETMODE, &oset) == 0 && ioctl(fd, MOUSE_GETLEVEL, &level) == 0 && level == 1,
             "the old mode record keeps the level");

    mousedata d{};
    d.len = 3;
    ut_check(ioctl(fd, MOUSE_READSTATE, &d) == 0 && d.len == 3 && d.buf[2] == 100, "three status bytes, rate 100");
    d.len = 3;
    ut_check(ioctl(fd, MOUSE_READDATA, &d) == 0 && d.len == 3 && (d.buf[0] & 0x08), "a data packet on request");
    int bad_lens[] = {17, -1, static_cast<int>(0x80000000)};
    refused = true;
    for (int l : bad_lens) {
        d.len = l;
        refused = refused && fails(ioctl(fd, MOUSE_READSTATE, &d), EINVAL_);
    }
    ut_check(refused, "lengths above 16 or negative: EINVAL");
    d.len = 0;
    ut_check(fails(ioctl(fd, MOUSE_READDATA, &d), EIO_), "nothing to read: EIO");

    int32_t vars[16] = {};
    ut_check(ioctl(fd, MOUSE_GETVARS, vars) == 0 && vars[0] == ('P' | 'S' << 8 | '2' << 16), "variables: \"PS2\"");
    ut_check(fails(ioctl(fd, MOUSE_SETVARS, vars), ENODEV), "variables cannot be set: ENODEV");
    ut_check(fails(ioctl(fd, MOUSE_UNKNOWN, vars), ENOTTY_) && fails(ioctl(fd, FIONBIO_ + 0x100, vars), ENOTTY_),
             "unknown commands: ENOTTY");
    mousestatus st{};
    ut_check(ioctl(fd, MOUSE_GETSTATUS, &st) == 0 && ioctl(fd, MOUSE_GETSTATUS, &st) == 0 && st.flags == 0 &&
                 st.dx == 0 && st.dy == 0,
             "reading the status clears it");

    ut_check(fails(ioctl(fd, MOUSE_GETHWINFO, kaddr(KERNEL_ADDR)), EFAULT_) &&
                 fails(ioctl(fd, MOUSE_GETMODE, kaddr(0x1000)), EFAULT_) &&
                 fails(ioctl(fd, MOUSE_READSTATE, kaddr(KERNEL_ADDR)), EFAULT_) &&
                 fails(ioctl(fd, MOUSE_SETMODE, kaddr(USRSTACK - 8)), EFAULT_),
             "records in the kernel, unmapped or straddling the top of user space: EFAULT");

    static uint8_t buf[64];
    ut_check(fails(read(fd, buf, sizeof buf), EAGAIN_), "psm0 with nothing queued: EWOULDBLOCK");
    int r = read(fd, kaddr(KERNEL_ADDR), 64);
    ut_check(r == -1 && (errno == EFAULT_ || errno == EAGAIN_), "a read into the kernel fails");
    k_pollfd p{fd, 1, 0};
    ut_check(poll(&p, 1, 0) == 0 && p.revents == 0, "poll: not readable");
    ut_check(close(fd) == 0, "close");
    fd = open("/dev/bpsm0", O_RDONLY);
    ut_check(fd >= 0 && ioctl(fd, MOUSE_GETLEVEL, &level) == 0 && level == 0, "bpsm0 opens afresh at level 0");
    ut_check(close(fd) == 0 && (fd = open("/dev/psm0", O_RDONLY)) >= 0 && close(fd) == 0, "and psm0 again after it");
}

// Motion typed on the host (QEMU's monitor repeats "mouse_move 10 5"): whole level-0 packets
// on the blocking node, right and up (QEMU's y points down, the mouse's up).
void motion() {
    int fd = open("/dev/bpsm0", O_RDONLY);
    ut_check(fd >= 0, "bpsm0 opens");
    ut_print("psm_test: move the mouse\n");
    int dx = 0, dy = 0, packets = 0;
    bool whole = true;
    uint8_t p[3];
    // Moves are never split between packets unless they pile up past 255: read until the
    // sums match whole moves again.
    while (whole && packets < 200 && !(dx >= 30 && -2 * dy == dx)) {
        whole = read(fd, p, 3) == 3 && (p[0] & 0x08) != 0;
        dx += (p[0] & 0x10) ? p[1] - 256 : p[1];
        dy += (p[0] & 0x20) ? p[2] - 256 : p[2];
        packets++;
    }
    ut_print("psm_test: motion seen\n");
    ut_check(whole, "whole level-0 packets with the sync bit");
    ut_check(dx >= 30 && -2 * dy == dx, "the moves typed on the host: right 10 and up 5 each");
    mousestatus st{};
    ut_check(ioctl(fd, MOUSE_GETSTATUS, &st) == 0 && (st.flags & static_cast<int>(0x80000000)) != 0 && st.dx >= dx &&
                 st.dy <= dy,
             "the status gathered the same motion");
    ut_check(close(fd) == 0, "close");
}

bool named(const char* arg0, const char* name) {
    size_t a = strlen(arg0), n = strlen(name);
    return a >= n && strcmp(arg0 + a - n, name) == 0;
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    // Run as /bin/psm_motion (by tests/kernel/psm_motion.py), the program waits for motion.
    if (argc > 0 && named(argv[0], "psm_motion")) {
        motion();
        ut_done();
    }
    mouse_calls("psm_test: the mouse as root");
    int pid = fork();
    if (pid == 0) {
        ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
        mouse_calls("psm_test: the mouse as uid 1000");
        _exit(ut_failed());
    }
    ut_check(reap(pid) == 0, "the uid 1000 checks passed");
    ut_done();
}
