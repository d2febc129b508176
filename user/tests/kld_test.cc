// The kernel's files and modules as root and as an unprivileged process: the kernel's own
// file is listed, its load address only to the superuser; loading, unloading and symbol
// lookups are the superuser's; hostile arguments are errors.
#include "utest.h"

namespace {

enum : int { EPERM = 1, ENOENT = 2, EFAULT = 14, EINVAL = 22 };
constexpr uint32_t KERNEL_ADDR = 0xc0100000;

struct kld_file_stat {
    int32_t version;
    char name[1024];
    int32_t refs;
    int32_t id;
    uint32_t address;
    uint32_t size;
};
static_assert(sizeof(kld_file_stat) == 1044);

struct kld_sym_lookup {
    int32_t version;
    uint32_t symname;
    uint32_t symvalue;
    uint32_t symsize;
};
static_assert(sizeof(kld_sym_lookup) == 16);

bool fails(int r, int error) { return r == -1 && errno == error; }

int stat_of(int id, kld_file_stat* st) {
    *st = {};
    st->version = sizeof *st;
    return syscall(SYS_kldstat, id, st);
}

}  // namespace

extern "C" int main() {
    int kernel = syscall(SYS_kldnext, 0);
    ut_check(kernel > 0, "the first file is listed");
    kld_file_stat st;
    ut_check(stat_of(kernel, &st) == 0 && st.id == kernel && st.address >= KERNEL_ADDR - 0x100000 && st.size != 0,
             "root sees the kernel file's address and size");

    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    ut_check(stat_of(kernel, &st) == 0 && st.address == 0 && st.size != 0, "uid 1000: the size but no address");
    ut_check(fails(syscall(SYS_kldload, "nothing.ko"), EPERM), "uid 1000 cannot load");
    ut_check(fails(syscall(SYS_kldunload, kernel), EPERM), "nor unload");
    kld_sym_lookup req = {sizeof req, reinterpret_cast<uint32_t>("kldload"), 0, 0};
    ut_check(fails(syscall(SYS_kldsym, kernel, 1, &req), EPERM), "nor look symbols up");

    ut_check(fails(stat_of(-1, &st), ENOENT) && fails(stat_of(0x7fffffff, &st), ENOENT), "unknown file ids: ENOENT");
    st.version = 7;
    ut_check(fails(syscall(SYS_kldstat, kernel, &st), EINVAL), "a wrong record version: EINVAL");
    ut_check(fails(syscall(SYS_kldstat, kernel, reinterpret_cast<void*>(KERNEL_ADDR)), EFAULT),
             "a kernel-address record: EFAULT");
    ut_check(fails(syscall(SYS_kldstat, kernel, reinterpret_cast<void*>(0x1000)), EFAULT), "an unmapped record: EFAULT");
    ut_check(fails(syscall(SYS_kldfind, reinterpret_cast<const char*>(KERNEL_ADDR)), EFAULT),
             "a kernel-address name: EFAULT");
    ut_check(fails(syscall(SYS_modfind, "no-such-module"), ENOENT), "an unknown module: ENOENT");
    ut_check(fails(syscall(SYS_modstat, -1, reinterpret_cast<void*>(KERNEL_ADDR)), ENOENT) ||
                 fails(syscall(SYS_modstat, -1, reinterpret_cast<void*>(KERNEL_ADDR)), EFAULT),
             "modstat of nothing into the kernel: an error");
    ut_done();
}
