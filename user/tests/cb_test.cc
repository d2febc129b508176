// The CB control board's nodes on the test kernel's board model (kernel word chassis.model
// naming cb): the window with its range and register ioctls, an event signal raised through
// the window, a button press the poller "cb_poll" finds, the GBUS words and their address
// checks, the craft panel's display, LEDs and positions, the SPI targets and the bounded
// direct-access wait, all as root; then uid 1000, who can open none of the nodes and, through
// root's descriptors, changes nothing; last, a revoke of the craft panel while one process
// re-initialises it (asleep with the panel's semaphore) and another waits for the semaphore.
// The I2C node belongs to the board attached last, the MCS of this boot (mcs_test).
#include "as_uid.h"
#include "proc_calls.h"
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM_ = 1, ENOENT_ = 2, EIO_ = 5, ENXIO_ = 6, EACCES_ = 13, ENODEV_ = 19 };
constexpr int O_RDWR = 2, SIGUSR1_ = 30;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;
constexpr unsigned long CB_BUTTONS = 0x40026d0c, CB_EVENTS = 0x40046d0e, CB_EVCLEAR = 0x80046d0f;
constexpr unsigned long CB_SIGREG = 0x80086d0d, CB_WR5 = 0x80016d05, CB_RD4 = 0x40016d04, CB_RD1 = 0x40036d01;
constexpr unsigned long GBUS_ADDR = 0x80047a04, GBUS_REG = 0x80047a02, GBUS_WRREG = 0x80047a07,
                        GBUS_RDBK = 0xc0047a05, GBUS_STATS = 0xc0047a08, GBUS_SLAVE = 0x80047a03;
constexpr unsigned long CRAFT_REINIT = 0x80017a11, CRAFT_RED = 0x80017a04, CRAFT_RD_RED = 0xc0047a09, CRAFT_SYSBIT = 0x80017a0c,
                        CRAFT_STATS = 0xc0047a08, CRAFT_SIZE = 0xc0047a02;
constexpr unsigned long SPI_TARGET = 0x80047a02, SPI_DA_READ = 0xc0027a07, SPI_STATS = 0xc0047a03;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }

volatile int got_signal;
void on_usr1(int) { got_signal = got_signal + 1; }

struct sigreg {
    int32_t mask, signo;
};

void window(int fd) {
    uint8_t b[4] = {};
    ut_check(pread(fd, b, 1, 0x20) == 1 && b[0] == 0x40, "the presence register: the panel is in");
    const uint8_t w[4] = {9, 8, 7, 6};
    ut_check(pwrite(fd, w, 4, 0x30) == 4 && pread(fd, b, 4, 0x30) == 4 && b[0] == 9 && b[3] == 6,
             "window bytes written and read back");
    ut_check(pread(fd, b, 4, 0xe800) == 4, "the last word the range allows");
    ut_check(fails(pread(fd, b, 4, 0xe801), EIO_), "one past: EIO");
    ut_check(fails(pread(fd, b, 4, 0x7fffffffffffffffLL), EIO_) || fails(pread(fd, b, 4, 0x7fffffffffffffffLL), EINVAL_),
             "a huge offset is refused");
    uint8_t three[3];
    ut_check(ioctl(fd, CB_RD1, three) == 0 && three[1] == 0x40, "register ioctl 1");
    ut_check(fails(ioctl(fd, 0x20006d07UL), ENODEV_), "command 7 is not the CB's");
    const int bad_signals[] = {0, -1, 129, 0x7fffffff};
    for (int bad : bad_signals) {
        sigreg r = {4, bad};
        ut_check(fails(ioctl(fd, CB_SIGREG, &r), EINVAL_), "a signal number outside 1-128 is refused");
    }
    ut_check(uproc::on_signal(SIGUSR1_, on_usr1) == 0, "a handler for the event");
    sigreg r = {4, SIGUSR1_};
    ut_check(ioctl(fd, CB_SIGREG, &r) == 0, "registered for event bit 2");
    uint8_t en = 0x84, st = 0x04;
    ut_check(pwrite(fd, &en, 1, 0xb4) == 1 && pwrite(fd, &st, 1, 0xb0) == 1, "the model raises event bit 2");
    for (int i = 0; i < 100 && got_signal == 0; i++) uproc::sleep_ms(10);
    ut_check(got_signal == 1, "and the registered signal arrives");
    // The button poller: CB0's button pressed (its error register and the GBUS event word).
    sigreg both = {5, SIGUSR1_};
    ut_check(ioctl(fd, CB_SIGREG, &both) == 0, "registered again, for buttons too");
    uint8_t lerr = 0x08, event = 0x01;
    ut_check(pwrite(fd, &lerr, 1, 0xc130) == 1 && pwrite(fd, &event, 1, 0x0d) == 1, "CB0's button pressed");
    for (int i = 0; i < 300 && got_signal == 1; i++) uproc::sleep_ms(10);
    ut_check(got_signal == 2, "cb_poll saw it within its second and signalled");
    uint16_t buttons = 0;
    int events = 0;
    ut_check(ioctl(fd, CB_BUTTONS, &buttons) == 0 && (buttons & 1), "button status bit 0");
    ut_check(ioctl(fd, CB_EVENTS, &events) == 0 && events == 0x80000, "the button event");
    events = 0x80000;
    ut_check(ioctl(fd, CB_EVCLEAR, &events) == 0 && ioctl(fd, CB_BUTTONS, &buttons) == 0 && buttons == 0, "cleared");
    ut_check(pread(fd, &lerr, 1, 0xc130) == 1 && lerr == 0, "the slave's button bit was written back");
}

