// /dev/pci from user mode on QEMU's i440FX board: the listing (paged, by pattern) names the
// functions the board has, registers read back, and the node refuses hostile requests and
// unprivileged writers.
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM = 1, EACCES = 13, EFAULT = 14, ENODEV = 19, EINVAL = 22, ENOTTY = 25 };
constexpr int O_RDONLY = 0, O_RDWR = 2;
constexpr unsigned long PCIOCGETCONF = 0xc0247001, PCIOCREAD = 0xc0107002, PCIOCWRITE = 0xc0107003,
                        PCIOC_UNKNOWN = 0xc0247009;
constexpr uint32_t KERNEL_ADDR = 0xc0100000;

struct conf_entry {
    uint8_t bus, slot, func, hdr;
    uint16_t subvendor, subdevice, vendor, device;
    uint8_t cls, subclass, progif, revid;
    char name[17];
    uint8_t pad[3];
    uint32_t unit;
};
static_assert(sizeof(conf_entry) == 40);

struct match_conf {
    uint8_t bus, slot, func;
    char name[17];
    uint32_t unit;
    uint16_t vendor, device;
    uint8_t cls;
    uint32_t flags;
};
static_assert(sizeof(match_conf) == 36);

struct getconf_request {
    uint32_t pat_buf_len, num_patterns;
    match_conf* patterns;
    uint32_t match_buf_len, num_matches;
    conf_entry* matches;
    uint32_t offset, generation, status;
};
static_assert(sizeof(getconf_request) == 36);

struct register_request {
    uint8_t bus, slot, func, pad;
    int32_t reg, width;
    uint32_t data;
};
static_assert(sizeof(register_request) == 16);

enum : uint32_t { LAST_DEVICE = 0, LIST_CHANGED = 1, MORE_DEVS = 2, ERROR = 3 };

struct expected_fn {
    uint8_t slot, func;
    uint16_t vendor, device;
    const char* driver;
};
// What QEMU's "info pci" lists for -machine pc with its default network card.
constexpr expected_fn board[] = {
    {0, 0, 0x8086, 0x1237, "chip"}, {1, 0, 0x8086, 0x7000, "isab"}, {1, 1, 0x8086, 0x7010, "atapci"},
    {1, 3, 0x8086, 0x7113, "smb"}, {2, 0, 0x1234, 0x1111, ""},     {3, 0, 0x8086, 0x100e, ""},
};
constexpr unsigned BOARD_FNS = sizeof board / sizeof board[0];

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }

void print_fn(const conf_entry& e) {
    char line[80] = "pci_test: ";
    size_t n = strlen(line);
    auto hex = [&](unsigned v, int digits) {
        for (int i = digits - 1; i >= 0; i--) line[n++] = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
    };
    auto put = [&](char c) { line[n++] = c; };
    hex(e.bus, 2);
    put(':');
    hex(e.slot, 2);
    put('.');
    hex(e.func, 1);
    put(' ');
    hex(e.vendor, 4);
    put(':');
    hex(e.device, 4);
    put(' ');
    for (const char* s = e.name[0] != '\0' ? e.name : "-"; *s != '\0';) line[n++] = *s++;
    line[n++] = '\n';
    line[n] = '\0';
    ut_print(line);
}

// The whole list, two records per call as a small buffer gets them.
unsigned list_all(int fd, conf_entry* all, unsigned room) {
    unsigned got = 0;
    getconf_request r{};
    do {
        conf_entry two[2];
        r.match_buf_len = 100;  // two whole records
        r.matches = two;
        if (ioctl(fd, PCIOCGETCONF, &r) != 0 || r.status == ERROR || r.status == LIST_CHANGED) return 0;
        for (unsigned i = 0; i < r.num_matches && got < room; i++) all[got++] = two[i];
    } while (r.status == MORE_DEVS);
    return got;
}

void listing(int fd) {
    conf_entry all[32];
    unsigned n = list_all(fd, all, 32);
    for (unsigned i = 0; i < n; i++) print_fn(all[i]);
    ut_check(n == BOARD_FNS, "the listing has the board's functions");
    bool same = n == BOARD_FNS;
    for (unsigned i = 0; same && i < n; i++)
        same = all[i].bus == 0 && all[i].slot == board[i].slot && all[i].func == board[i].func &&
               all[i].vendor == board[i].vendor && all[i].device == board[i].device &&
               strcmp(all[i].name, board[i].driver) == 0;
    ut_check(same, "bus, slot, function, ids and driver names match QEMU's");

    match_conf intel{};
    intel.vendor = 0x8086;
    intel.flags = 0x20;
    conf_entry out[8];
    getconf_request r{sizeof intel, 1, &intel, sizeof out, 0, out, 0, 0, 0};
    ut_check(ioctl(fd, PCIOCGETCONF, &r) == 0 && r.num_matches == 5 && r.status == LAST_DEVICE,
             "a vendor pattern lists the 5 Intel functions");
    getconf_request stale{0, 0, nullptr, sizeof out, 0, out, 2, r.generation + 1, 0};
    ut_check(ioctl(fd, PCIOCGETCONF, &stale) == 0 && stale.status == LIST_CHANGED && stale.num_matches == 0,
             "continuing with another generation: list changed");
}

