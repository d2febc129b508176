// swapon from user space: hostile and wrong paths fail with an error, the root's disk under
// any of its names is refused (paging there would write over the mounted file system), and
// uid 1000 is refused before the path is even looked at. (A swap device added here would outlive the program,
// and init counts the bitmap it allocates as leaked.)
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM = 1, ENOENT = 2, ENXIO = 6, EFAULT = 14, ENOTBLK = 15, EBUSY = 16, ENAMETOOLONG = 63 };

struct ufs_args {
    const char* fspec;
    char export_args[108];
};
static_assert(sizeof(ufs_args) == 112);

int swapon(const void* path) { return syscall(SYS_swapon, path); }
void* addr(uintptr_t a) { return reinterpret_cast<void*>(a); }

char longpath[2000];

}  // namespace

extern "C" int main() {
    ut_check(fails(swapon(nullptr), EFAULT), "a null path: EFAULT");
    ut_check(fails(swapon(addr(0xc0100000)), EFAULT), "a kernel address: EFAULT");
    ut_check(fails(swapon(addr(0x1000)), EFAULT), "an unmapped address: EFAULT");
    for (char& c : longpath) c = 'a';
    longpath[sizeof longpath - 1] = 0;
    ut_check(fails(swapon(longpath), ENAMETOOLONG), "a path past the limit: ENAMETOOLONG");
    ut_check(fails(swapon("/no/such/disk"), ENOENT), "a missing path: ENOENT");
    ut_check(fails(swapon("/"), ENOTBLK), "a directory: ENOTBLK");
    ut_check(fails(swapon("/dev/null"), ENXIO), "a device that is no disk: ENXIO");
    // The root is md0c (the image has no label, so no node of that name); rmd0 is the whole
    // disk: the same sectors under another node.
    ut_check(fails(swapon("/dev/rmd0"), EBUSY), "the whole disk under the mounted root: EBUSY");
    ufs_args a{};
    a.fspec = "/dev/rmd0";
    ut_check(syscall(SYS_mkdir, "/mnt2", 0755) == 0, "mkdir /mnt2");
    ut_check(fails(syscall(SYS_mount, "ufs", "/mnt2", 0, &a), EBUSY), "mounting the root's disk again as rmd0: EBUSY");
    ut_check(fails(syscall(SYS_mount, "ufs", "/mnt2", 0x1, &a), EBUSY), "read-only too: EBUSY");
    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    ut_check(fails(swapon("/dev/rmd0"), EPERM), "uid 1000: EPERM");
    ut_check(fails(swapon(nullptr), EPERM), "uid 1000 with a null path: EPERM first");
    ut_done();
}
