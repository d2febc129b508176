// The vnode disk over a compressed image, /vn.img on the root (tests/kernel/disk_image.py
// makes it with tools/mkvnz.py): root makes it immutable and attaches vn0 to it, reads it back whole and prints its
// size and SHA-256 for the host; writes, hostile ioctl arguments and a second attach are
// refused, and after the detach the unit reads nothing; uid 1000 cannot open the unit. Other
// units' nodes and other names of a unit are made at their first lookup.
#include "rk_io.h"
#include "sha256.h"
#include "utest.h"

namespace {

enum : int { ENOENT = 2, ENXIO = 6, EACCES = 13, EFAULT = 14, EBUSY = 16, EINVAL = 22, EDOM = 33 };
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

uint8_t data[CHUNK];
vn_user info;

int dev_open(int flags, const char* path = "/dev/vn0") { return syscall(SYS_open, path, flags, 0); }

// Units past vn0 and the other names of a unit's devices come into being when looked up; names
// that are no disk device stay unknown.
void nodes_on_demand() {
    int vn1 = dev_open(O_RDWR, "/dev/vn1"), rvn1 = dev_open(O_RDONLY, "/dev/rvn1");
    vn_ioctl_attach anon = {nullptr, 4};
    ut_check(vn1 >= 0 && rvn1 >= 0, "/dev/vn1 and /dev/rvn1 are made at their first lookup");
    ut_check(ioctl(vn1, VNIOCATTACH, &anon) == 0 && ioctl(rvn1, VNIOCGINFO, &info) == 0 && info.size == 4,
             "both reach unit 1: a swap unit attached through one shows through the other");
    ut_check(ioctl(vn1, VNIOCDETACH, &anon) == 0 && fails(ioctl(rvn1, VNIOCGINFO, &info), ENXIO),
             "and the detach too");
    close(vn1);
    close(rvn1);
    int more[] = {dev_open(O_RDONLY, "/dev/rvn0"), dev_open(O_RDONLY, "/dev/vn0c")};
    ut_check(more[0] >= 0 && more[1] >= 0, "/dev/rvn0 and /dev/vn0c open");
    for (int fd : more) close(fd);
    k_stat sb{};
    ut_check(syscall(SYS_stat, "/dev/vn3s1a", &sb) == 0 && (sb.mode & 0777) == 0640 && sb.gid == 5,
             "/dev/vn3s1a is there, root's and the operators'");
    const char* bad[] = {"/dev/vn01", "/dev/vnx", "/dev/vn0z", "/dev/vn1024", "/dev/rvn", "/dev/vn0s1a0"};
    bool refused = true;
    for (const char* path : bad) refused = refused && fails(dev_open(O_RDONLY, path), ENOENT);
    ut_check(refused, "names that are no vnode-disk device stay ENOENT");
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "user") == 0) {
        ut_check(fails(dev_open(O_RDONLY), EACCES), "uid 1000 cannot open the unit");
        ut_check(fails(dev_open(O_RDONLY, "/dev/vn2"), EACCES), "nor a unit made at its lookup");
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
    nodes_on_demand();
    ut_done();
}
