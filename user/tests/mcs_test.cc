// The MCS control board's nodes on the test kernel's board model (kernel word chassis.model
// naming mcs): the word-aligned window and its register ioctls, event registration, the CMB's
// bytes, device registers and steering commands, the I2C node on the board's PCF8584 (an EEPROM
// at 0x50 of group 1; the MCS, attached after the CB, owns the controller), as root; then uid
// 1000, who can open none of the nodes and, through root's descriptors, changes nothing.
#include "as_uid.h"
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM_ = 1, EIO_ = 5, ENXIO_ = 6, EACCES_ = 13, ENODEV_ = 19 };
constexpr int O_RDWR = 2, SIGUSR2_ = 31;
constexpr unsigned long MCS_SIGREG = 0x80086d0d, MCS_EVCLEAR = 0x80046d0f, MCS_WR3 = 0x80046d03,
                        MCS_RD2 = 0x40046d02, MCS_RDSEL = 0xc0106d08;
constexpr unsigned long CMB_ADDR = 0x80017a02, CMB_REG = 0x80017a03, CMB_STATS = 0xc0047a04, CMB_STEER = 0x80047a05,
                        CMB_UNSTEER = 0x20007a06;
constexpr unsigned long IIC_DEVICE = 0x80017a02, IIC_GROUP = 0x80017a03;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }

struct sigreg {
    int32_t mask, signo;
};

void window(int fd) {
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ut_check(pwrite(fd, b, 8, 0x40) == 8, "eight window bytes at 0x40");
    ut_check(fails(pwrite(fd, b, 4, 0x42), EIO_) && fails(pread(fd, b, 4, 0x41), EIO_), "an unaligned offset: EIO");
    ut_check(pread(fd, b, 4, 328) == 4 && fails(pread(fd, b, 4, 332), EIO_), "the window ends at 328");
    uint32_t v = 0x00cc4321;
    uint32_t back = 0;
    ut_check(ioctl(fd, MCS_WR3, &v) == 0 && ioctl(fd, MCS_RD2, &back) == 0 && back == 0x00cc4321,
             "registers 0x40 and 0x44 through ioctls 3 and 2");
    uint8_t sel[16] = {0x10};
    ut_check(ioctl(fd, MCS_RDSEL, sel) == 0, "a selected-register read");
    ut_check(fails(ioctl(fd, 0x20006d04UL), ENODEV_), "an unknown window command");
    sigreg bad = {1, 0};
    ut_check(fails(ioctl(fd, MCS_SIGREG, &bad), EINVAL_), "signal 0 is refused");
    bad.signo = 200;
    ut_check(fails(ioctl(fd, MCS_SIGREG, &bad), EINVAL_), "and 200");
    sigreg r = {0x20000, SIGUSR2_};
    ut_check(ioctl(fd, MCS_SIGREG, &r) == 0 && ioctl(fd, MCS_SIGREG, &r) == 0, "registered, twice");
    int ev = 0x20000;
    ut_check(ioctl(fd, MCS_EVCLEAR, &ev) == 0, "an event cleared and enabled");
}

void cmb(int fd) {
    uint8_t a = 0x12, out[3] = {4, 5, 6}, in[2] = {};
    ut_check(ioctl(fd, CMB_ADDR, &a) == 0 && write(fd, out, 3) == 3 && read(fd, in, 2) == 2 && in[0] == 6,
             "bytes to a plain device, the last one read back");
    a = 0xe2;
    uint8_t reg = 0x10;
    ut_check(ioctl(fd, CMB_ADDR, &a) == 0 && ioctl(fd, CMB_REG, &reg) == 0 && fails(read(fd, in, 1), EINVAL_),
             "an upper device's register below 0xf0");
    uint8_t steer = 0x26, bad = 0xf5;
    ut_check(fails(write(fd, &steer, 1), EACCES_), "a steering command without the semaphore");
    ut_check(fails(write(fd, &bad, 1), EINVAL_), "a command from 0xf0");
    int wait = 0;
    ut_check(ioctl(fd, CMB_STEER, &wait) == 0 && write(fd, &steer, 1) == 1, "with it");
    ut_check(ioctl(fd, CMB_UNSTEER) == 0, "given back");
    int32_t stats[6] = {};
    void* where = stats;
    ut_check(ioctl(fd, CMB_STATS, &where) == 0 && stats[1] >= 4 && stats[5] == 1, "the statistics");
    where = reinterpret_cast<void*>(KERNEL_ADDR);
    ut_check(fails(ioctl(fd, CMB_STATS, &where), EFAULT_), "statistics into the kernel: EFAULT");
}

