// The I2C node on the test kernel's PCF8584 model (a register EEPROM at 0x50 in groups 0 and
// 2, a device at 0x48 that refuses data): writes and reads at the file offset, with a one-shot
// index and raw, group selection, devices that do not answer, hostile addresses, lengths and
// ioctls, the statistics, and uid 1000 (the node is root's; a descriptor handed down cannot
// write).
#include "as_uid.h"
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM_ = 1, EIO_ = 5, EACCES_ = 13, ENODEV_ = 19 };
constexpr int O_RDWR = 2;
constexpr unsigned long IICIOC_NOWAIT = 0x80047a01, IICIOC_DEVICE = 0x80017a02, IICIOC_GROUP = 0x80017a03,
                        IICIOC_RAW = 0x80047a04, IICIOC_INDEX = 0x80047a05, IICIOC_STATS = 0xc0047a06;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;

struct iic_ioc_stats {
    int32_t busy_timeouts, busy_loops, bytes_read, bytes_written, target_ack_timeouts, target_timeouts,
        xmit_failures, live_slots;
};
static_assert(sizeof(iic_ioc_stats) == 32);

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
long long seek(int fd, long long at) { return __syscall(SYS_lseek, fd, 0, at, 0); }

bool set_byte(int fd, unsigned long cmd, uint8_t v) { return ioctl(fd, cmd, &v) == 0; }
bool set_int(int fd, unsigned long cmd, int v) { return ioctl(fd, cmd, &v) == 0; }
bool stats(int fd, iic_ioc_stats* out) {
    void* where = out;
    return ioctl(fd, IICIOC_STATS, &where) == 0;
}

uint8_t buf[400];

