// Device statistics read by an unprivileged process: the counts read, the record block holds
// the records of the memory disks (md0 the root image, md1 the malloc disk), of QEMU's floppy
// drive (fd0) and of its CD-ROM (acd0), a block too small is refused cleanly, bad buffers and
// writes are errors.
#include "utest.h"

namespace {

enum : int { EPERM = 1, ENOMEM = 12, EFAULT = 14 };
enum : int { CTL_SYSCTL = 0, SYSCTL_NAME2OID = 3 };
constexpr uint32_t KERNEL_ADDR = 0xc0100000;
constexpr uint32_t DEVSTAT_SIZE = 160, DEVSTAT_NAME_AT = 8, DEVSTAT_UNIT_AT = 24;
constexpr int DEVICES = 4;

bool fails(int r, int error) { return r == -1 && errno == error; }

unsigned oid_of(const char* name, int* oid) {
    int meta[2] = {CTL_SYSCTL, SYSCTL_NAME2OID};
    size_t oidlen = 12 * sizeof(int);
    return __sysctl(meta, 2, oid, &oidlen, name, strlen(name)) == 0 ? static_cast<unsigned>(oidlen / sizeof(int)) : 0u;
}

}  // namespace

extern "C" int main() {
    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    int numdevs[12], version[12], all[12];
    unsigned nn = oid_of("kern.devstat.numdevs", numdevs), nv = oid_of("kern.devstat.version", version),
             na = oid_of("kern.devstat.all", all);
    ut_check(nn != 0 && nv != 0 && na != 0, "the kern.devstat leaves are named");
    int v = -1;
    size_t len = sizeof v;
    ut_check(__sysctl(numdevs, nn, &v, &len, nullptr, 0) == 0 && v == DEVICES, "four devices are registered: md0, md1, fd0, acd0");
    len = sizeof v;
    ut_check(__sysctl(version, nv, &v, &len, nullptr, 0) == 0 && v == 4, "the record version is 4");
    static char block[4 + DEVICES * DEVSTAT_SIZE];
    len = sizeof block;
    bool read = __sysctl(all, na, block, &len, nullptr, 0) == 0 && len == sizeof block;
    // In priority order; each of the four once.
    const struct {
        const char* name;
        int unit;
    } want[DEVICES] = {{"md", 0}, {"md", 1}, {"fd", 0}, {"acd", 0}};
    int found = 0;
    for (int i = 0; i < DEVICES && read; i++) {
        const char* rec = block + 4 + i * DEVSTAT_SIZE;
        for (int w = 0; w < DEVICES; w++)
            if (strcmp(rec + DEVSTAT_NAME_AT, want[w].name) == 0 && rec[DEVSTAT_UNIT_AT] == want[w].unit)
                found |= 1 << w;
    }
    ut_check(read && found == (1 << DEVICES) - 1, "the record block: the generation, then the four records");
    char buf[64];
    len = sizeof buf;
    ut_check(fails(__sysctl(all, na, buf, &len, nullptr, 0), ENOMEM), "a block too small: ENOMEM");
    len = sizeof v;
    ut_check(fails(__sysctl(numdevs, nn, reinterpret_cast<void*>(KERNEL_ADDR), &len, nullptr, 0), EFAULT),
             "a kernel-address buffer: EFAULT");
    ut_check(fails(__sysctl(numdevs, nn, nullptr, nullptr, &v, sizeof v), EPERM), "a write: EPERM");
    ut_done();
}
