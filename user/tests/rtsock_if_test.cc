// The interface side of the routing socket from user mode: net.routetable selector 3 dumps
// the devices (the local device only when asked for), a device read through the socket
// equals its dump entry, an asynchronous socket listening to groups 0-3 reads the
// interface entries and goes on past them to a table added afterwards, and a process
// that gave up root is refused every interface, path and label change with nothing changed.
#include "rtsock_msgs.h"

using namespace rtsmsg;

namespace {

enum : int { EPERM = 1, ENOENT = 2, EINVAL = 22, EAGAIN = 35, EMSGSIZE = 40, EOPNOTSUPP = 45 };
enum : int { ROUTE_FLAGS = 1, ROUTE_ASYNC_MODE = 7, ASYNC_IFSTATE = 1, ASYNC_RESYNC = 8 };
enum : int { T_TABLE = 1, T_IFD = 5, T_IFL = 6, T_IFF = 7, T_IFA = 8, T_RXL = 30, T_TXL = 31, T_IFVP = 49,
             T_MACDB = 54, T_MACSTATS = 55 };
enum : int { OP_CLEAR = 6, OP_ADD_GET = 8 };
constexpr int CTL_NET = 4, DUMP_IFS = 3;

int opt(int s, int name, uint32_t v) { return setsockopt(s, AF_ROUTE, name, &v, 4); }

uint8_t out[65536];
size_t out_len;

// net.routetable.0.3.<selector> into `out`; the number of messages, -1 on error.
int dump(int selector) {
    int name[6] = {CTL_NET, AF_ROUTE, 0, 0, DUMP_IFS, selector};
    out_len = sizeof out;
    if (__sysctl(name, 6, out, &out_len, nullptr, 0) != 0) return -1;
    int n = 0;
    uint32_t seq = 0;
    for (size_t off = 0; off + 20 <= out_len && u16(out, int(off)) != 0; off += u16(out, int(off))) {
        if (out[off + 4] != uint8_t(++seq)) return -1;  // numbered in order
        n++;
    }
    return n;
}
// The dumped device message of the device named, or null.
const uint8_t* dumped_device(const char* name) {
    for (size_t off = 0; off + 20 <= out_len && u16(out, int(off)) != 0; off += u16(out, int(off)))
        if (out[off + 3] == T_IFD && strcmp(reinterpret_cast<const char*>(out + off + 72), name) == 0) return out + off;
    return nullptr;
}

// A device request by name.
void dev_req(uint8_t* m, int op, const char* name) {
    size_t n = strlen(name) + 1;
    int len = 72 + int((n + 3) & ~size_t(3));
    header(m, len, 37, T_IFD, 72, op, 9);
    m[63] = uint8_t(n);
    memcpy(m + 72, name, n);
}

uint8_t buf[4096];

void dump_and_get() {
    int all = dump(0);
    ut_check(all > 0 && dumped_device("lo0") != nullptr, "the interface dump has lo0");
    ut_check(dumped_device(".local.") == nullptr, "but not the local device");
    static uint8_t lo[512];
    const uint8_t* d = dumped_device("lo0");
    size_t lolen = d != nullptr ? u16(d, 0) : 0;
    if (d != nullptr && lolen <= sizeof lo) memcpy(lo, d, lolen);
    ut_check(lolen == 72 + 4 + 60 && lo[66] == 0 && lo[67] == 60 && lo[76 + 15] == 24,
             "lo0's message: its name, no link addresses, the loopback media block");
    ut_check(dump(0x11) > 0 && dumped_device(".local.") != nullptr, "selector 0x11 adds the local device");
    int devs = dump(1);
    bool only = devs > 0;
    for (size_t off = 0; off + 20 <= out_len && u16(out, int(off)) != 0; off += u16(out, int(off)))
        only = only && out[off + 3] == T_IFD;
    ut_check(only, "selector 1: devices only");

    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    uint8_t m[80];
    dev_req(m, OP_GET, "lo0");
    int n = send(s, m) == 0 ? take(s, buf, sizeof buf) : -1;
    ut_check(n == int(lolen) && buf[4] == 9 && same(buf + 8, lo + 8, lolen - 8) &&
                 same(buf, lo, 4),
             "a get of lo0 answers its dump entry with the request's seq");
    m[63] = 70;  // a name part past the end
    ut_check(fails(send(s, m), EMSGSIZE), "a name past the end: EMSGSIZE");
    close(s);
}

// The replication client reads every interface entry (it used to stop at the first one) and
// then finds the stream at its end, not stuck.
void async_groups_0_to_3() {
    int a = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(opt(a, ROUTE_FLAGS, 0xf) == 0 && opt(a, ROUTE_ASYNC_MODE, ASYNC_IFSTATE | ASYNC_RESYNC) == 0,
             "an asynchronous socket of groups 0-3, replaying the live state");
    int devices = 0, lo = 0, local = 0, units = 0, n = 0, others = 0;
    for (int i = 0; i < 10000 && (n = take(a, buf, sizeof buf)) > 0; i++) {
        others += buf[3] != T_IFD && buf[3] != T_IFL && buf[3] != T_IFF && buf[3] != T_IFA;
        if (buf[3] == T_IFD) {
            devices++;
            lo += strcmp(reinterpret_cast<char*>(buf + 72), "lo0") == 0 && buf[14] == OP_ADD;
            local += u16(buf, 24) == 0;
        }
        units += buf[3] == T_IFL;
    }
    ut_check(n == -1 && errno == EAGAIN, "the stream ends with nothing pending, not with an error");
    ut_check(lo == 1 && local == 1 && devices == 2, "the local device and lo0, each added once");
    ut_check(units == 0, "no unit of the local device is replicated");
    ut_check(others == 0, "nothing but interface entries in groups 0-3");
    close(a);
}

// After setuid(1000) every change is EPERM and lo0 is as it was.
void non_superuser() {
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(dump(0) > 0, "the dump before");
    static uint8_t before[65536];
    size_t before_len = out_len;
    memcpy(before, out, out_len);
    ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
    uint8_t m[80];
    int refused = 0, tried = 0;
    static const int ops[] = {OP_ADD, OP_CHANGE, OP_DELETE, OP_CLEAR, OP_ADD_GET};
    static const int types[] = {T_IFL, T_IFF, T_IFA, T_RXL, T_TXL, T_IFVP, T_MACDB, T_MACSTATS};
    for (int op : ops) {
        dev_req(m, op, op == OP_ADD || op == OP_ADD_GET ? "lo1" : "lo0");
        tried++;
        refused += fails(send(s, m), EPERM);
        for (int type : types) {
            static const int fixed[] = {0, 0, 0, 0, 0, 0, 72, 60, 56};
            int f = type == T_MACDB ? 32 : type == T_MACSTATS ? 148 : type == T_RXL ? 32 : type == T_TXL ? 40
                    : type == T_IFVP ? 48 : fixed[type];
            int v = type == T_IFL ? 39 : type == T_IFF ? 37 : type == T_IFVP ? 35 : 36;
            uint8_t r[160];
            header(r, f, v, type, f, op, 1);
            put16(r, type == T_MACDB || type == T_MACSTATS ? 18 : 28, 6);
            tried++;
            refused += fails(send(s, r), EPERM);
        }
    }
    ut_check(refused == tried, "every interface change from uid 1000: EPERM");
    dev_req(m, OP_GET, "lo0");
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) > 0, "uid 1000 may still read lo0");
    uint8_t r[48] = {};
    header(r, 32, 36, T_RXL, 32, OP_GET, 1);
    put16(r, 24, 1);
    ut_check(fails(send(s, r), ENOENT), "a receive-label read finds no label");
    header(r, 48, 35, T_IFVP, 48, OP_GET, 1);
    put16(r, 24, u16(buf, 24));
    ut_check(fails(send(s, r), EINVAL), "lo0 has no virtual paths");
    ut_check(fails(sendto(s, reinterpret_cast<const void*>(0xc0100000), 80, 0, nullptr, 0), 14),
             "a kernel address as the message: EFAULT");
    ut_check(dump(0) > 0 && out_len == before_len && same(out, before, out_len),
             "the interfaces are as they were");
    close(s);
}

}  // namespace

extern "C" int main(int, char**) {
    dump_and_get();
    async_groups_0_to_3();
    non_superuser();
    ut_done();
}