bool same(const uint8_t* a, const uint8_t* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

void as_root(int fd) {
    ut_check(set_byte(fd, IICIOC_DEVICE, 0x50) && set_byte(fd, IICIOC_GROUP, 0), "the EEPROM of group 0");
    ut_check(seek(fd, 0x30) == 0x30 && read(fd, buf, 4) == 4 && buf[0] == 0x30 && buf[3] == 0x33,
             "a read at offset 0x30 starts at register 0x30");
    const uint8_t pattern[5] = {0xde, 0xad, 0xbe, 0xef, 0x42};
    ut_check(seek(fd, 0x10) == 0x10 && write(fd, pattern, 5) == 5, "five bytes written at index 0x10");
    ut_check(seek(fd, 0x10) == 0x10 && read(fd, buf, 5) == 5 && same(buf, pattern, 5), "and read back");
    ut_check(set_int(fd, IICIOC_INDEX, 0x112) && seek(fd, 0x80) == 0x80 && read(fd, buf, 2) == 2 && buf[0] == 0xbe &&
                 buf[1] == 0xef,
             "a one-shot index (its low byte) wins over the offset");
    ut_check(seek(fd, 0x11) == 0x11 && read(fd, buf, 1) == 1 && buf[0] == 0xad, "and is used once");
    ut_check(set_int(fd, IICIOC_RAW, 1), "raw mode");
    const uint8_t raw[3] = {0x20, 0x5a, 0xa5};
    ut_check(write(fd, raw, 3) == 3, "a raw write carries its own index");
    ut_check(read(fd, buf, 2) == 2 && buf[0] == 0x22 && buf[1] == 0x23, "a raw read goes on where the device is");
    ut_check(set_int(fd, IICIOC_RAW, 0) && seek(fd, 0x20) == 0x20 && read(fd, buf, 2) == 2 && buf[0] == 0x5a &&
                 buf[1] == 0xa5,
             "the raw write landed at its index");
    ut_check(set_byte(fd, IICIOC_GROUP, 2) && seek(fd, 5) == 5 && read(fd, buf, 1) == 1 && buf[0] == 0xfa,
             "group 2 has its own EEPROM");
    ut_check(set_byte(fd, IICIOC_GROUP, 0), "back to group 0");
    for (int i = 0; i < 300; i++) buf[i] = static_cast<uint8_t>(i);
    ut_check(seek(fd, 0) == 0 && write(fd, buf, 300) == 255, "a write of 300 bytes sends 255 after the index");
    ut_check(seek(fd, 0) == 0 && read(fd, buf, 300) == 256 && buf[0] == 0 && buf[254] == 254 && buf[255] == 255,
             "a read of 300 transfers 256");
    ut_check(read(fd, buf, 0) == 0, "an empty read");

    iic_ioc_stats before = {}, after = {};
    ut_check(stats(fd, &before) && before.bytes_read >= 256 && before.live_slots == 1, "the statistics, one slot");
    struct {
        uint8_t device;
        const char* what;
    } absent[] = {{0x33, "an absent device"}, {0x48, "a device that refuses data"}};
    for (auto a : absent) {
        ut_check(set_byte(fd, IICIOC_DEVICE, a.device) && fails(read(fd, buf, 1), EIO_), a.what);
        ut_check(fails(write(fd, buf, 1), EIO_), a.what);
    }
    ut_check(stats(fd, &after) && after.target_ack_timeouts == before.target_ack_timeouts + 4,
             "each failure counted");
    ut_check(set_byte(fd, IICIOC_DEVICE, 0x50), "the EEPROM again");
    const uint8_t eight_bits[] = {0x80, 0xa0, 0xff};
    for (uint8_t bad : eight_bits)
        ut_check(fails(ioctl(fd, IICIOC_DEVICE, &bad), EINVAL_), "an address of eight bits is refused");
    ut_check(seek(fd, 0x10) == 0x10 && read(fd, buf, 1) == 1 && buf[0] == 0x10, "and the slot keeps its device");
    const uintptr_t hostile[] = {0, KERNEL_ADDR, 0xbfffffff};
    for (uintptr_t bad : hostile) {
        void* where = reinterpret_cast<void*>(bad);
        ut_check(fails(ioctl(fd, IICIOC_STATS, &where), EFAULT_), "statistics to a hostile address: EFAULT");
    }
    ut_check(fails(read(fd, reinterpret_cast<void*>(KERNEL_ADDR), 4), EFAULT_), "a read into the kernel: EFAULT");
    ut_check(fails(write(fd, reinterpret_cast<void*>(KERNEL_ADDR), 4), EFAULT_), "a write from the kernel: EFAULT");
    ut_check(seek(fd, 0x10) == 0x10 && read(fd, buf, 1) == 1 && buf[0] == 0x10, "the bus lock was given back");
    ut_check(fails(ioctl(fd, 0x20007a63UL, nullptr), ENODEV_), "an unknown command: ENODEV");
    ut_check(set_int(fd, IICIOC_NOWAIT, 1) && read(fd, buf, 1) == 1, "the no-wait flag on a free bus");
}

}  // namespace

extern "C" int main() {
    int fd = open("/dev/iic", O_RDWR);
    ut_check(fd >= 0, "root opens /dev/iic");
    if (fd >= 0) as_root(fd);
    as_uid_1000([&] {
        ut_check(fails(open("/dev/iic", O_RDWR), EACCES_), "uid 1000 cannot open the node");
        ut_check(fails(write(fd, buf, 1), EPERM_), "nor write through root's descriptor");
        ut_check(fails(read(fd, buf, 1), EINVAL_), "its process has no slot of its own");
        int v = 0x50;
        ut_check(fails(ioctl(fd, IICIOC_INDEX, &v), EINVAL_), "nor settings");
    });
    close(fd);
    int again = open("/dev/iic", O_RDWR);
    ut_check(again >= 0 && set_byte(again, IICIOC_DEVICE, 0x50) && seek(again, 0x11) == 0x11 &&
                 read(again, buf, 1) == 1 && buf[0] == 0x11,
             "opened again after the last close, the settings fresh");
    close(again);
    ut_done();
}
