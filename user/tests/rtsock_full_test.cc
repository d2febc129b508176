// A root daemon fills a route table while a replication client follows it. Without the kernel
// word rtsock_full.routes it adds host routes until the kernel refuses one: the refusal must be
// an error (ENOMEM or ENOBUFS), never a stop of the system, and with the table full the router
// must still serve requests, processes and the client; once the routes go, the allocator's
// bytes come back and routes can be added again. With rtsock_full.routes=N exactly N routes
// must fit (a machine sized for them) and go again.
#include "../sbin/census.h"
#include "proc_calls.h"
#include "rk_sysctl.h"
#include "rtsock_ifs.h"

using namespace rtsmsg;

namespace {

enum : int { ENOMEM = 12, ENOBUFS = 55 };
constexpr uint32_t BASE = 0x0b000000;
constexpr unsigned DRAIN_EVERY = 256;

uint8_t buf[4096];

void print_count(const char* what, unsigned v) {
    char num[12];
    utoa(v, num);
    ut_print("rtsock_full: ");
    ut_print(what);
    ut_print(num);
    ut_print("\n");
}

// What the client has queued: read and dropped. False when reading fails otherwise than empty.
bool drain(int c) {
    while (take(c, buf, sizeof buf) >= 0) {
    }
    return errno == RTS_EAGAIN;
}

// Adds routes from BASE until `limit` are in or one is refused; the count added, the refusal's
// errno in *err (0: none).
unsigned fill(int d, int c, unsigned table, unsigned limit, int* err) {
    *err = 0;
    unsigned n = 0;
    for (; n < limit; n++) {
        if (route_req(d, OP_ADD, table, BASE + n, 32) != 0) {
            *err = errno;
            break;
        }
        if (n % DRAIN_EVERY == DRAIN_EVERY - 1) (void)drain(c);
    }
    return n;
}

unsigned remove_routes(int d, int c, unsigned table, unsigned n) {
    unsigned failed = 0;
    for (unsigned i = 0; i < n; i++) {
        failed += route_req(d, OP_DELETE, table, BASE + i, 32) != 0;
        if (i % DRAIN_EVERY == DRAIN_EVERY - 1) (void)drain(c);
    }
    (void)drain(c);
    return failed;
}

// With the table full: requests, reads, new sockets and new processes still work.
void still_serving(int d, int c, unsigned table) {
    ut_check(route_req(d, OP_GET, table, BASE, 32) == 0 && take(d, buf, sizeof buf) >= 72 && buf[3] == T_ROUTE,
             "full: the first route is asked for and answered");
    int e = route_req(d, OP_ADD, table, 0x0c000000, 32) == 0 ? 0 : errno;
    ut_check(e == ENOMEM || e == ENOBUFS, "full: another add is refused again with ENOMEM or ENOBUFS");
    ut_check(drain(c), "full: the replication client reads on");
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(s >= 0 && close(s) == 0, "full: a routing socket opens and closes");
    int pid = uproc::spawn([] { return 7; });
    int status = uproc::reap(pid);
    ut_check(pid > 0 && status >= 0 && (status >> 8) == 7, "full: a child process runs and exits");
    ut_check(census::take().procs > 0, "full: the kernel's counts read back");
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
