// A root daemon fills a route table while a replication client follows it. Without the kernel
// word rtsock_full.routes it adds host routes until the kernel refuses one: the refusal must be
// an error (ENOMEM or ENOBUFS), never a stop of the system, and with the table full the router
// must still serve requests, processes and the client, and still accept incoming connections
// (the packet path keeps a share of kernel memory the daemon's adds cannot take); once the
// routes go, the allocator's bytes come back and routes can be added again. A refusal does not
// refuse every later add: a key whose route and tree node fit in the room of pages the table
// already holds (a node placed beside a neighbour in another region) still goes in, but no
// add takes a page more, so the daemon is refused again within that room. With rtsock_full.routes=N exactly N routes
// must fit (a machine sized for them) and go again.
#include "../sbin/census.h"
#include "proc_calls.h"
#include "rk_sysctl.h"
#include "rk_inet.h"
#include "rk_io.h"
#include "rtsock_fill.h"

using namespace rtsmsg;
using namespace rtsfill;

extern "C" int setsockopt(int s, int level, int name, const void* val, int size);

namespace {

enum : int { ENOMEM = 12, ENOBUFS = 55 };
constexpr unsigned CONNS = 48;  // incoming connections held at once

void print_count(const char* what, unsigned v) {
    char num[12];
    utoa(v, num);
    ut_print("rtsock_full: ");
    ut_print(what);
    ut_print(num);
    ut_print("\n");
}

// Incoming connections to a listener on the loopback, each accepted and carrying a byte, all
// held open at once; the count that made it.
unsigned incoming(unsigned want) {
    constexpr int SOCK_STREAM = 1;
    constexpr uint16_t PORT = 9700;
    sockaddr_in a = {16, AF_INET_, be16(PORT), __builtin_bswap32(0x7f000001), {}};
    int l = socket(AF_INET_, SOCK_STREAM, 0);
    if (l < 0 || bind(l, &a, 16) != 0 || listen(l, 4) != 0) return 0;
    static int fds[2 * 64];
    unsigned n = 0;
    for (; n < want && n < 64; n++) {
        int c = socket(AF_INET_, SOCK_STREAM, 0);
        if (c < 0 || connect(c, &a, 16) != 0) break;
        fds[2 * n] = c;
        int s = fds[2 * n + 1] = accept(l, nullptr, nullptr);
        char b = 0;
        if (s < 0 || write(c, "x", 1) != 1 || read(s, &b, 1) != 1 || b != 'x') {
            n++;
            break;
        }
    }
    // Reset at close: nothing stays in TIME-WAIT holding buffers past the census.
    constexpr int SOL_SOCKET = 0xffff, SO_LINGER = 0x80;
    const int linger[2] = {1, 0};
    for (unsigned i = 0; i < 2 * n; i++)
        if (fds[i] >= 0) (void)setsockopt(fds[i], SOL_SOCKET, SO_LINGER, linger, sizeof linger), close(fds[i]);
    close(l);
    return n;
}

// Keys of other first bytes than the fill's, from 12.0.0.0: their tree nodes go wherever a
// neighbour's page has room, which the fill's own region no longer has.
constexpr uint32_t OTHER = 0x0c000000;
constexpr unsigned OTHER_MAX = 1024;  // far more than the routes a page of records holds

// The allocator's bytes of route records and tree nodes: whole pages, taken and given back.
int route_pages_bytes() {
    census::Census now = census::take();
    return census::count_of(now.types, "rtable") + census::count_of(now.types, "rnode");
}

// With the table full, adds of other keys until one is refused: the count that went in.
unsigned refused_again(int d, int c, unsigned table) {
    int before = route_pages_bytes(), err = 0;
    unsigned more = fill(d, c, table, OTHER_MAX, &err, OTHER - BASE);
    print_count("routes of other keys added after the refusal: ", more);
    ut_check(err == ENOMEM || err == ENOBUFS, "full: another add is refused again with ENOMEM or ENOBUFS");
    ut_check(route_pages_bytes() <= before, "full: the adds that still went in took no page for routes or nodes");
    return more;
}

// With the table full: requests, reads, new sockets and new processes still work.
void still_serving(int d, int c, unsigned table) {
    ut_check(route_req(d, OP_GET, table, BASE, 32) == 0 && take(d, buf, sizeof buf) >= 72 && buf[3] == T_ROUTE,
             "full: the first route is asked for and answered");
    unsigned more = refused_again(d, c, table);
    ut_check(remove_routes(d, c, table, more, OTHER - BASE) == 0, "full: those routes deleted again");
    ut_check(drain(c), "full: the replication client reads on");
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(s >= 0 && close(s) == 0, "full: a routing socket opens and closes");
    int pid = uproc::spawn([] { return 7; });
    int status = uproc::reap(pid);
    ut_check(pid > 0 && status >= 0 && (status >> 8) == 7, "full: a child process runs and exits");
    ut_check(census::take().procs > 0, "full: the kernel's counts read back");
    unsigned got = incoming(CONNS);
    print_count("connections accepted with the table full: ", got);
    ut_check(got == CONNS, "full: incoming connections are still accepted and carry data");
}

}  // namespace

extern "C" int main(int, char**) {
    unsigned want = unsigned(env_number("rtsock_full.routes", 0));
    int d = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    int c = client(ALL_GROUPS);
    ut_check(d >= 0 && c >= 0, "the daemon's socket and a replication client");
    ut_check(table_req(d, OP_ADD, "ful", 0xffff) == 0 && table_req(d, OP_GET, "ful", 0xffff) == 0, "a table");
    int n = take(d, buf, sizeof buf);
    unsigned table = n >= 56 ? u16(buf, 24) : 0;
    (void)drain(c);
    // Made first: the loopback's per-destination record, kept for minutes after a connection,
    // and the descriptor table grown for the connections held at once.
    ut_check(incoming(CONNS) == CONNS, "incoming connections before the fill");
    census::Census before = census::take();

    int err;
    unsigned added = fill(d, c, table, want != 0 ? want : ~0u, &err);
    print_count("routes held: ", added);
    if (want != 0) {
        ut_check(added == want && err == 0, "every route fits");
    } else {
        ut_check(err == ENOMEM || err == ENOBUFS, "the add past the last that fits is refused: ENOMEM or ENOBUFS");
        ut_check(added > 1000, "more than a thousand routes fit first");
        still_serving(d, c, table);
    }
    ut_check(remove_routes(d, c, table, added) == 0, "every route deleted");
    // What the allocator keeps of a full table once it is gone (docs/subsystems.md).
    print_count("free pages before the fill: ", unsigned(before.free_pages));
    print_count("free pages after the deletes: ", unsigned(census::take().free_pages));
    ut_check(fill(d, c, table, 1000, &err) == 1000 && remove_routes(d, c, table, 1000) == 0,
             "a thousand routes added and deleted again");
    // The table keeps its lookup level, made once it grew large, until it goes.
    ut_check(table_req(d, OP_DELETE, "ful", 0xffff) == 0, "the table deleted");
    (void)drain(c);
    census::Growth g = census::grown_named(before.types, census::take().types, true, census::Leaves::NOTHING);
    ut_check(g.what[0] == '\0', "the allocator's bytes come back once the routes and their table go");
    if (g.what[0] != '\0') {
        ut_print("rtsock_full: grown: ");
        ut_print(g.what);
        ut_print("\n");
    }
    close(c);
    close(d);
    ut_done();
}
