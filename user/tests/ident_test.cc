// Identities, limits and host names from user mode: the superuser rules of the set-id calls,
// and numbers from user space that are negative where the kernel wants a size or a selector.
#include "utest.h"

namespace {

constexpr int EPERM = 1, EINVAL = 22;
constexpr int RLIMIT_NOFILE = 8;

struct rlimit64 {
    long long cur, max;
};

// -1 with errno err.
bool fails(long r, int err) { return r == -1 && errno == err; }

void limits() {
    rlimit64 rl = {0, 0};
    ut_check(syscall(SYS_getrlimit, RLIMIT_NOFILE, &rl) == 0 && rl.cur == 64, "getrlimit of the open-file limit");
    const int bad[] = {-1, 10, static_cast<int>(0x80000000)};
    for (int which : bad)
        ut_check(fails(syscall(SYS_getrlimit, which, &rl), EINVAL), "getrlimit refuses a bad selector");
    ut_check(fails(syscall(SYS_setrlimit, -1, &rl), EINVAL), "setrlimit refuses a negative selector");
}

void names() {
    static int32_t groups[20];
    ut_check(fails(syscall(SYS_setgroups, -1, groups), EINVAL), "setgroups refuses a negative count");
    static char name[300] = "lab";
    ut_check(fails(syscall(SYS_setdomainname, name, -1), EINVAL), "setdomainname refuses a negative size");
    ut_check(syscall(SYS_setdomainname, name, 3) == 0, "setdomainname of three bytes");
    static char out[64];
    ut_check(syscall(SYS_getdomainname, out, sizeof out) == 0 && strcmp(out, "lab") == 0, "getdomainname");
    ut_check(fails(syscall(SYS_getlogin, out, -1), EINVAL), "getlogin refuses a negative size");
    static char uts[160];
    ut_check(syscall(SYS_uname, uts) == 0 && strcmp(uts, "VANTO") == 0, "uname's system name");
}

void identities() {
    ut_check(syscall(SYS_getuid) == 0 && syscall(SYS_issetugid) == 0, "root, not set-id");
    ut_check(syscall(SYS_setuid, 100) == 0, "root takes uid 100");
    ut_check(syscall(SYS_getuid) == 100 && syscall(SYS_geteuid) == 100, "real and effective uid 100");
    ut_check(syscall(SYS_issetugid) == 1, "the change marks the process set-id");
    ut_check(fails(syscall(SYS_setuid, 0), EPERM), "no way back to root");
    ut_check(fails(syscall(SYS_setdomainname, "x", 1), EPERM), "setdomainname needs the superuser");
}

}  // namespace

extern "C" int main() {
    limits();
    names();
    identities();
    ut_done();
}
