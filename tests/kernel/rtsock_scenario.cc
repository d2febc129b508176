// The routing socket end to end in the booted kernel, through the socket layer's send and
// receive as the socket calls use them: a daemon's socket adds a route table, a next hop and
// routes and reads them back; a listener sees the reports numbered from its counter with the
// daemon's origin; an asynchronous socket receives the replication stream, parents first; a
// blocking read of an asynchronous socket waits for the next change. Then the daemon program
// does the same through the socket calls, and its bench installs routes through them.
#include "ipc/socket/socket.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "ktable.h"
#include "ktest.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "netrtsock/core/rtsock_usrreq.h"
#include "user_run.h"

namespace rk {
namespace {

constexpr int AF = 2;
constexpr uint8_t DAEMON_ID = 7;

// A creating process of its own for each socket, so reports cross process lines.
struct Owner {
    proc p{};
    proc_cred pc{};
    void make(pid_t pid) {
        pc.pc_ucred = crget();
        pc.pc_ucred->cr_uidinfo = uifind(0);
        p.p_cred = &pc;
        p.p_pid = pid;
    }
    void drop() { crfree(pc.pc_ucred); }
};

socket* open_as(Owner& o) {
    socket* so = nullptr;
    return socreate(AF_ROUTE, &so, SOCK_SEQPACKET, 0, &o.p) == 0 ? so : nullptr;
}

int write(socket* so, Owner& o, const void* msg, size_t len) {
    iovec iov = {const_cast<void*>(msg), len};
    uio u = {&iov, 1, 0, static_cast<int>(len), UIO_SYSSPACE, UIO_WRITE, nullptr};
    return sosend(so, nullptr, &u, nullptr, nullptr, 0, &o.p);
}

// One record without waiting: its length, or -1 when none is ready.
int read(socket* so, uint8_t* buf, size_t cap) {
    iovec iov = {buf, cap};
    uio u = {&iov, 1, 0, static_cast<int>(cap), UIO_SYSSPACE, UIO_READ, nullptr};
    int flags = MSG_DONTWAIT;
    if (so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &u, nullptr, nullptr, &flags) != 0) return -1;
    return static_cast<int>(cap) - u.uio_resid;
}

template <typename T>
int setopt(socket* so, int name, T v) {
    sockopt s = {SOPT_SET, RTS_SOL_ROUTE, name, &v, sizeof v, nullptr};
    return sosetopt(so, &s);
}

template <typename Msg>
void head(Msg* m, int type, int op, uint32_t seq, int len) {
    m->h.len = static_cast<uint16_t>(len);
    m->h.version = rts_version(type);
    m->h.type = static_cast<uint8_t>(type);
    m->h.seq = seq;
    m->h.fixedlen = sizeof *m;
    m->h.op = static_cast<uint8_t>(op);
}

struct TableReq {
    rts_rtbmsg b;
    char names[16];
};
TableReq table_req(int op, uint32_t seq) {
    TableReq q = {};
    head(&q.b, RTS_MSG_RTB, op, seq, sizeof q);
    q.b.tableid = RTB_ID_BYNAME;
    q.b.af = AF;
    q.b.attr = 1;
    q.b.fam_arg = 1;
    q.b.namelen = 4;
    memcpy(q.names, "e2e", 4);
    q.b.lrnamelen = 5;
    memcpy(q.names + 4, "null", 5);
    return q;
}

rts_rnhmsg indirect_req(int op, u_int tableid, u_int ifl, u_int index) {
    rts_rnhmsg n = {};
    head(&n, RTS_MSG_RNH, op, 0, sizeof n);
    n.index = static_cast<uint16_t>(index);
    n.ifl = static_cast<uint16_t>(ifl);
    n.af = AF;
    n.type = RNH_INDIRECT;
    n.target_type = RNH_REJECT;
    n.tableid = static_cast<uint16_t>(tableid);
    return n;
}

struct RouteReq {
    rts_rtmsg r;
    uint8_t key[4];
};
RouteReq route_req(int op, u_int tableid, uint32_t key, u_int nhindex, uint32_t seq = 0, u_int bits = 24) {
    RouteReq q = {};
    head(&q.r, RTS_MSG_RT, op, seq, sizeof q);
    q.r.tableid = static_cast<uint16_t>(tableid);
    q.r.af = AF;
    q.r.rtype = RTTYPE_USER;
    q.r.nhtype = RNH_INDIRECT;
    q.r.nhindex = static_cast<uint16_t>(nhindex);
    q.r.keybits = static_cast<uint16_t>(bits);
    for (int i = 0; i < 4; i++) q.key[i] = static_cast<uint8_t>(key >> (24 - 8 * i));
    return q;
}

u_int u16at(const uint8_t* msg, int off) { return msg[off] | static_cast<u_int>(msg[off + 1]) << 8; }

// The key of a /24 route message; 0 for any other message.
uint32_t key_of(const uint8_t* msg) {
    if (msg[3] != RTS_MSG_RT || u16at(msg, 42) != 24) return 0;
    return uint32_t(msg[68]) << 24 | uint32_t(msg[69]) << 16 | uint32_t(msg[70]) << 8;
}

// A next hop's reject target comes from the table the request names.
int nhrequest(rtb* t, iff*, int type, uint32_t, const uint8_t*, u_int, u_int, uint32_t, const void*, const uint8_t*,
              rnh** out) {
    *out = nullptr;
    int error = t != nullptr && type != RNH_UNICAST ? rt_table_getnh(t, type, out) : EOPNOTSUPP;
    return error == 0 && *out == nullptr ? ENOENT : error;
}
const iff_procs procs = {nullptr, nhrequest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Family 2 with its table 0, and a unit whose family record serves next-hop requests.
ifl* world() {
    rtb* t0 = nullptr;
    if (ktest::default_table(&t0) != 0) return nullptr;
    static ifd dev;
    static ifl unit;
    static iff fam;
    strlcpy(dev.ifd_name, "rt0", sizeof dev.ifd_name);
    if (ifd_attach(&dev) != 0 || ifl_attach(&dev, &unit) != 0) return nullptr;
    fam.iff_af = AF;
    fam.iff_procs_ = &procs;
    return iff_attach(&unit, &fam) == 0 ? &unit : nullptr;
}

// The indirect next hop a daemon socket adds to a table: its index, 0 on failure.
u_int add_indirect(socket* so, Owner& o, u_int tableid, u_int ifl, uint8_t* buf, size_t cap) {
    rts_rnhmsg nq = indirect_req(RTM_OP_ADD_GET, tableid, ifl, 0);
    if (write(so, o, &nq, sizeof nq) != 0) return 0;
    int n = read(so, buf, cap);
    return n >= 56 && buf[3] == RTS_MSG_RNH && buf[29] == RNH_INDIRECT ? u16at(buf, 24) : 0;
}

// A table of the daemon's by name; its id, or 0xffff.
u_int add_table(socket* so, Owner& o, const char* name, uint8_t* buf, size_t cap) {
    TableReq tq = table_req(RTM_OP_ADD, 1);
    strlcpy(tq.names, name, 4);
    if (write(so, o, &tq, sizeof tq) != 0) return RTB_ID_BYNAME;
    tq = table_req(RTM_OP_GET, 2);
    strlcpy(tq.names, name, 4);
    if (write(so, o, &tq, sizeof tq) != 0 || read(so, buf, cap) < 56 || buf[3] != RTS_MSG_RTB) return RTB_ID_BYNAME;
    return u16at(buf, 24);
}

struct Sockets {
    Owner od, ol, oa;
    socket *daemon, *listener, *async;
};

}  // namespace

KSCENARIO(rtsock_end_to_end, STARTUP_CONFIG_HOOKS) {
    ifl* unit = world();
    if (!KCHECK(unit != nullptr, "family 2, its table 0 and a unit")) return;
    static Sockets s;
    s.od.make(500);
    s.ol.make(501);
    s.oa.make(502);
    s.daemon = open_as(s.od);
    s.listener = open_as(s.ol);
    s.async = open_as(s.oa);
    if (!KCHECK(s.daemon && s.listener && s.async, "three routing sockets")) return;
    const uint32_t groups = 1u << 6 | 1u << 7 | 1u << 13;
    KCHECK_EQ(setopt(s.daemon, ROUTE_RTSID, DAEMON_ID), 0, "the daemon names itself");
    KCHECK_EQ(setopt(s.listener, ROUTE_FLAGS, groups), 0, "the listener joins next hops, routes, tables");
    KCHECK_EQ(setopt(s.listener, ROUTE_SEQ, uint32_t{100}), 0, "its next report is number 100");
    KCHECK_EQ(setopt(s.async, ROUTE_FLAGS, groups), 0, "the replication client's groups");
    KCHECK_EQ(setopt(s.async, ROUTE_ASYNC_MODE, uint32_t{RTS_ASYNC_IFSTATE}), 0, "asynchronous mode");

    static uint8_t buf[2048];
    TableReq tq = table_req(RTM_OP_ADD, 1);
    KCHECK_EQ(write(s.daemon, s.od, &tq, sizeof tq), 0, "table added");
    tq = table_req(RTM_OP_GET, 2);
    KCHECK_EQ(write(s.daemon, s.od, &tq, sizeof tq), 0, "table asked for by name");
    int n = read(s.daemon, buf, sizeof buf);
    KCHECK(n >= 56 && buf[3] == RTS_MSG_RTB && buf[14] == RTM_OP_GET, "the table's message comes back");
    u_int tableid = u16at(buf, 24);
    uint32_t seq;
    memcpy(&seq, buf + 4, 4);
    KCHECK_EQ(seq, 2, "with the request's number");

    rts_rnhmsg nq = indirect_req(RTM_OP_ADD_GET, tableid, unit->ifl_index, 0);
    KCHECK_EQ(write(s.daemon, s.od, &nq, sizeof nq), 0, "indirect next hop added");
    n = read(s.daemon, buf, sizeof buf);
    KCHECK(n >= 56 && buf[3] == RTS_MSG_RNH && buf[29] == RNH_INDIRECT, "and answered");
    u_int nhindex = u16at(buf, 24);

    constexpr int ROUTES = 20;
    int added = 0;
    for (int i = 0; i < ROUTES; i++) {
        RouteReq rq = route_req(RTM_OP_ADD, tableid, 0x0a000000 | i << 8, nhindex);
        added += write(s.daemon, s.od, &rq, sizeof rq) == 0;
    }
    KCHECK_EQ(added, ROUTES, "routes added through the next hop");
    RouteReq gq = route_req(RTM_OP_GET, tableid, 0x0a000500, 0, 77);
    KCHECK_EQ(write(s.daemon, s.od, &gq, sizeof gq), 0, "a route asked for");
    n = read(s.daemon, buf, sizeof buf);
    memcpy(&seq, buf + 4, 4);
    KCHECK(n >= 72 && buf[3] == RTS_MSG_RT && key_of(buf) == 0x0a000500 && seq == 77 &&
               u16at(buf, 36) == nhindex,
           "the route comes back with its next hop");
    KCHECK_EQ(read(s.daemon, buf, sizeof buf), -1, "adds are not answered");
    RouteReq uq = route_req(RTM_OP_DELETE, tableid, 0x0a000000, nhindex);
    Owner plain;
    plain.make(503);
    plain.pc.pc_ucred->cr_uid = 100;
    KCHECK_EQ(write(s.daemon, plain, &uq, sizeof uq), EPERM, "a process without root cannot change through the daemon's descriptor");
    plain.drop();

    // The listener: every change in order, numbered from 100, the daemon as origin (the
    // table's own next hops and default route, and the reject target's new user, included).
    int reports = 0, routes = 0, tables = 0, nexthops = 0, bad = 0;
    uint32_t want = 100;
    while ((n = read(s.listener, buf, sizeof buf)) > 0) {
        uint32_t origin;
        memcpy(&seq, buf + 4, 4);
        memcpy(&origin, buf + 8, 4);
        bad += seq != want++ || origin != DAEMON_ID || (buf[14] != RTM_OP_ADD && buf[14] != RTM_OP_CHANGE);
        reports++;
        routes += (key_of(buf) & 0xff0000ff) == 0x0a000000;
        tables += buf[3] == RTS_MSG_RTB && u16at(buf, 24) == tableid;
        nexthops += buf[3] == RTS_MSG_RNH && u16at(buf, 24) == nhindex;
    }
    KCHECK_EQ(bad, 0, "reports numbered from 100 with the daemon's origin");
    KCHECK(tables == 1 && nexthops == 1 && routes == ROUTES, "the table, the next hop and every route reported");

    // The replication stream: each object once, a route never before its table and next hop.
    int seen_table = -1, seen_nh = -1, early = 0, count = 0, reps = 0;
    while ((n = read(s.async, buf, sizeof buf)) > 0) {
        uint32_t origin;
        memcpy(&origin, buf + 8, 4);
        if (buf[3] == RTS_MSG_RTB && u16at(buf, 24) == tableid) seen_table = count;
        if (buf[3] == RTS_MSG_RNH && u16at(buf, 24) == nhindex) seen_nh = count;
        if ((key_of(buf) & 0xff0000ff) == 0x0a000000) {
            reps++;
            early += seen_table < 0 || seen_nh < 0 || origin != DAEMON_ID;
        }
        count++;
    }
    KCHECK(seen_table >= 0 && seen_nh >= 0 && reps == ROUTES && early == 0,
           "the replication stream carries table, next hop, then each route once");

    socket* all[] = {s.daemon, s.listener, s.async};
    for (socket* so : all) KCHECK_EQ(soclose(so), 0, "closed");
    s.od.drop();
    s.ol.drop();
    s.oa.drop();
}

}  // namespace rk

