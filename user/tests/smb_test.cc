// The SMBus node on QEMU's PIIX4 power-management function, whose SPD EEPROMs (0x50-0x57)
// answer: reads and writes at the file offset and with a one-shot command byte, word and byte
// modes, an absent device (EIO, and the bus stays), hostile sizes, addresses and ioctls, the
// statistics, and uid 1000 (the node is root's; a descriptor handed down cannot write).
#include "as_uid.h"
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM_ = 1, EIO_ = 5, EACCES_ = 13, ENODEV_ = 19 };
constexpr int O_RDWR = 2;
constexpr unsigned long SMBIOC_NOWAIT = 0x80047a01, SMBIOC_ADDR = 0x80017a02, SMBIOC_BYTEMODE = 0x80047a03,
                        SMBIOC_CMD = 0x80047a04, SMBIOC_STATS = 0xc0047a05, SMBIOC_GROUP = 0x80017a06;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;

struct smb_ioc_stats {
    int32_t read_bytes, write_bytes, busy_loop_max, stat_loop_max, dev_err, collision, xact_fail, wait_max;
    int32_t live_slots;
};
static_assert(sizeof(smb_ioc_stats) == 36);

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
long long seek(int fd, long long at) { return __syscall(SYS_lseek, fd, 0, at, 0); }

bool set_addr(int fd, uint8_t a) { return ioctl(fd, SMBIOC_ADDR, &a) == 0; }

uint8_t buf[400];

void as_root(int fd) {
    ut_check(set_addr(fd, 0x50), "the first SPD EEPROM's address");
    uint8_t pattern[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ut_check(seek(fd, 0x20) == 0x20 && write(fd, pattern, 8) == 8, "eight bytes written at index 0x20");
    for (uint8_t& b : buf) b = 0;
    ut_check(seek(fd, 0x20) == 0x20 && read(fd, buf, 8) == 8, "read back at the same index");
    bool same = true;
    for (int i = 0; i < 8; i++) same = same && buf[i] == pattern[i];
    ut_check(same, "the EEPROM kept them");
    int cmd = 0x22;
    ut_check(ioctl(fd, SMBIOC_CMD, &cmd) == 0 && read(fd, buf, 2) == 2 && buf[0] == 0x33 && buf[1] == 0x44,
             "a command byte reads a word there, whatever the offset");
    ut_check(seek(fd, 0x20) == 0x20 && read(fd, buf, 1) == 1 && buf[0] == 0x11, "the command byte was for one transfer");
    ut_check(ioctl(fd, SMBIOC_CMD, &cmd) == 0 && fails(read(fd, buf, 3), EINVAL_),
             "a command transfer of 3 bytes is refused");
    ut_check(seek(fd, 0) == 0 && read(fd, buf, 300) == 256, "a read of 300 bytes transfers 256");
    int on = 1;
    ut_check(ioctl(fd, SMBIOC_BYTEMODE, &on) == 0 && read(fd, buf, 2) == 2, "byte mode receives bytes");
    on = 0;
    ut_check(ioctl(fd, SMBIOC_BYTEMODE, &on) == 0, "and back to byte data");
    smb_ioc_stats before = {}, after = {};
    void* where = &before;
    ut_check(ioctl(fd, SMBIOC_STATS, &where) == 0 && before.read_bytes > 256, "the statistics");
    ut_check(set_addr(fd, 0x3c) && fails(read(fd, buf, 1), EIO_), "an absent device: EIO");
    where = &after;
    ut_check(ioctl(fd, SMBIOC_STATS, &where) == 0 && after.dev_err == before.dev_err + 1, "one device error counted");
    ut_check(set_addr(fd, 0x50) && seek(fd, 0x20) == 0x20 && read(fd, buf, 1) == 1 && buf[0] == 0x11,
             "and the bus still works for the others");
    const uintptr_t hostile[] = {0, KERNEL_ADDR, 0xbfffffff};
    for (uintptr_t bad : hostile) {
        where = reinterpret_cast<void*>(bad);
        ut_check(fails(ioctl(fd, SMBIOC_STATS, &where), EFAULT_), "statistics to a hostile address: EFAULT");
    }
    ut_check(fails(read(fd, reinterpret_cast<void*>(KERNEL_ADDR), 4), EFAULT_), "a read into the kernel: EFAULT");
    ut_check(fails(write(fd, reinterpret_cast<void*>(KERNEL_ADDR), 4), EFAULT_), "a write from the kernel: EFAULT");
    ut_check(fails(ioctl(fd, 0x20007a63UL, nullptr), ENODEV_), "an unknown command: ENODEV");
    uint8_t g = 200;
    ut_check(ioctl(fd, SMBIOC_GROUP, &g) == 0, "a group is only kept: no selector on a plain PC");
    ut_check(ioctl(fd, SMBIOC_NOWAIT, &on) == 0, "the no-wait flag");
    // 0xd0 shifted into the address register would have read the EEPROM at 0x50.
    const uint8_t eight_bits[] = {0x80, 0xd0, 0xff};
    for (uint8_t bad : eight_bits)
        ut_check(fails(ioctl(fd, SMBIOC_ADDR, &bad), EINVAL_), "an address of eight bits is refused");
    ut_check(seek(fd, 0x20) == 0x20 && read(fd, buf, 1) == 1 && buf[0] == 0x11, "the slot kept the EEPROM's address");
    ut_check(read(fd, buf, 0) == 0, "an empty read");
}

}  // namespace

extern "C" int main() {
    int fd = open("/dev/smb0", O_RDWR);
    ut_check(fd >= 0, "root opens /dev/smb0");
    int fd2 = open("/dev/smb", O_RDWR);
    ut_check(fd2 >= 0, "and /dev/smb");
    if (fd >= 0) as_root(fd);
    as_uid_1000([&] {
        ut_check(fails(open("/dev/smb0", O_RDWR), EACCES_), "uid 1000 cannot open the node");
        ut_check(fails(write(fd, buf, 1), EPERM_), "nor write through root's descriptor");
        ut_check(fails(read(fd, buf, 1), EINVAL_), "its process has no slot of its own");
    });
    close(fd2);
    close(fd);
    int again = open("/dev/smb0", O_RDWR);
    ut_check(again >= 0 && set_addr(again, 0x50) && seek(again, 0x20) == 0x20 && read(again, buf, 1) == 1 &&
                 buf[0] == 0x11,
             "opened again after the last close");
    close(again);
    ut_done();
}