void gbus(int fd) {
    uint32_t a = 0x8010, w = 0xcafe0001, back = 0;
    ut_check(ioctl(fd, GBUS_ADDR, &a) == 0 && write(fd, &w, 4) == 4 && read(fd, &back, 4) == 4 && back == w,
             "a GBUS word written and read back");
    const uint32_t hostile[] = {0, 0x7ffc, 0xe800, 0x8002, KERNEL_ADDR, 0xffffffff};
    for (uint32_t bad : hostile) ut_check(fails(ioctl(fd, GBUS_ADDR, &bad), EINVAL_), "an address outside the slaves");
    ut_check(read(fd, &back, 4) == 4 && back == w, "the slot kept its address");
    ut_check(fails(read(fd, &back, 2), EINVAL_) && fails(write(fd, &w, 8), EINVAL_), "only whole words");
    uint32_t slave = 13, idx = 36;
    ut_check(fails(ioctl(fd, GBUS_SLAVE, &slave), EINVAL_), "slave 13");
    ut_check(fails(ioctl(fd, GBUS_REG, &idx), EINVAL_) && fails(ioctl(fd, GBUS_WRREG, &w), EINVAL_),
             "register index 36, stored and refused again");
    idx = 35;
    ut_check(ioctl(fd, GBUS_REG, &idx) == 0 && ioctl(fd, GBUS_WRREG, &w) == 0 && ioctl(fd, GBUS_RDBK, &idx) == 0 &&
                 idx == w,
             "register 35 written and read back");
    int32_t stats[6] = {};
    void* where = stats;
    ut_check(ioctl(fd, GBUS_STATS, &where) == 0 && stats[0] >= 2 && stats[5] == 1, "the statistics");
    where = reinterpret_cast<void*>(KERNEL_ADDR);
    ut_check(fails(ioctl(fd, GBUS_STATS, &where), EFAULT_), "statistics into the kernel: EFAULT");
}

void craft(int fd, int cb) {
    ut_check(pwrite(fd, "hello, panel", 12, 20) == 12, "text on the second line");
    char back[12] = {};
    ut_check(pread(fd, back, 12, 20) == 12 && back[0] == 'h' && back[11] == 'l', "read back from the display");
    ut_check(pwrite(fd, "gypsy", 5, 60) == 5 && pread(fd, back, 5, 60) == 5 && back[0] == 'g' && back[4] == 'y',
             "descenders through the custom characters");
    char hundred[100];
    for (char& c : hundred) c = '*';
    ut_check(pwrite(fd, hundred, 100, 0) == 80, "a write of 100 bytes writes 80");
    ut_check(fails(pwrite(fd, hundred, 10, 75), EIO_), "a write past position 79: EIO");
    ut_check(fails(pwrite(fd, hundred, 1, -1), EINVAL_), "a negative position is refused");
    ut_check(fails(pread(fd, back, 1, -80), EINVAL_), "also for a read");
    uint8_t v = 0x2a;
    int got = 0;
    void* where = &got;
    ut_check(ioctl(fd, CRAFT_RED, &v) == 0 && ioctl(fd, CRAFT_RD_RED, &where) == 0 && (got & 0xff) == 0x2a,
             "the red LED and its read-back");
    v = 17;
    ut_check(fails(ioctl(fd, CRAFT_SYSBIT, &v), EINVAL_), "system LED bit operation 17");
    uint16_t size[2] = {};
    where = size;
    ut_check(ioctl(fd, CRAFT_SIZE, &where) == 0 && size[0] == 20 && size[1] == 4, "20 columns, 4 rows");
    where = reinterpret_cast<void*>(KERNEL_ADDR);
    ut_check(fails(ioctl(fd, CRAFT_STATS, &where), EFAULT_), "statistics into the kernel: EFAULT");
    uint8_t conf = 0;
    ut_check(ioctl(cb, CB_WR5, &conf) == 0, "mastership request dropped");
    ut_check(fails(pwrite(fd, "x", 1, 0), EAGAIN_), "not master: no panel");
    conf = 1;
    ut_check(ioctl(cb, CB_WR5, &conf) == 0 && ioctl(cb, CB_RD4, &conf) == 0 && (conf & 0x10), "granted again");
    ut_check(pwrite(fd, "x", 1, 0) == 1, "and the panel answers");
}

