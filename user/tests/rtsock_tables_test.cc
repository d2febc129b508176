// Two route tables on the wire, configured as a daemon does it through the routing socket:
// fxp0's unit 0 in the default table and fxp1's unit 0 in table "t01", both 10.1.0.1/24. A
// peer on each link (tests/kernel/rtsock_tables.py) checks that nothing crosses between them;
// the peer on fxp0 ends the run with "exit" on UDP port 7100, then everything is deleted.
#include "rk_inet.h"
#include "rtsock_ifs.h"

using namespace rtsmsg;

namespace {

enum : int { AF_INET = 2, SOCK_DGRAM = 2, OP_ADD_GET = 8 };
enum : unsigned { IFDF_RUNNING = 0x0002, IFDF_LINKDOWN = 0x0010 };
constexpr uint16_t COMMAND_PORT = 7100;

uint8_t msg[256], reply[4096];

unsigned device(int d, const char* name) {
    return dev_req(d, OP_GET, name, 0, msg) == 0 && take(d, reply, sizeof reply) >= 72 ? u16(reply, 24) : 0;
}

// The device set up (state word 0) and, within ten seconds, running with its link up.
bool up(int d, unsigned dev) {
    header(msg, 72, 37, T_IFD, 72, OP_CHANGE, 2);
    put16(msg, 24, dev);
    if (send(d, msg) != 0) return false;
    for (int i = 0; i < 100; i++) {
        if (dev_req(d, OP_GET, nullptr, dev, msg) == 0 && take(d, reply, sizeof reply) >= 72 &&
            (u16(reply, 26) & (IFDF_LINKDOWN | IFDF_RUNNING)) == IFDF_RUNNING)
            return true;
        const int32_t tenth[2] = {0, 100000000};
        (void)syscall(SYS_nanosleep, tenth, nullptr);
    }
    return false;
}

// Unit 0 of the device, untagged (no tag record): its index, 0 when refused.
unsigned unit0(int d, unsigned dev, int op, unsigned index) {
    header(msg, 72, 39, T_IFL, 72, op, 3);
    put16(msg, 26, index);
    put16(msg, 28, dev);
    if (send(d, msg) != 0) return 0;
    return op == OP_ADD_GET && take(d, reply, sizeof reply) >= 72 ? u16(reply, 26) : 1;
}

int family(int d, int op, unsigned dev, unsigned index, unsigned table) {
    header(msg, 60, 37, T_IFF, 60, op, 4);
    put16(msg, 26, index);
    put16(msg, 28, dev);
    put16(msg, 50, table);
    msg[52] = AF_INET_;
    return send(d, msg);
}

// Whether table t routes 10.1.0.0/24 (its interface route).
bool routes_subnet(int d, unsigned t) {
    header(msg, 72, 38, T_ROUTE, 68, OP_GET, 6);
    put16(msg, 24, t);
    msg[26] = AF_INET_;
    put16(msg, 42, 24);
    msg[68] = 10;
    msg[69] = 1;
    return send(d, msg) == 0 && take(d, reply, sizeof reply) >= 72 && u16(reply, 24) == t;
}

}  // namespace

extern "C" int main() {
    int d = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    unsigned fxp0 = device(d, "fxp0"), fxp1 = device(d, "fxp1");
    ut_check(d >= 0 && fxp0 != 0 && fxp1 != 0, "fxp0 and fxp1 answer");
    ut_check(up(d, fxp0) && up(d, fxp1), "both set up, their links up");
    ut_check(table_req(d, OP_ADD, "t01", 0xffff) == 0 && table_req(d, OP_GET, "t01", 0xffff) == 0 &&
                 take(d, reply, sizeof reply) >= 56,
             "table t01 added by name");
    unsigned t01 = u16(reply, 24);
    unsigned a = unit0(d, fxp0, OP_ADD_GET, 0), b = unit0(d, fxp1, OP_ADD_GET, 0);
    ut_check(a != 0 && b != 0, "unit 0 of each device");
    ut_check(family(d, OP_ADD, fxp0, a, 0) == 0 && family(d, OP_ADD, fxp1, b, t01) == 0,
             "fxp0.0's IPv4 family in the default table, fxp1.0's in t01");
    ut_check(address_req(d, OP_ADD, fxp0, 0, a, 1, 0) == 0 && address_req(d, OP_ADD, fxp1, 0, b, 1, 0) == 0,
             "10.1.0.1/24 on both");
    ut_check(routes_subnet(d, 0) && routes_subnet(d, t01), "each table routes 10.1.0.0/24");

    int cmd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = {16, AF_INET, be16(COMMAND_PORT), 0, {}};
    ut_check(cmd >= 0 && bind(cmd, &me, 16) == 0, "command socket on port 7100");
    ut_print("rtsock_tables: commands\n");
    for (;;) {
        char line[64];
        sockaddr_in from{};
        int fl = 16;
        int n = recvfrom(cmd, line, sizeof line - 1, 0, &from, &fl);
        if (n <= 0) continue;
        line[n] = 0;
        bool done = strcmp(line, "exit") == 0;
        const char* answer = done ? "ok" : "fail unknown";
        sendto(cmd, answer, unsigned(strlen(answer)), 0, &from, 16);
        if (done) break;
    }
    close(cmd);
    int failed = 0;
    failed += address_req(d, OP_DELETE, fxp0, 0, a, 1, 0) != 0;
    failed += address_req(d, OP_DELETE, fxp1, 0, b, 1, 0) != 0;
    failed += family(d, OP_DELETE, fxp0, a, 0) != 0;
    failed += family(d, OP_DELETE, fxp1, b, 0) != 0;
    failed += unit0(d, fxp0, OP_DELETE, a) == 0;
    failed += unit0(d, fxp1, OP_DELETE, b) == 0;
    failed += table_req(d, OP_DELETE, "t01", 0xffff) != 0;
    ut_check(failed == 0, "everything deleted again");
    close(d);
    ut_done();
}
