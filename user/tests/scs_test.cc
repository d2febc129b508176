// The SCS control board's nodes on the test kernel's board model (kernel word chassis.model
// naming scs): the word window and its ioctls, event registration, the GBUS words by device
// and offset with the values it refuses, the craft panel on GBUS device 4, the CMB, the I2C
// node on the PCF8584 behind the slow bus (an EEPROM at 0x50 of group 3), as root; then uid
// 1000, who can open none of the nodes and, through root's descriptors, changes nothing.
#include "as_uid.h"
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM_ = 1, EIO_ = 5, EACCES_ = 13, ENODEV_ = 19 };
constexpr int O_RDWR = 2;
constexpr unsigned long SCS_SIGREG = 0x80086d0d, SCS_RD1 = 0x400c6d01, SCS_WR5 = 0x80046d05, SCS_RD4 = 0x40046d04;
constexpr unsigned long GBUS_ADDR = 0x80047a04, GBUS_SLAVE = 0x80047a03, GBUS_REG = 0x80047a02,
                        GBUS_WRREG = 0x80047a07, GBUS_RDBK = 0xc0047a05, GBUS_STATS = 0xc0047a08;
constexpr unsigned long CMB_ADDR = 0x80017a02, CMB_SET_BUS = 0x80047a65, CMB_GET_BUS = 0xc0047a64;
constexpr unsigned long CRAFT_SIB_RED = 0x80017a0d, CRAFT_RD_SIB_RED = 0xc0047a0e;
constexpr unsigned long IIC_DEVICE = 0x80017a02, IIC_GROUP = 0x80017a03;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }

struct sigreg {
    int32_t mask, signo;
};

void window(int fd) {
    uint32_t w[2] = {0x01020304, 0x05060708}, back[2] = {};
    ut_check(pwrite(fd, w, 8, 0x120) == 8 && pread(fd, back, 8, 0x120) == 8 && back[1] == 0x05060708,
             "two window words written and read back");
    ut_check(fails(pread(fd, back, 4, 0x122), EIO_) && fails(pread(fd, back, 3, 0x120), EIO_),
             "only whole words at word offsets");
    ut_check(pread(fd, back, 4, 848) == 4 && fails(pread(fd, back, 4, 852), EIO_), "the window ends at 848");
    uint32_t three[3] = {};
    ut_check(ioctl(fd, SCS_RD1, three) == 0 && three[0] == 0x80, "register ioctl 1: the presence byte");
    uint32_t conf = 0;
    ut_check(ioctl(fd, SCS_RD4, &conf) == 0 && (conf & 0x10), "this engine holds the grant");
    ut_check(fails(ioctl(fd, 0x40026d0cUL, &conf), ENODEV_), "no button status on the SCS");
    sigreg bad = {1, 129};
    ut_check(fails(ioctl(fd, SCS_SIGREG, &bad), EINVAL_), "signal 129 is refused");
    sigreg r = {1, 30};
    ut_check(ioctl(fd, SCS_SIGREG, &r) == 0, "signal 30 is taken");
}

void gbus(int fd) {
    uint32_t a = 2 << 11 | 0x40, w = 0x1234abcd, back = 0;
    ut_check(ioctl(fd, GBUS_ADDR, &a) == 0 && write(fd, &w, 4) == 4 && read(fd, &back, 4) == 4 && back == w,
             "a word to device 2, offset 0x40, and back");
    a = 10 << 11 | 0x40;
    ut_check(fails(ioctl(fd, GBUS_ADDR, &a), EINVAL_), "a value above 8191 is refused");
    ut_check(read(fd, &back, 4) == 4 && back == w, "and used: device 10 & 7 is device 2");
    a = 0xffffffff;
    ut_check(fails(ioctl(fd, GBUS_ADDR, &a), EINVAL_) && fails(read(fd, &back, 4), EIO_),
             "device 7 does not answer: EIO, and the bus goes on");
    uint32_t dev = 9, idx = 36;
    ut_check(fails(ioctl(fd, GBUS_SLAVE, &dev), EINVAL_), "device 9");
    ut_check(fails(ioctl(fd, GBUS_REG, &idx), EINVAL_) && fails(ioctl(fd, GBUS_WRREG, &w), EINVAL_),
             "register index 36, stored and refused again");
    dev = 1;
    idx = 7;
    ut_check(ioctl(fd, GBUS_SLAVE, &dev) == 0 && ioctl(fd, GBUS_REG, &idx) == 0 && ioctl(fd, GBUS_WRREG, &w) == 0 &&
                 ioctl(fd, GBUS_RDBK, &idx) == 0 && idx == w,
             "register 7 of device 1 written and read back");
    int32_t stats[6] = {};
    void* where = stats;
    ut_check(ioctl(fd, GBUS_STATS, &where) == 0 && stats[5] == 1, "the statistics");
    where = reinterpret_cast<void*>(KERNEL_ADDR);
    ut_check(fails(ioctl(fd, GBUS_STATS, &where), EFAULT_), "statistics into the kernel: EFAULT");
}

