// Interface figures of the routing socket with 100,000 routes present: VLAN units added per
// second through the socket (10,000 over fxp0-fxp2), the kernel allocator's bytes per unit,
// and the entries per second a replication client reads when it opens and replays them all.
// Everything goes again at the end.
#include "bench_out.h"
#include "rtsock_ifs.h"

using namespace rtsmsg;

namespace {

constexpr unsigned ROUTES = 100000, UNITS = 10000, PER_DEVICE = 4000;

// The sum of the allocator's bytes in use over every type (kern.malloc_inuse).
uint32_t malloc_bytes() {
    static char text[8192];
    int mib[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid, len = sizeof text - 1;
    const char name[] = "kern.malloc_inuse";
    memset(text, 0, sizeof text);
    if (__sysctl(mib, 2, oid, &oidlen, name, sizeof name - 1) != 0 ||
        __sysctl(oid, unsigned(oidlen / sizeof(int)), text, &len, nullptr, 0) != 0)
        return 0;
    uint32_t sum = 0, v = 0;
    bool in_number = false;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == ':') in_number = true;
        else if (*p == '\n') {
            sum += v;
            v = 0;
            in_number = false;
        } else if (in_number && *p >= '0' && *p <= '9') v = v * 10 + uint32_t(*p - '0');
    }
    return sum;
}

unsigned dev_index(int d, const char* name) {
    static uint8_t m[128], reply[1024];
    return dev_req(d, OP_GET, name, 0, m) == 0 && take(d, reply, sizeof reply) >= 72 ? u16(reply, 24) : 0;
}

// Unit i of the bench: tag i % PER_DEVICE + 2 on device i / PER_DEVICE.
unsigned tag_of(unsigned i) { return i % PER_DEVICE + 2; }

// Counts per second from microseconds, in 32 bits (the library has no 64-bit division).
uint32_t per_second(uint32_t count, int64_t us) {
    uint32_t ms = static_cast<uint32_t>(us) / 1000u;
    if (ms == 0) ms = 1;
    return count / ms * 1000u + count % ms * 1000u / ms;
}

}  // namespace

extern "C" int main(int, char**) {
    int d = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    static uint8_t reply[4096];
    unsigned devs[3] = {dev_index(d, "fxp0"), dev_index(d, "fxp1"), dev_index(d, "fxp2")};
    if (devs[0] == 0 || devs[1] == 0 || devs[2] == 0) bench::fail("three fxp devices");
    bool ok = true;
    unsigned table = 0;  // a table made by name would leave the name index made for good
    unsigned failed = 0;
    for (unsigned i = 0; ok && i < ROUTES; i++) failed += route_req(d, OP_ADD, table, 0x0b000000u + i, 32) != 0;
    if (!ok || failed != 0) bench::fail("the routes");

    uint32_t bytes = malloc_bytes();
    int64_t t0 = bench::now_us();
    for (unsigned i = 0; i < UNITS; i++) failed += unit_req(d, OP_ADD, devs[i / PER_DEVICE], tag_of(i), 0) != 0;
    int64_t adds_us = bench::now_us() - t0;
    uint32_t grown = malloc_bytes() - bytes;
    if (failed != 0) bench::fail("the units");

    t0 = bench::now_us();
    int c = client(ALL_GROUPS);
    uint32_t entries = 0, units = 0, routes = 0;
    int n;
    while ((n = take(c, reply, sizeof reply)) > 0) {
        entries++;
        units += reply[3] == T_IFL;
        routes += reply[3] == T_ROUTE;
    }
    int64_t read_us = bench::now_us() - t0;
    if (n != -1 || errno != RTS_EAGAIN || units < UNITS || routes < ROUTES) bench::fail("the replay");
    close(c);

    bench::report("units added through the routing socket", UNITS, "");
    bench::report("unit adds per second", per_second(UNITS, adds_us), "/s");
    bench::report("kernel memory per unit", grown / UNITS, " bytes");
    bench::report("replication entries read by a new client", entries, "");
    bench::report("replication entries per second", per_second(entries, read_us), "/s");

    for (unsigned i = 0; i < UNITS; i++) failed += unit_req(d, OP_DELETE, devs[i / PER_DEVICE], tag_of(i), 0) != 0;
    for (unsigned i = 0; i < ROUTES; i++) failed += route_req(d, OP_DELETE, table, 0x0b000000u + i, 32) != 0;
    if (failed != 0) bench::fail("the clean-up");
    close(d);
    bench::finish();
}
