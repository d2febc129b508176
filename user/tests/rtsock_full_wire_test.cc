// A root daemon fills a route table (a replication client following it) until the kernel
// refuses a route, retries until 64 adds in a row are refused, then holds it full while a peer
// on fxp0 (192.0.2.2/24 here) makes the packet path allocate: echo requests from hosts on the
// link never seen before, each needing an ARP entry, and a new TCP connection to port 7200.
// The peer asks over UDP port 7100 for the fill ("fill") and for the acceptance of its
// connection ("accept"), once before the fill (the peer's per-destination record, kept for
// minutes, is made then); "exit" removes the routes, the table and the new hosts' ARP entries
// and ends the program.
#include "rk_inet.h"
#include "rk_io.h"
#include "rtsock_fill.h"

using namespace rtsmsg;
using namespace rtsfill;

namespace {

enum : int { ENOMEM = 12, ENOBUFS = 55, SOCK_DGRAM = 2, SOCK_STREAM = 1, RT_IFHOST = 9, NH_UNICAST = 2 };
enum : int { V_ROUTE = 38 };
constexpr uint32_t NEW_HOSTS = 0xc0000265;  // 192.0.2.101: the peer's never-seen hosts from here
constexpr unsigned NEW_COUNT = 5;
constexpr uint16_t TCP_PORT = 7200;
constexpr unsigned RETRIES = 64;  // refusals in a row that end the fill

unsigned unit_index, table_id;

// Deletes the ARP entry of addr on fxp0.0.
int forget(int s, uint32_t addr) {
    uint8_t m[72];
    header(m, 72, V_ROUTE, T_ROUTE, 68, OP_DELETE, 5);
    put16(m, 24, table_id);
    m[26] = AF_INET_;
    m[27] = RT_IFHOST;
    m[29] = NH_UNICAST;
    put16(m, 38, unit_index);
    put16(m, 42, 32);
    for (int i = 0; i < 4; i++) m[68 + i] = uint8_t(addr >> (24 - 8 * i));
    return send(s, m);
}

// The peer's connection, completed in the backlog: accepted, its byte read, reset at close.
bool accept_one(int l) {
    int s = accept(l, nullptr, nullptr);
    char b = 0;
    bool ok = s >= 0 && read(s, &b, 1) == 1 && b == 'x';
    constexpr int SOL_SOCKET = 0xffff, SO_LINGER = 0x80;
    const int linger[2] = {1, 0};
    if (s >= 0) (void)setsockopt(s, SOL_SOCKET, SO_LINGER, linger, sizeof linger), close(s);
    return ok;
}

}  // namespace

extern "C" int main() {
    int d = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    int c = client(ALL_GROUPS);
    ut_check(d >= 0 && c >= 0 && fxp0_inet(d, &unit_index, &table_id), "the daemon's socket, a client, fxp0.0");
    ut_check(table_req(d, OP_ADD, "ful", 0xffff) == 0 && table_req(d, OP_GET, "ful", 0xffff) == 0, "a table");
    int n = take(d, buf, sizeof buf);
    unsigned table = n >= 56 ? u16(buf, 24) : 0;
    (void)drain(c);

    int cmd = socket(AF_INET_, SOCK_DGRAM, 0);
    sockaddr_in me = {16, AF_INET_, be16(7100), 0, {}};
    ut_check(cmd >= 0 && bind(cmd, &me, 16) == 0, "command socket on port 7100");
    int l = socket(AF_INET_, SOCK_STREAM, 0);
    sockaddr_in la = {16, AF_INET_, be16(TCP_PORT), 0, {}};
    ut_check(l >= 0 && bind(l, &la, 16) == 0 && listen(l, 4) == 0, "a listener on port 7200");

    unsigned added = 0;
    ut_print("rtsock_full_wire: commands\n");
    for (bool done = false; !done;) {
        char line[64];
        sockaddr_in from{};
        int fl = 16;
        int got = recvfrom(cmd, line, sizeof line - 1, 0, &from, &fl);
        (void)drain(c);
        if (got <= 0) continue;
        line[got] = 0;
        bool ok = true;
        if (strcmp(line, "fill") == 0 && added == 0) {
            int err;
            added = fill(d, c, table, ~0u, &err);
            const unsigned first_refused = added;
            ut_check(err == ENOMEM || err == ENOBUFS, "the table filled until a route is refused: ENOMEM or ENOBUFS");
            // A daemon retries what was refused: the table takes what any size class has left.
            for (unsigned refusals = 0; refusals < RETRIES;) {
                unsigned more = fill(d, c, table, ~0u, &err, added);
                added += more;
                refusals = more == 0 ? refusals + 1 : 0;
            }
            ut_check(added > 1000, "more than a thousand routes fit first");
            char num[12];
            utoa(added, num);
            ut_print("rtsock_full_wire: routes held: ");
            ut_print(num);
            utoa(added - first_refused, num);
            ut_print(", after the first refusal: ");
            ut_print(num);
            ut_print("\n");
        } else if (strcmp(line, "accept") == 0) {
            ok = accept_one(l);
            ut_check(ok, added == 0 ? "the peer's connection accepted, its byte read"
                                    : "full: the peer's new connection accepted, its byte read");
        } else {
            done = strcmp(line, "exit") == 0;
            ok = done;
        }
        const char* reply = ok ? "ok" : "fail";
        sendto(cmd, reply, unsigned(strlen(reply)), 0, &from, 16);
    }
    ut_check(remove_routes(d, c, table, added) == 0, "every route deleted");
    ut_check(table_req(d, OP_DELETE, "ful", 0xffff) == 0, "the table deleted");
    unsigned forgotten = 0;
    for (unsigned i = 0; i < NEW_COUNT; i++) forgotten += forget(d, NEW_HOSTS + i) == 0;
    ut_check(forgotten == NEW_COUNT, "the new hosts' ARP entries deleted");
    (void)drain(c);
    close(l);
    close(cmd);
    close(c);
    close(d);
    ut_done();
}