void cmb(int fd) {
    uint8_t a = 0x21, out[2] = {5, 6}, in = 0;
    ut_check(ioctl(fd, CMB_ADDR, &a) == 0 && write(fd, out, 2) == 2 && read(fd, &in, 1) == 1 && in == 6,
             "CMB bytes to device 0x21 and back");
    a = 0xe1;
    uint8_t steer = 0x62, bad = 0xe5;
    ut_check(ioctl(fd, CMB_ADDR, &a) == 0 && fails(write(fd, &steer, 1), EACCES_), "steering needs the semaphore");
    ut_check(fails(write(fd, &bad, 1), EINVAL_), "a command from 0xe0");
    int on = 1, bus = -1;
    ut_check(ioctl(fd, CMB_SET_BUS, &on) == 0 && ioctl(fd, CMB_GET_BUS, &bus) == 0 && bus == 1,
             "the active CMB bus set by the master and read");
}

void craft(int fd) {
    ut_check(pwrite(fd, "borage", 6, 60) == 6, "text on the fourth line of the SCS's panel");
    char back[6] = {};
    ut_check(pread(fd, back, 6, 60) == 6 && back[0] == 'b' && back[5] == 'e', "read back");
    ut_check(fails(pwrite(fd, "x", 1, -2), EINVAL_), "a negative position is refused");
    uint8_t v = 0xff;
    int got = 0;
    void* where = &got;
    ut_check(ioctl(fd, CRAFT_SIB_RED, &v) == 0 && ioctl(fd, CRAFT_RD_SIB_RED, &where) == 0 && (got & 0xff) == 0x1f,
             "the SIB red LED keeps 5 bits");
}

// The I2C node reaches the controller through the SCS's slow bus; the group lands in 0xc0.
void iic(int fd, int scs) {
    uint8_t dev = 0x50, group = 0, b[4] = {};
    ut_check(ioctl(fd, IIC_DEVICE, &dev) == 0 && ioctl(fd, IIC_GROUP, &group) == 0, "an address and group 0");
    ut_check(fails(pread(fd, b, 1, 0), EIO_), "nobody at 0x50 in group 0");
    group = 3;
    uint32_t w = 0;
    ut_check(ioctl(fd, IIC_GROUP, &group) == 0 && pread(fd, b, 2, 0x30) == 2 && b[0] == 0x70 && b[1] == 0x71,
             "the EEPROM of group 3 from index 0x30");
    ut_check(pread(scs, &w, 4, 0xc0) == 4 && w == 3, "the group register holds it");
    const uint8_t out[3] = {0xca, 0xfe, 0x42};
    ut_check(pwrite(fd, out, 3, 0x60) == 3 && pread(fd, b, 4, 0x60) == 4 && b[0] == 0xca && b[2] == 0x42 &&
                 b[3] == 0x23,
             "three bytes written at index 0x60 and read back");
}

}  // namespace

extern "C" int main() {
    int scs = open("/dev/scs", O_RDWR), gb = open("/dev/gbus", O_RDWR);
    ut_check(scs >= 0 && gb >= 0, "root opens scs and gbus");
    if (scs >= 0) window(scs);
    if (gb >= 0) gbus(gb);
    int cr = open("/dev/craft", O_RDWR);
    ut_check(cr >= 0, "root opens the SCS's craft panel");
    if (cr >= 0) craft(cr);
    int cm = open("/dev/cmb", O_RDWR);
    ut_check(cm >= 0, "root opens the SCS's CMB");
    if (cm >= 0) cmb(cm);
    int ic = open("/dev/iic", O_RDWR);
    ut_check(ic >= 0, "root opens the SCS's iic");
    if (ic >= 0 && scs >= 0) iic(ic, scs);
    as_uid_1000([&] {
        ut_check(fails(open("/dev/iic", O_RDWR), EACCES_), "uid 1000 cannot open iic");
        uint8_t i2c[2] = {};
        ut_check(fails(pwrite(ic, i2c, 2, 0x60), EPERM_), "nor write I2C bytes through root's descriptor");
        ut_check(fails(open("/dev/scs", O_RDWR), EACCES_) && fails(open("/dev/gbus", O_RDWR), EACCES_),
                 "uid 1000 cannot open the nodes");
        uint32_t b = 0;
        ut_check(fails(pwrite(scs, &b, 4, 0x120), EPERM_) && fails(pread(scs, &b, 4, 0x120), EPERM_),
                 "nor use the window through root's descriptor");
        ut_check(fails(ioctl(scs, SCS_WR5, &b), EPERM_), "nor drop the mastership request");
        ut_check(fails(write(gb, &b, 4), EPERM_) && fails(ioctl(gb, GBUS_ADDR, &b), EPERM_), "nor use the GBUS");
        ut_check(fails(read(gb, &b, 4), EINVAL_), "its process has no slot of its own");
        ut_check(fails(ioctl(cm, CMB_SET_BUS, &b), EPERM_), "nor choose the active CMB bus");
    });
    close(ic);
    close(cm);
    close(cr);
    close(gb);
    close(scs);
    ut_done();
}
