// swapon from user space: hostile and wrong paths fail with an error, and uid 1000 is refused
// before the path is even looked at. (A swap device added here would outlive the program,
// and init counts the bitmap it allocates as leaked.)
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM = 1, ENOENT = 2, ENXIO = 6, EFAULT = 14, ENOTBLK = 15, ENAMETOOLONG = 63 };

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
    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    ut_check(fails(swapon("/dev/rmd0"), EPERM), "uid 1000: EPERM");
    ut_check(fails(swapon(nullptr), EPERM), "uid 1000 with a null path: EPERM first");
    ut_done();
}
