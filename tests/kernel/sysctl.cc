// The booted kernel's sysctl tree read through kernel_sysctl: real leaves by name and by
// number, and a walk over the whole tree whose every name maps back to its number.
#include "i386/base/md_var.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/start/kern_environment.h"
#include "kern/sysctl/sysctl.h"
#include "ktest.h"
#include "vm/page/vm_page.h"

namespace rk {

// Numeric path of a dotted name; its length, 0 when the lookup fails.
static u_int sysctl_oid_of(const char* name, int* oid) {
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID};
    size_t len = CTL_MAXNAME * sizeof(int);
    if (kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len) != 0) return 0;
    return static_cast<u_int>(len / sizeof(int));
}

// Reads a leaf by name into buf; the length read, or -1.
static long sysctl_read(const char* name, void* buf, size_t size) {
    int oid[CTL_MAXNAME];
    u_int n = sysctl_oid_of(name, oid);
    size_t len = size;
    if (n == 0 || kernel_sysctl(nullptr, oid, n, buf, &len, nullptr, 0, &len) != 0) return -1;
    return static_cast<long>(len);
}

static int sysctl_read_int(const char* name) {
    int v = -1;
    return sysctl_read(name, &v, sizeof v) == sizeof v ? v : -1;
}

static void check_leaves() {
    int oid[CTL_MAXNAME];
    KCHECK_EQ(sysctl_oid_of("hw.physmem", oid), 2, "hw.physmem has a two-part number");
    KCHECK(oid[0] == CTL_HW, "under hw");
    u_int mem = 0;
    size_t len = sizeof mem;
    KCHECK_EQ(kernel_sysctl(nullptr, oid, 2, &mem, &len, nullptr, 0, nullptr), 0, "hw.physmem reads by number");
    KCHECK_EQ(mem, 128u << 20, "hw.physmem is the 128M limit");
    KCHECK_EQ(mem, Maxmem * PAGE_SIZE, "hw.physmem is Maxmem in bytes");

    char text[128];
    int ostype_oid[2] = {CTL_KERN, 1};
    len = sizeof text;
    KCHECK_EQ(kernel_sysctl(nullptr, ostype_oid, 2, text, &len, nullptr, 0, &len), 0, "kern.ostype by number");
    KCHECK_STR(text, "VANTO", "the system's type");
    KCHECK_EQ(len, 6, "with its 0");
    KCHECK(sysctl_read("kern.version", text, sizeof text) > 0 && strcmp(text, version) == 0, "kern.version is the banner");
    KCHECK(sysctl_read("kern.timecounter.hardware", text, sizeof text) > 0 && text[0] != 0, "a timecounter is named");
    int env[CTL_MAXNAME];
    u_int envlen = sysctl_oid_of("kern.environment", env);
    env[envlen] = 0;  // two components below the node, the second the entry index
    env[envlen + 1] = 0;
    len = sizeof text;
    KCHECK(envlen == 2 && kernel_sysctl(nullptr, env, 4, text, &len, nullptr, 0, nullptr) == 0 &&
               strcmp(text, kern_envp) == 0,
           "kern.environment's entry 0 is the first entry");

    int clock[5] = {};
    KCHECK_EQ(sysctl_read("kern.clockrate", clock, sizeof clock), sizeof clock, "kern.clockrate is 20 bytes");
    KCHECK_EQ(clock[0], hz, "its first word is hz");
    KCHECK_EQ(sysctl_read_int("debug.boothowto"), static_cast<int>(boothowto), "debug.boothowto");
    KCHECK_EQ(sysctl_read_int("kern.ipc.nmbclusters"), nmbclusters, "kern.ipc.nmbclusters");
    KCHECK_EQ(sysctl_read_int("hw.pagesize"), PAGE_SIZE, "hw.pagesize");
    KCHECK_EQ(sysctl_read_int("hw.floatingpoint"), 1, "hw.floatingpoint: QEMU's CPU has an FPU");
    uint32_t bi[21];
    KCHECK_EQ(sysctl_read("machdep.bootinfo", bi, sizeof bi), 84, "machdep.bootinfo is the 84-byte record");
    KCHECK_EQ(bi[0], bootinfo.bi_version, "with the loader's version");
}

// a < b in depth-first order.
static bool path_before(const int* a, u_int an, const int* b, u_int bn) {
    for (u_int i = 0; i < an && i < bn; i++)
        if (a[i] != b[i]) return a[i] < b[i];
    return an < bn;
}

// Every entry sysctl.next reaches has a name that maps back to its number.
static void check_walk() {
    int cur[CTL_MAXNAME] = {0};
    u_int curlen = 1;
    int entries = 0;
    bool ordered = true, roundtrip = true;
    for (; entries < 4000; entries++) {
        int q[CTL_MAXNAME + 2] = {CTL_SYSCTL, SYSCTL_META_NEXT};
        memcpy(q + 2, cur, curlen * sizeof(int));
        int next[CTL_MAXNAME];
        size_t len = sizeof next;
        if (kernel_sysctl(nullptr, q, curlen + 2, next, &len, nullptr, 0, &len) != 0) break;
        u_int n = static_cast<u_int>(len / sizeof(int));
        int nq[CTL_MAXNAME + 2] = {CTL_SYSCTL, SYSCTL_META_NAME};
        memcpy(nq + 2, next, n * sizeof(int));
        char name[256];
        size_t nlen = sizeof name;
        int back[CTL_MAXNAME];
        if (kernel_sysctl(nullptr, nq, n + 2, name, &nlen, nullptr, 0, nullptr) != 0 || sysctl_oid_of(name, back) != n ||
            memcmp(back, next, n * sizeof(int)) != 0) {
            if (roundtrip) printf("no round trip: %s\n", name);
            roundtrip = false;
        }
        if (!path_before(cur, curlen, next, n)) ordered = false;
        memcpy(cur, next, n * sizeof(int));
        curlen = n;
    }
    printf("sysctl: %d entries\n", entries);
    KCHECK(entries > 100 && entries < 4000, "the walk ends after every entry");
    KCHECK(ordered, "the walk never goes back");
    KCHECK(roundtrip, "every name maps back to its number");
}

KSCENARIO(sysctl_tree, STARTUP_MBUF) {
    check_leaves();
    check_walk();
}

}  // namespace rk
