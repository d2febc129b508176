// The vnode disk over a compressed image, /vn.img on the root (tests/kernel/disk_image.py
// makes it with tools/mkvnz.py): root makes it immutable and attaches vn0 to it, reads it back whole and prints its
// size and SHA-256 for the host; writes, hostile ioctl arguments and a second attach are
// refused, and after the detach the unit reads nothing; uid 1000 cannot open the unit.
#include "rk_io.h"
#include "sha256.h"
#include "utest.h"

namespace {

enum : int { ENXIO = 6, EACCES = 13, EFAULT = 14, EBUSY = 16, EINVAL = 22, EDOM = 33 };
constexpr int O_RDONLY = 0, O_RDWR = 2;
constexpr uint32_t KERNEL_ADDR = 0xc0100000;
constexpr unsigned long VNIOCATTACH = 0xc0084600, VNIOCDETACH = 0xc0084601, VNIOCUSET = 0xc0044604,
                        VNIOCUCLEAR = 0xc0044605, VNIOCGINFO = 0xc4084606;
constexpr uint32_t VN_COMPRESSED = 0x40;
constexpr uint32_t UF_IMMUTABLE = 0x2;
constexpr uint32_t CHUNK = 64 * 1024;

struct vn_ioctl_attach {
    const char* file;
    int32_t size;
};
struct vn_user {
    char file[1024];
    int32_t size;
    int32_t flags;
};

int dev_open(int flags) { return syscall(SYS_open, "/dev/vn0", flags, 0); }

uint8_t data[CHUNK];
vn_user info;

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "user") == 0) {
        ut_check(fails(dev_open(O_RDONLY), EACCES), "uid 1000 cannot open the unit");
        ut_done();
    }
    int fd = dev_open(O_RDONLY);
    ut_check(fd >= 0, "/dev/vn0 opens");
    uint32_t opts = VN_COMPRESSED;
    vn_ioctl_attach vio = {"/vn.img", 0};
    ut_check(fails(ioctl(fd, VNIOCGINFO, &info), ENXIO), "an unattached unit has no information");
    ut_check(ioctl(fd, VNIOCUSET, &opts) == 0 && opts == VN_COMPRESSED, "the compressed option is set");
    vn_ioctl_attach bad = {reinterpret_cast<const char*>(KERNEL_ADDR), 0};
    ut_check(fails(ioctl(fd, VNIOCATTACH, &bad), EFAULT), "a kernel-address name: EFAULT");
    bad.file = reinterpret_cast<const char*>(0x1000);
    ut_check(fails(ioctl(fd, VNIOCATTACH, &bad), EFAULT), "an unmapped name: EFAULT");
    bad.file = nullptr;
    ut_check(fails(ioctl(fd, VNIOCATTACH, &bad), EDOM), "no name and no pages (a swap unit of nothing): EDOM");
    bad.size = 4;
    ut_check(ioctl(fd, VNIOCATTACH, &bad) == 0 && ioctl(fd, VNIOCGINFO, &info) == 0 && info.file[0] == '\0' &&
                 info.size == 4 && ioctl(fd, VNIOCDETACH, &bad) == 0,
             "no name: a swap unit of 4 pages, nameless, detached again");
    ut_check(fails(ioctl(fd, VNIOCATTACH, reinterpret_cast<void*>(KERNEL_ADDR)), EFAULT),
             "a kernel-address record: EFAULT");
    ut_check(syscall(SYS_chflags, "/vn.img", UF_IMMUTABLE) == 0, "the image is made immutable: no writer, not even root");
    ut_check(ioctl(fd, VNIOCATTACH, &vio) == 0, "vn0 attaches to the compressed image");
    ut_check(fails(ioctl(fd, VNIOCATTACH, &vio), EBUSY), "a second attach: EBUSY");
    ut_check(ioctl(fd, VNIOCGINFO, &info) == 0 && strcmp(info.file, "/vn.img") == 0 && info.size > 0,
             "the information names the file and its size");

    sha256 sum;
    uint32_t total = 0;
    int n;
    while ((n = read(fd, data, CHUNK)) > 0) {
        sum.update(data, static_cast<uint32_t>(n));
        total += static_cast<uint32_t>(n);
    }
    ut_check(n == 0 && total == static_cast<uint32_t>(info.size) * 512, "the unit reads to its end");
    char line[128] = "vn0: bytes ";
    utoa(total, line + strlen(line));
    memcpy(line + strlen(line), " sha256 ", 9);
    sum.final(line + strlen(line));
    ut_print(line);
    ut_print("\n");

    ut_check(fails(pwrite(fd, data, 512, 0), EBADF_), "a read-only descriptor cannot write");
    ut_check(fails(dev_open(O_RDWR), EACCES), "the file is read-only, and so is the unit: a write open fails");
    ut_check(ioctl(fd, VNIOCDETACH, &vio) == 0, "vn0 detaches");
    ut_check(fails(read(fd, data, 512), ENXIO), "a detached unit's reads: ENXIO");
    ut_check(ioctl(fd, VNIOCUCLEAR, &opts) == 0 && opts == 0, "the option is cleared");
    close(fd);
    ut_done();
}