void spi(int fd) {
    uint32_t t = 2 << 16 | 1 << 8 | 0x10;
    const uint8_t out[3] = {0xa1, 0xb2, 0xc3};
    uint8_t in[8] = {};
    ut_check(ioctl(fd, SPI_TARGET, &t) == 0 && write(fd, out, 3) == 3, "three bytes to chip 2, page 1");
    ut_check(read(fd, in, 3) == 3 && in[0] == 0xa1 && in[2] == 0xc3, "and back in order");
    ut_check(read(fd, in, 50) == 8, "a read of more than 8 is cut to 8");
    uint8_t nine[9] = {};
    ut_check(fails(write(fd, nine, 9), EINVAL_), "a write of 9");
    uint16_t da = 0xdead;
    ut_check(fails(ioctl(fd, SPI_DA_READ, &da), EIO_), "a direct read that never finishes gives up");
    da = 0x0101;
    ut_check(ioctl(fd, SPI_DA_READ, &da) == 0 && da == (0x0101 ^ 0xa5a5), "a direct read");
    int32_t stats[7] = {};
    void* where = stats;
    ut_check(ioctl(fd, SPI_STATS, &where) == 0 && stats[3] == 1 && stats[6] == 1, "one time-out, one slot");
}

// wmesg: the first seven characters of the wait message, as the process record keeps them.
bool asleep_in(int pid, const char* wmesg) {
    for (int i = 0; i < 2000; i++) {
        if (uproc::sleeping_in(pid, wmesg)) return true;
        uproc::sleep_ms(5);
    }
    return false;
}

// A child that opens the panel and runs op(fd): 0 when op fails with ENXIO.
template <typename Op>
int child_on_craft(Op op) {
    return uproc::spawn([op] {
        int fd = open("/dev/craft", O_RDWR);
        return fd >= 0 && op(fd) < 0 && errno == ENXIO_ ? 0 : 1;
    });
}

void craft_revoked_under_sleepers() {
    int busy = child_on_craft([](int fd) {
        uint8_t v = 0;
        return ioctl(fd, CRAFT_REINIT, &v);
    });
    ut_check(asleep_in(busy, "devbsy"), "a re-initialisation sleeps with the panel's semaphore");
    int waiter = child_on_craft([](int fd) {
        char c;
        return static_cast<int>(pread(fd, &c, 1, 0));
    });
    ut_check(asleep_in(waiter, "craftse"), "a reader waits for the semaphore");
    ut_check(syscall(SYS_revoke, "/dev/craft") == 0, "root revokes the panel");
    int bs = uproc::reap(busy), ws = uproc::reap(waiter);
    ut_check(uproc::exited(bs) && uproc::exit_value(bs) == 0, "the re-initialisation stops with ENXIO");
    ut_check(uproc::exited(ws) && uproc::exit_value(ws) == 0, "the reader fails with ENXIO");
    int fd = open("/dev/craft", O_RDWR);
    ut_check(fd >= 0 && pwrite(fd, "x", 1, 0) == 1, "opened again, the semaphore is free");
    close(fd);
}

}  // namespace

extern "C" int main() {
    int cb = open("/dev/cb", O_RDWR), gb = open("/dev/gbus", O_RDWR), cr = open("/dev/craft", O_RDWR),
        sp = open("/dev/spi", O_RDWR);
    ut_check(cb >= 0 && gb >= 0 && cr >= 0 && sp >= 0, "root opens cb, gbus, craft and spi");
    if (cb >= 0) window(cb);
    if (gb >= 0) gbus(gb);
    if (cr >= 0 && cb >= 0) craft(cr, cb);
    if (sp >= 0) spi(sp);
    as_uid_1000([&] {
        const char* const paths[] = {"/dev/cb", "/dev/gbus", "/dev/craft", "/dev/spi"};
        for (const char* path : paths)
            ut_check(fails(open(path, O_RDWR), EACCES_), "uid 1000 cannot open the node");
        uint8_t b[4] = {};
        ut_check(fails(pwrite(cb, b, 1, 0x30), EPERM_), "nor write the window through root's descriptor");
        ut_check(fails(pread(cb, b, 4, 0x8000), EPERM_), "nor read it");
        uint8_t conf = 0;
        ut_check(fails(ioctl(cb, CB_WR5, &conf), EPERM_), "nor drop the mastership request");
        sigreg r = {1, 30};
        ut_check(fails(ioctl(cb, CB_SIGREG, &r), EPERM_), "nor register for events");
        ut_check(fails(write(gb, b, 4), EPERM_) && fails(pwrite(cr, "x", 1, 0), EPERM_) && fails(write(sp, b, 1), EPERM_),
                 "every write is the superuser's");
        uint32_t a = 0x8000;
        ut_check(fails(ioctl(gb, GBUS_ADDR, &a), EPERM_), "a GBUS address");
        ut_check(fails(ioctl(cr, CRAFT_RED, &conf), EPERM_), "an LED");
        ut_check(fails(ioctl(sp, SPI_TARGET, &a), EPERM_), "an SPI target");
        ut_check(fails(read(gb, b, 4), EINVAL_), "its process has no slot of its own");
    });
    close(sp);
    close(cr);
    close(gb);
    close(cb);
    craft_revoked_under_sleepers();
    ut_done();
}