void registers(int fd) {
    register_request io{0, 0, 0, 0, 0, 4, 0};
    ut_check(ioctl(fd, PCIOCREAD, &io) == 0 && io.data == 0x12378086, "register 0 of 0:0.0 reads the host bridge");
    io = {0, 1, 1, 0, 2, 2, 0};
    ut_check(ioctl(fd, PCIOCREAD, &io) == 0 && io.data == 0x7010, "a 16-bit read of the IDE function's id");
    io = {0, 31, 7, 0, 0, 4, 0};
    ut_check(ioctl(fd, PCIOCREAD, &io) == 0 && io.data == 0xffffffff, "an absent function reads all ones");
    io = {0, 0, 0, 0, 0, 3, 0};
    ut_check(fails(ioctl(fd, PCIOCREAD, &io), ENODEV), "width 3: ENODEV");
    io = {0, 0, 0, 0, 0x7fffffff, 4, 0};
    ut_check(ioctl(fd, PCIOCREAD, &io) == 0 && io.data == 0xffffffff, "a huge register is refused: all ones");
    io = {0, 0, 0, 0, -4, 4, 0};
    ut_check(ioctl(fd, PCIOCREAD, &io) == 0 && io.data == 0xffffffff, "a negative register: all ones");
    io = {0, 0, 0, 0, 0x7d, 1, 0};  // a scratch byte of the host bridge nobody reads
    register_request back = io;
    ut_check(ioctl(fd, PCIOCREAD, &back) == 0, "a byte read");
    io.data = back.data;
    ut_check(ioctl(fd, PCIOCWRITE, &io) == 0, "writing the same byte back");
}

void hostile(int fd) {
    conf_entry out[8];
    match_conf pat{};
    pat.flags = 0x20;
    getconf_request r{sizeof pat, 1, &pat, sizeof out, 0, reinterpret_cast<conf_entry*>(KERNEL_ADDR), 0, 0, 0};
    ut_check(fails(ioctl(fd, PCIOCGETCONF, &r), EACCES), "a kernel match buffer: EACCES");
    r = {sizeof pat, 1, reinterpret_cast<match_conf*>(KERNEL_ADDR), sizeof out, 0, out, 0, 0, 0};
    ut_check(fails(ioctl(fd, PCIOCGETCONF, &r), EACCES), "a kernel pattern buffer: EACCES");
    r = {sizeof pat, 1, &pat, 0x80000000u, 0, out, 0, 0, 0};
    ut_check(fails(ioctl(fd, PCIOCGETCONF, &r), EACCES), "a 2 GB match buffer: EACCES");
    r = {sizeof pat, 1, &pat, 4096 * 40, 0, out, 0, 0, 0};
    ut_check(fails(ioctl(fd, PCIOCGETCONF, &r), EACCES), "a match buffer running off the stack: EACCES");
    r = {8, 0x71c71c72u, &pat, sizeof out, 0, out, 0, 0, 0};
    ut_check(fails(ioctl(fd, PCIOCGETCONF, &r), EINVAL),
             "a pattern count whose 32-bit product wraps to the length: EINVAL");
    r = {35, 1, &pat, sizeof out, 0, out, 0, 0, 0};
    ut_check(fails(ioctl(fd, PCIOCGETCONF, &r), EINVAL), "35 bytes for one pattern: EINVAL");
    r = {0, 1, &pat, sizeof out, 0, out, 0, 0, 0};
    ut_check(fails(ioctl(fd, PCIOCGETCONF, &r), EINVAL), "a count without length: EINVAL");
    ut_check(fails(ioctl(fd, PCIOCGETCONF, nullptr), EFAULT), "a null request: EFAULT");
    ut_check(fails(ioctl(fd, PCIOCGETCONF, reinterpret_cast<void*>(KERNEL_ADDR)), EFAULT),
             "a kernel request address: EFAULT");
    ut_check(fails(ioctl(fd, PCIOC_UNKNOWN, &r), ENOTTY), "an unknown command: ENOTTY");
}

}  // namespace

extern "C" int main() {
    int fd = open("/dev/pci", O_RDWR);
    ut_check(fd >= 0, "root opens /dev/pci for writing");
    if (fd >= 0) {
        listing(fd);
        registers(fd);
        hostile(fd);
        close(fd);
    }
    int ro = open("/dev/pci", O_RDONLY);
    register_request io{0, 0, 0, 0, 0, 4, 0};
    ut_check(ro >= 0 && fails(ioctl(ro, PCIOCREAD, &io), EPERM), "a read-only open: every ioctl EPERM");
    close(ro);

    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    ut_check(fails(open("/dev/pci", O_RDWR), EACCES), "uid 1000 cannot open it for writing");
    ro = open("/dev/pci", O_RDONLY);
    ut_check(ro >= 0, "but may open it to read");
    getconf_request r{0, 0, nullptr, 0, 0, nullptr, 0, 0, 0};
    ut_check(fails(ioctl(ro, PCIOCGETCONF, &r), EPERM), "and gets EPERM for a listing");
    io = {0, 0, 0, 0, 0x7d, 1, 0x55};
    ut_check(fails(ioctl(ro, PCIOCWRITE, &io), EPERM), "and for a register write");
    close(ro);
    ut_done();
}
