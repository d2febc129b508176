// The test kernel's Teknor and Force board models (chassis.model=teknor or force): the board
// and product found as a router finds them (the Teknor by its ROM signature, the Force by its
// SMBIOS maker; the chassis' product id on the SMBus), the assembly id the Force's EEPROM
// gives, the Teknor's 1-Wire serial number, and the identification EEPROMs' node /dev/tekiic (EEPROM 0 holds byte i ^ (i >> 8),
// EEPROM 6 the assembly id, the others are absent): transfers at the file offset or a stored
// address in chunks across the EEPROM's end, devices that do not answer, hostile devices,
// addresses, lengths, buffers and ioctls, the SMBus working again after each transfer (on the
// Force its host interface is off meanwhile), and uid 1000 (the node is root's; a descriptor
// handed down cannot write); a revoke while one process writes (asleep in the write cycles,
// the bus lock held) and another waits for the lock.
#include "as_uid.h"
#include "proc_calls.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "utest.h"

namespace {

enum : int { EPERM_ = 1, EIO_ = 5, ENXIO_ = 6, EACCES_ = 13, ENODEV_ = 19 };
constexpr int O_RDWR = 2;
constexpr unsigned long TEKIICIOC_NOWAIT = 0x80047a01, TEKIICIOC_DEVICE = 0x80017a02, TEKIICIOC_USEADDR = 0x80047a03,
                        TEKIICIOC_ADDR = 0x80047a04, TEKIICIOC_TRACE = 0x80047a05, TEKIICIOC_RESET = 0x20007a06;
constexpr unsigned long SMBIOC_ADDR = 0x80017a02;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
long long seek(int fd, long long at) { return __syscall(SYS_lseek, fd, 0, at, 0); }

bool set_device(int fd, uint8_t d) { return ioctl(fd, TEKIICIOC_DEVICE, &d) == 0; }
bool set_int(int fd, unsigned long cmd, int v) { return ioctl(fd, cmd, &v) == 0; }

uint8_t pattern(int i) { return static_cast<uint8_t>(i ^ (i >> 8)); }

const char* text(const char* name) {
    static char buf[80];
    size_t len = sizeof buf - 1;
    if (sysctl_name(name, buf, &len, nullptr, 0) != 0) return "(error)";
    buf[len < sizeof buf ? len : sizeof buf - 1] = 0;
    return buf;
}

bool same_text(const char* a, const char* b) { return strcmp(a, b) == 0; }

uint8_t buf[5000];

struct board {
    uint32_t type;
    const char *model, *biosversion, *name, *product;
    int assembly_id;
};
const board teknor = {2, "teknor", "2.51", "ENG-B", "vask", 314};
const board force = {3, "force", "FRC 3.14", "ENG-C", "lumo", 335};
const board* me;

void identification() {
    me = sysctl_u32("hw.re.type") == 3 ? &force : &teknor;
    ut_check(sysctl_u32("hw.re.type") == static_cast<long>(me->type), "hw.re.type");
    ut_check(same_text(text("hw.re.model"), me->model), "hw.re.model");
    ut_check(same_text(text("hw.re.biosversion"), me->biosversion), "hw.re.biosversion");
    ut_check(same_text(text("hw.re.name"), me->name), "hw.re.name: the board's assembly id");
    ut_check(same_text(text("hw.product.model"), me->product), "hw.product.model: the product id on the SMBus");
    ut_check(sysctl_u32("hw.re.slotid") == 0, "slot 0");
    if (me == &teknor) {
        ut_check(same_text(text("hw.re.serialid"), "6c563412003c5a01"),
                 "hw.re.serialid: the 1-Wire identity, CRC byte first and family code last");
    } else {
        size_t len = 0;
        ut_check(sysctl_name("hw.re.serialid", nullptr, &len, nullptr, 0) == 0 && len == 0,
                 "no serial-number chip on a Force: the leaf is empty");
        ut_check(sysctl_u32("hw.re.reboot_reason") == 5, "hw.re.reboot_reason from CMOS register 0x70");
    }
}

// The SMBus answers: the SPD EEPROM at 0x50 gives its first byte.
bool smbus_works() {
    int fd = open("/dev/smb0", O_RDWR);
    uint8_t a = 0x50, b = 0;
    bool ok = fd >= 0 && ioctl(fd, SMBIOC_ADDR, &a) == 0 && seek(fd, 0) == 0 && read(fd, &b, 1) == 1;
    if (fd >= 0) close(fd);
    return ok;
}

bool matches(const uint8_t* got, int at, int n) {
    for (int i = 0; i < n; i++)
        if (got[i] != pattern((at + i) % 4096)) return false;
    return true;
}

void as_root(int fd) {
    ut_check(set_device(fd, 0), "EEPROM 0");
    ut_check(seek(fd, 0x100) == 0x100 && read(fd, buf, 8) == 8 && matches(buf, 0x100, 8), "eight bytes at 0x100");
    ut_check(seek(fd, 0x0ffe) == 0x0ffe && read(fd, buf, 10) == 10 && matches(buf, 0x0ffe, 10),
             "ten bytes from 0x0ffe: the EEPROM wraps past its end");
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ut_check(seek(fd, 0x200) == 0x200 && write(fd, nine, 9) == 9, "nine bytes written in three chunks");
    bool same = seek(fd, 0x200) == 0x200 && read(fd, buf, 9) == 9;
    for (int i = 0; same && i < 9; i++) same = buf[i] == nine[i];
    ut_check(same, "and read back");
    ut_check(seek(fd, 0x10100) == 0x10100 && read(fd, buf, 2) == 2 && matches(buf, 0x100, 2),
             "the offset is taken as 16 bits");
    ut_check(set_int(fd, TEKIICIOC_ADDR, 0x20) && set_int(fd, TEKIICIOC_USEADDR, 1) && seek(fd, 0x300) == 0x300 &&
                 read(fd, buf, 4) == 4 && matches(buf, 0x20, 4),
             "the stored address wins over the offset");
    ut_check(set_int(fd, TEKIICIOC_USEADDR, 0) && seek(fd, 0x300) == 0x300 && read(fd, buf, 1) == 1 &&
                 matches(buf, 0x300, 1),
             "until it is switched off");
    ut_check(seek(fd, 0) == 0 && read(fd, buf, 5000) == 4096 && matches(buf, 0, 0x200), "a read of 5000 gives 4096");
    ut_check(read(fd, buf, 0) == 0, "an empty read");

    ut_check(smbus_works(), "the SMBus works after the transfers");
    ut_check(set_device(fd, 6) && seek(fd, 4) == 4 && read(fd, buf, 2) == 2 && (buf[0] << 8 | buf[1]) == me->assembly_id,
             "EEPROM 6 holds the assembly id");
    ut_check(set_device(fd, 1) && fails(read(fd, buf, 1), EIO_), "an absent EEPROM: the read fails with EIO");
    ut_check(fails(write(fd, nine, 1), EIO_), "and the write");
    ut_check(smbus_works(), "the SMBus works after the failures");
    ut_check(set_device(fd, 0) && seek(fd, 0x100) == 0x100 && read(fd, buf, 1) == 1 && matches(buf, 0x100, 1),
             "the bus still works");

    const struct {
        unsigned long cmd;
        int value;
        const char* what;
    } refused[] = {
        {TEKIICIOC_DEVICE, 8, "device 8"},          {TEKIICIOC_DEVICE, 0xff, "device 255"},
        {TEKIICIOC_ADDR, 4097, "address 4097"},     {TEKIICIOC_ADDR, -1, "a negative address"},
        {TEKIICIOC_ADDR, 0x7fffffff, "a huge address"},
    };
    for (auto r : refused) {
        bool bad = r.cmd == TEKIICIOC_DEVICE ? !set_device(fd, static_cast<uint8_t>(r.value)) && errno == EINVAL_
                                             : fails(ioctl(fd, r.cmd, &r.value), EINVAL_);
        ut_check(bad, r.what);
    }
    ut_check(set_int(fd, TEKIICIOC_ADDR, 4096), "address 4096 is the last one taken");
    ut_check(seek(fd, 0x100) == 0x100 && read(fd, buf, 1) == 1 && matches(buf, 0x100, 1),
             "the slot kept its device 0");
    ut_check(fails(read(fd, reinterpret_cast<void*>(KERNEL_ADDR), 4), EFAULT_), "a read into the kernel: EFAULT");
    ut_check(fails(write(fd, reinterpret_cast<void*>(KERNEL_ADDR), 4), EFAULT_), "a write from the kernel: EFAULT");
    ut_check(seek(fd, 0x100) == 0x100 && read(fd, buf, 1) == 1, "the bus lock was given back");
    ut_check(fails(ioctl(fd, 0x20007a63UL, nullptr), ENODEV_), "an unknown command: ENODEV");
    ut_check(set_int(fd, TEKIICIOC_TRACE, 1) && set_int(fd, TEKIICIOC_TRACE, 0), "tracing on and off");
    ut_check(ioctl(fd, TEKIICIOC_RESET, nullptr) == 0, "a bus reset");
    ut_check(set_int(fd, TEKIICIOC_NOWAIT, 1) && read(fd, buf, 1) == 1, "the no-wait flag on a free bus");
}

// A child that opens the node, takes EEPROM 0 and runs op(fd): 0 when op fails with ENXIO.
template <typename Op>
int child_on_node(Op op) {
    return uproc::spawn([op] {
        int fd = open("/dev/tekiic", O_RDWR);
        if (fd < 0 || !set_device(fd, 0)) return 1;
        return op(fd) < 0 && errno == ENXIO_ ? 0 : 2;
    });
}

// wmesg: the first seven characters of the wait message, as the process record keeps them.
bool asleep_in(int pid, const char* wmesg) {
    for (int i = 0; i < 2000; i++) {
        if (uproc::sleeping_in(pid, wmesg)) return true;
        uproc::sleep_ms(5);
    }
    return false;
}

// The writer puts back what EEPROM 0 holds, so the EEPROM is the same however far it gets.
void revoke_under_sleepers() {
    int fd = open("/dev/tekiic", O_RDWR);
    ut_check(fd >= 0 && set_device(fd, 0) && seek(fd, 0) == 0 && read(fd, buf, 4096) == 4096, "EEPROM 0 read whole");
    int writer = child_on_node([](int w) { return write(w, buf, 4096); });
    ut_check(asleep_in(writer, "at24c32"), "a writer sleeps in the write cycles");
    int reader = child_on_node([](int r) { return read(r, buf + 4096, 1); });
    ut_check(asleep_in(reader, "tekiicr"), "a reader waits for the bus lock");
    ut_check(syscall(SYS_revoke, "/dev/tekiic") == 0, "root revokes the node");
    int ws = uproc::reap(writer), rs = uproc::reap(reader);
    ut_check(uproc::exited(ws) && uproc::exit_value(ws) == 0, "the writer stops with ENXIO");
    ut_check(uproc::exited(rs) && uproc::exit_value(rs) == 0, "the reader fails with ENXIO");
    close(fd);
    static uint8_t back[4096];
    int again = open("/dev/tekiic", O_RDWR);
    bool same = again >= 0 && set_int(again, TEKIICIOC_NOWAIT, 1) && set_device(again, 0) && seek(again, 0) == 0 &&
                read(again, back, 4096) == 4096;
    for (int i = 0; same && i < 4096; i++) same = back[i] == buf[i];
    ut_check(same, "opened again, the bus lock is free and EEPROM 0 unchanged");
    close(again);
}

}  // namespace

extern "C" int main() {
    identification();
    int fd = open("/dev/tekiic", O_RDWR);
    ut_check(fd >= 0, "root opens /dev/tekiic");
    if (fd >= 0) as_root(fd);
    as_uid_1000([&] {
        ut_check(fails(open("/dev/tekiic", O_RDWR), EACCES_), "uid 1000 cannot open the node");
        ut_check(fails(write(fd, buf, 1), EPERM_), "nor write through root's descriptor");
        ut_check(fails(read(fd, buf, 1), EINVAL_), "its process has no slot of its own");
        ut_check(fails(ioctl(fd, TEKIICIOC_RESET, nullptr), EINVAL_), "nor settings");
        uint32_t one = 1;
        ut_check(fails(sysctl_name("hw.re.failover", nullptr, nullptr, &one, sizeof one), EPERM_),
                 "nor the read-write identification leaves");
    });
    close(fd);
    int again = open("/dev/tekiic", O_RDWR);
    ut_check(again >= 0 && seek(again, 0x100) == 0x100 && read(again, buf, 1) == 1 && matches(buf, 0x100, 1),
             "opened again after the last close, the settings fresh");
    close(again);
    revoke_under_sleepers();
    ut_done();
}