namespace rk {

namespace {

struct Writer {
    Owner o;
    socket* so;
    u_int tableid, nhindex;
    int error = -1;
};

// Another process's change, a few ticks after the reader went to sleep.
void late_writer(void* arg) {
    auto* w = static_cast<Writer*>(arg);
    tsleep(w, PWAIT, "rtswait", 3);
    RouteReq rq = route_req(RTM_OP_ADD, w->tableid, 0x0a020300, w->nhindex);
    w->error = write(w->so, w->o, &rq, sizeof rq);
    kthread_exit(0);
}

}  // namespace

// A blocking read of an empty asynchronous socket sleeps until the replication engine has
// something for it, and then returns that change.
KSCENARIO(rtsock_async_wait, STARTUP_DAEMONS) {
    cold = 0;
    ifl* unit = world();
    if (!KCHECK(unit != nullptr, "family 2, its table 0 and a unit")) return;
    static Writer w;
    static Owner reader;
    static uint8_t buf[256];
    w.o.make(700);
    reader.make(701);
    w.so = open_as(w.o);
    socket* async = open_as(reader);
    if (!KCHECK(w.so != nullptr && async != nullptr, "two sockets")) return;
    w.tableid = add_table(w.so, w.o, "wt", buf, sizeof buf);
    w.nhindex = add_indirect(w.so, w.o, w.tableid, unit->ifl_index, buf, sizeof buf);
    KCHECK_EQ(setopt(async, ROUTE_FLAGS, uint32_t{1u << 7}), 0, "routes");
    KCHECK_EQ(setopt(async, ROUTE_ASYNC_MODE, uint32_t{RTS_ASYNC_IFSTATE}), 0, "asynchronous mode");
    KCHECK_EQ(read(async, buf, sizeof buf), -1, "nothing yet");
    proc* p = nullptr;
    KCHECK_EQ(kthread_create(late_writer, &w, &p, "rtswriter"), 0, "a writer process");
    iovec iov = {buf, sizeof buf};
    uio u = {&iov, 1, 0, static_cast<int>(sizeof buf), UIO_SYSSPACE, UIO_READ, nullptr};
    int flags = 0;
    KCHECK_EQ(async->so_proto->pr_usrreqs->pru_soreceive(async, nullptr, &u, nullptr, nullptr, &flags), 0,
              "the blocking read returns");
    KCHECK_EQ(w.error, 0, "after the writer's add");
    KCHECK(buf[3] == RTS_MSG_RT && buf[14] == RTM_OP_ADD && key_of(buf) == 0x0a020300, "with that route");
}

}  // namespace rk