// The I2C node reaches the controller through the MCS's window: the group lands in 0x138.
void iic(int fd, int mcs) {
    uint8_t dev = 0x50, group = 2, b[4] = {};
    ut_check(ioctl(fd, IIC_DEVICE, &dev) == 0 && ioctl(fd, IIC_GROUP, &group) == 0, "an address and group 2");
    ut_check(fails(pread(fd, b, 1, 0), EIO_), "nobody at 0x50 in group 2");
    ut_check(pread(mcs, b, 4, 0x138) == 4 && b[0] == 2, "the group register holds it");
    group = 1;
    ut_check(ioctl(fd, IIC_GROUP, &group) == 0 && pread(fd, b, 2, 0x30) == 2 && b[0] == 0xb0 && b[1] == 0xb1,
             "the EEPROM of group 1 from index 0x30");
    const uint8_t out[3] = {0xca, 0xfe, 0x42};
    ut_check(pwrite(fd, out, 3, 0x60) == 3 && pread(fd, b, 4, 0x60) == 4 && b[0] == 0xca && b[2] == 0x42 &&
                 b[3] == 0xe3,
             "three bytes written at index 0x60 and read back");
    dev = 0x80;
    ut_check(fails(ioctl(fd, IIC_DEVICE, &dev), EINVAL_), "an eight-bit address is refused");
}

}  // namespace

extern "C" int main() {
    int mcs = open("/dev/mcs", O_RDWR), cm = open("/dev/cmb", O_RDWR);
    ut_check(mcs >= 0 && cm >= 0, "root opens mcs and cmb");
    if (mcs >= 0) window(mcs);
    if (cm >= 0) cmb(cm);
    int ic = open("/dev/iic", O_RDWR);
    ut_check(ic >= 0, "root opens iic");
    if (ic >= 0 && mcs >= 0) iic(ic, mcs);
    as_uid_1000([&] {
        ut_check(fails(open("/dev/mcs", O_RDWR), EACCES_) && fails(open("/dev/cmb", O_RDWR), EACCES_) &&
                     fails(open("/dev/iic", O_RDWR), EACCES_),
                 "uid 1000 cannot open the nodes");
        uint8_t i2c[2] = {};
        ut_check(fails(pwrite(ic, i2c, 2, 0x60), EPERM_), "nor write I2C bytes through root's descriptor");
        uint8_t b[4] = {};
        ut_check(fails(pwrite(mcs, b, 4, 0x40), EPERM_) && fails(pread(mcs, b, 4, 0x40), EPERM_),
                 "nor use the window through root's descriptor");
        sigreg r = {1, 30};
        ut_check(fails(ioctl(mcs, MCS_SIGREG, &r), EPERM_), "nor register for events");
        ut_check(fails(write(cm, b, 1), EPERM_), "nor send CMB bytes");
        uint8_t a = 1;
        ut_check(fails(ioctl(cm, CMB_ADDR, &a), EPERM_), "nor set a device");
        ut_check(fails(read(cm, b, 1), EINVAL_), "its process has no slot of its own");
    });
    uint8_t back[2] = {};
    ut_check(pread(ic, back, 2, 0x60) == 2 && back[0] == 0xca && back[1] == 0xfe, "the EEPROM kept root's bytes");
    close(ic);
    close(cm);
    close(mcs);
    ut_done();
}
