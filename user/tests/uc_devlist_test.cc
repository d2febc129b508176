// machdep.uc_devlist read by an unprivileged process after the configuration editor changed
// sio1 and fdc0 at its command line and pcic0 and psm0 in its full-screen mode (scenario
// userconfig): one 52-byte record each, kernel pointers zeroed, a short buffer refused, a write
// and a kernel-address buffer refused.
#include "utest.h"

namespace {

enum : int { EPERM = 1, ENOMEM = 12, EFAULT = 14 };
enum : int { CTL_SYSCTL = 0, SYSCTL_NAME2OID = 3 };
constexpr uint32_t KERNEL_ADDR = 0xc0100000;
constexpr size_t REC = 52, RECS = 4;
constexpr int NAME_PTR = 1, NEXT_PTR = 10, NAME8_AT = 44;

bool fails(int r, int error) { return r == -1 && errno == error; }

}  // namespace

extern "C" int main() {
    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    int oid[12], meta[2] = {CTL_SYSCTL, SYSCTL_NAME2OID};
    size_t oidlen = sizeof oid;
    const char name[] = "machdep.uc_devlist";
    bool named = __sysctl(meta, 2, oid, &oidlen, name, sizeof name - 1) == 0;
    ut_check(named, "machdep.uc_devlist is named");
    if (!named) ut_done();
    unsigned n = static_cast<unsigned>(oidlen / sizeof(int));
    size_t len = 0;
    ut_check(__sysctl(oid, n, nullptr, &len, nullptr, 0) == 0 && len == RECS * REC, "the size query: four records");
    static uint32_t recs[RECS * REC / 4];
    len = sizeof recs;
    bool read = __sysctl(oid, n, recs, &len, nullptr, 0) == 0 && len == sizeof recs;
    ut_check(read, "every record is read");
    const char* const names[RECS] = {"psm", "pcic", "fdc", "sio"};
    bool named_in_order = read, zeroed = read;
    for (size_t i = 0; i < RECS; i++) {
        named_in_order = named_in_order && strcmp(reinterpret_cast<const char*>(recs) + i * REC + NAME8_AT, names[i]) == 0;
        zeroed = zeroed && recs[i * REC / 4 + NAME_PTR] == 0 && recs[i * REC / 4 + NEXT_PTR] == 0;
    }
    ut_check(named_in_order, "psm0, pcic0, fdc0, then sio1");
    ut_check(zeroed, "no kernel pointer reaches the reader");
    len = REC + 1;
    ut_check(fails(__sysctl(oid, n, recs, &len, nullptr, 0), ENOMEM), "a buffer too small: ENOMEM");
    len = sizeof recs;
    ut_check(fails(__sysctl(oid, n, reinterpret_cast<void*>(KERNEL_ADDR), &len, nullptr, 0), EFAULT),
             "a kernel-address buffer: EFAULT");
    ut_check(fails(__sysctl(oid, n, nullptr, nullptr, recs, REC), EPERM), "a write: EPERM");
    ut_done();
}