namespace rk {

namespace {

// The program ends as uid 1000: its process needs a real user record to change user.
void daemon_setup(proc* p) {
    ktest::fd_process_setup(p);
    p->p_cred->p_ruid = p->p_cred->p_svuid = 0;
    p->p_cred->p_uidinfo = uifind(0);
    (void)chgproccnt(p->p_cred->p_uidinfo, 1, 0);
}

void daemon_teardown(proc* p) {
    proc_cred* pc = p->p_cred;
    (void)chgproccnt(pc->p_uidinfo, -1, 0);
    uifree(pc->p_uidinfo);
    pc->p_uidinfo = nullptr;
    ktest::fd_process_teardown(p);
}

// Runs the program with the unit's index (and, for the bench, a route count) as arguments.
void run_daemon(const char* routes) {
    ifl* unit = world();
    if (!KCHECK(unit != nullptr, "family 2, its table 0 and a unit")) return;
    ktest::TestCalls calls;
    int sockets = numopensockets;
    char index[12];
    snprintf(index, sizeof index, "%u", unit->ifl_index);
    const char* argv[] = {"rtsock_test", index, routes};
    ktest::user_run_setup = daemon_setup;
    ktest::user_run_teardown = daemon_teardown;
    ktest::user_outcome o = ktest::user_run({"rtsock_test"},
                                            argv, routes != nullptr ? 3 : 2);
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the daemon program passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK_EQ(numopensockets, sockets, "its sockets are gone with it");
}

}  // namespace

KSCENARIO(user_rtsock, STARTUP_ROOT_FDTAB) { run_daemon(nullptr); }
KSCENARIO(user_rtsock_bench, STARTUP_ROOT_FDTAB) { run_daemon("100000"); }
KSCENARIO(user_rtsock_bench_1m, STARTUP_ROOT_FDTAB) { run_daemon("1000000"); }

}  // namespace rk


namespace rk {

// The interface figures with 100,000 routes present (user/tests/rtsock_if_bench.cc) over the
// three fxp devices of the scenario's line; run here rather than under init, whose leak check
// would count the pages the route zones keep after the routes are gone.
KSCENARIO(rtsock_if_bench, STARTUP_ROOT_FDTAB) {
    ktest::TestCalls calls;
    ktest::user_run_setup = ktest::fd_process_setup;
    ktest::user_run_teardown = ktest::fd_process_teardown;
    const char* argv[] = {"rtsock_if_bench"};
    ktest::user_outcome o =
        ktest::user_run({"rtsock_if_bench"}, argv, 1);
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the bench program ran to its end");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
}

}  // namespace rk
