// Internet pcbs: the confinement matrix of lookups by route table, bound unit and logical
// router; binds, reuse and ownership; the ephemeral ranges and their sysctl clamps; and the
// privilege of the options that move a socket to another table or unit.
#include "inet_fixture.h"

namespace rk::inettest {
namespace {

class InPcb : public InetTest {};

// Which arrival tables a bound UDP socket hears, for each way of confining it.
TEST_F(InPcb, ConfinementMatrix) {
    struct Case {
        const char* what;
        uint8_t lr;
        int rtbl;       // 0 none, 'A', 'B'
        int unit;       // bound unit index into the fixture's units, -1 none
        bool anytable;
        const char* hears;  // arrival tables among "0ABC"
    };
    const Case cases[] = {
        {"unconfined", LOGICAL_ROUTER_ID_UNSPEC, 0, -1, false, "0ABC"},
        {"table A", LOGICAL_ROUTER_ID_UNSPEC, 'A', -1, false, "A"},
        {"bound to a unit of B", LOGICAL_ROUTER_ID_UNSPEC, 0, 1, false, "B"},
        {"logical router 3", LR_OTHER, 0, -1, false, "BC"},
        {"router 3, table B", LR_OTHER, 'B', -1, false, "B"},
        {"router 3, table B, any table", LR_OTHER, 'B', -1, true, "BC"},
        {"any table without a router", LOGICAL_ROUTER_ID_UNSPEC, 0, -1, true, "0A"},
        {"router 0", 0, 0, -1, false, "0A"},
    };
    const std::pair<char, u_int> arrivals[] = {
        {'0', 0}, {'A', tables.a->rtb_id}, {'B', tables.b->rtb_id}, {'C', tables.c->rtb_id}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        socket* so = sock(root_, SOCK_DGRAM, 0, c.lr);
        if (c.rtbl != 0)
            ASSERT_EQ(setopt(so, IPPROTO_IP, IP_RTBL_INDEX, int((c.rtbl == 'A' ? tables.a : tables.b)->rtb_id)), 0);
        if (c.unit >= 0) ASSERT_EQ(setopt(so, IPPROTO_IP, IP_BOUND_IFL, int(rtt::units[c.unit]->ifl_index)), 0);
        if (c.anytable) ASSERT_EQ(setopt(so, IPPROTO_IP, IP_ANY_RTBL, 1), 0);
        ASSERT_EQ(bind(so, INADDR_ANY, 7000, root_), 0);
        for (auto [name, id] : arrivals) {
            inpcb* got = in_pcblookup_hash(&udbinfo, in_addr{a4(10, 0, 0, 9)}, htons(9), in_addr{a4(10, 0, 0, 1)},
                                           htons(7000), 1, id);
            bool want = strchr(c.hears, name) != nullptr;
            EXPECT_EQ(got == pcb(so), want) << "arrival table " << name;
        }
        close(so);
    }
}

TEST_F(InPcb, ExactConnectionBeatsWildcardAndLocalAddressBeatsAny) {
    socket* any = sock(root_);
    socket* local = sock(root_);
    socket* conn = sock(root_);
    ASSERT_EQ(setopt(local, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(setopt(conn, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(setopt(any, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(bind(any, INADDR_ANY, 7100, root_), 0);
    ASSERT_EQ(bind(local, a4(10, 0, 0, 1), 7100, root_), 0);
    ASSERT_EQ(bind(conn, a4(10, 0, 0, 1), 7100, root_), EADDRINUSE);  // same address, no REUSEPORT
    ASSERT_EQ(setopt(conn, SOL_SOCKET, SO_REUSEPORT, 1), 0);
    ASSERT_EQ(setopt(local, SOL_SOCKET, SO_REUSEPORT, 1), 0);
    ASSERT_EQ(bind(conn, a4(10, 0, 0, 1), 7100, root_), 0);
    sockaddr_in peer = sin4(a4(10, 0, 0, 9), 53);
    ASSERT_EQ(soconnect(conn, reinterpret_cast<sockaddr*>(&peer), &root_.p), 0);
    auto look = [](uint32_t src, uint16_t sport, uint32_t dst) {
        return in_pcblookup_hash(&udbinfo, in_addr{src}, htons(sport), in_addr{dst}, htons(7100), 1, 0);
    };
    EXPECT_EQ(look(a4(10, 0, 0, 9), 53, a4(10, 0, 0, 1)), pcb(conn));
    EXPECT_EQ(look(a4(10, 0, 0, 9), 54, a4(10, 0, 0, 1)), pcb(local));
    EXPECT_EQ(look(a4(10, 0, 0, 9), 53, a4(10, 0, 0, 2)), pcb(any));
    EXPECT_EQ(in_pcblookup_hash(&udbinfo, in_addr{a4(10, 0, 0, 9)}, htons(54), in_addr{a4(10, 0, 0, 1)}, htons(7100), 0, 0),
              nullptr);
}

TEST_F(InPcb, BindRules) {
    // Different logical routers share an address and port; one table does not.
    socket* r3 = sock(user_, SOCK_DGRAM, 0, LR_OTHER);
    socket* r0 = sock(user_, SOCK_DGRAM, 0, 0);
    socket* again = sock(user_, SOCK_DGRAM, 0, 0);
    EXPECT_EQ(bind(r3, INADDR_ANY, 6000, user_), 0);
    EXPECT_EQ(bind(r0, INADDR_ANY, 6000, user_), 0);
    EXPECT_EQ(bind(again, INADDR_ANY, 6000, user_), EADDRINUSE);
    EXPECT_EQ(bind(r3, INADDR_ANY, 6001, user_), EINVAL);  // already bound

    // Another user cannot share a port even with the reuse options; the same user can.
    socket* mine = sock(user_);
    socket* mine2 = sock(user_);
    socket* theirs = sock(other_);
    for (socket* so : {mine, mine2, theirs}) ASSERT_EQ(setopt(so, SOL_SOCKET, SO_REUSEPORT, 1), 0);
    EXPECT_EQ(bind(mine, INADDR_ANY, 6100, user_), 0);
    EXPECT_EQ(bind(mine2, INADDR_ANY, 6100, user_), 0);
    EXPECT_EQ(bind(theirs, INADDR_ANY, 6100, other_), EADDRINUSE);

    struct AddrCase {
        uint32_t addr;
        uint16_t port;
        User* who;
        int want;
    };
    const AddrCase addrs[] = {
        {a4(10, 9, 9, 9), 6200, &root_, EADDRNOTAVAIL},   // not the router's
        {a4(10, 0, 0, 1), 6201, &root_, 0},               // a local address
        {a4(10, 0, 0, 255), 6202, &root_, 0},             // a broadcast address of the table
        {a4(224, 0, 0, 5), 6203, &root_, 0},              // multicast needs no address
        {INADDR_ANY, 80, &user_, EACCES},                 // privileged port
        {INADDR_ANY, 1023, &user_, EACCES},
        {INADDR_ANY, 1024, &user_, 0},
        {INADDR_ANY, 80, &root_, 0},
    };
    for (const AddrCase& c : addrs) {
        socket* so = sock(*c.who);
        EXPECT_EQ(bind(so, c.addr, c.port, *c.who), c.want) << std::hex << ntohl(c.addr) << std::dec << ":" << c.port;
    }
    socket* fam = sock(root_);
    sockaddr_in bad = sin4(INADDR_ANY, 6300);
    bad.sin_family = 99;
    EXPECT_EQ(sobind(fam, reinterpret_cast<sockaddr*>(&bad), &root_.p), EAFNOSUPPORT);
    bad.sin_family = AF_INET;
    bad.sin_len = 200;
    EXPECT_EQ(sobind(fam, reinterpret_cast<sockaddr*>(&bad), &root_.p), EINVAL);
}

TEST_F(InPcb, EphemeralRangesAndExhaustion) {
    socket* hi = sock(user_);
    ASSERT_EQ(setopt(hi, IPPROTO_IP, IP_PORTRANGE, IP_PORTRANGE_HIGH), 0);
    ASSERT_EQ(bind(hi, INADDR_ANY, 0, user_), 0);
    EXPECT_GE(ntohs(pcb(hi)->inp_lport), 49152);
    EXPECT_TRUE(pcb(hi)->inp_ip.ip_flags & INP_ANONPORT);
    socket* low = sock(user_);
    ASSERT_EQ(setopt(low, IPPROTO_IP, IP_PORTRANGE, IP_PORTRANGE_LOW), 0);
    EXPECT_EQ(bind(low, INADDR_ANY, 0, user_), EACCES);
    EXPECT_EQ(setopt(low, IPPROTO_IP, IP_PORTRANGE, 3), EINVAL);
    socket* rlow = sock(root_);
    ASSERT_EQ(setopt(rlow, IPPROTO_IP, IP_PORTRANGE, IP_PORTRANGE_LOW), 0);
    ASSERT_EQ(bind(rlow, INADDR_ANY, 0, root_), 0);
    EXPECT_GE(ntohs(pcb(rlow)->inp_lport), 600);
    EXPECT_LE(ntohs(pcb(rlow)->inp_lport), 1023);

    // A four-port default range: four binds, then none left.
    int first = ipport_firstauto, last = ipport_lastauto;
    ipport_firstauto = 20000;
    ipport_lastauto = 20003;
    std::vector<uint16_t> got;
    for (int i = 0; i < 4; i++) {
        socket* so = sock(user_);
        ASSERT_EQ(bind(so, INADDR_ANY, 0, user_), 0);
        got.push_back(ntohs(pcb(so)->inp_lport));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint16_t>{20000, 20001, 20002, 20003}));
    socket* none = sock(user_);
    EXPECT_EQ(bind(none, INADDR_ANY, 0, user_), EADDRNOTAVAIL);
    EXPECT_EQ(pcb(none)->inp_laddr.s_addr, INADDR_ANY);
    ipport_firstauto = first;
    ipport_lastauto = last;
}

TEST_F(InPcb, PortRangeSysctlsClamp) {
    struct Clamp {
        int* var;
        int set;
        int want;
    };
    const Clamp cases[] = {
        {&ipport_firstauto, 80, 1024},   {&ipport_lowfirstauto, 0, 1},     {&ipport_hilastauto, 70000, 65535},
        {&ipport_lowlastauto, 5000, 1023}, {&ipport_lastauto, -5, 1024},   {&ipport_hifirstauto, 50000, 50000},
    };
    for (const Clamp& c : cases) {
        int saved = *c.var;
        *c.var = c.set;
        sysctl_net_ipport_check();
        EXPECT_EQ(*c.var, c.want) << c.set;
        *c.var = saved;
    }
}

// Options 29, 66 and 67 move a socket onto other tables: only the superuser, or a socket
// staying inside its own logical router, may use them.
TEST_F(InPcb, TableAndUnitOptionsNeedPrivilegeOrOwnRouter) {
    struct Case {
        const char* what;
        User* who;
        uint8_t lr;
        int name;
        int value;  // -1: table A's id, -2: table B's id, -3: unit 1 (in B), -4: unit 0 (default)
        int want;
    };
    const Case cases[] = {
        {"user, table B", &user_, LOGICAL_ROUTER_ID_UNSPEC, IP_RTBL_INDEX, -2, EPERM},
        {"user in router 3, its table B", &user_, LR_OTHER, IP_RTBL_INDEX, -2, 0},
        {"user in router 3, table A", &user_, LR_OTHER, IP_RTBL_INDEX, -1, EPERM},
        {"user, no table", &user_, LOGICAL_ROUTER_ID_UNSPEC, IP_RTBL_INDEX, 0, 0},
        {"root, table B", &root_, LOGICAL_ROUTER_ID_UNSPEC, IP_RTBL_INDEX, -2, 0},
        {"negative table", &root_, LOGICAL_ROUTER_ID_UNSPEC, IP_RTBL_INDEX, -100, EINVAL},
        {"user, unit in B", &user_, LOGICAL_ROUTER_ID_UNSPEC, IP_BOUND_IFL, -3, EPERM},
        {"user in router 3, unit in B", &user_, LR_OTHER, IP_BOUND_IFL, -3, 0},
        {"user in router 3, unit in default", &user_, LR_OTHER, IP_BOUND_IFL, -4, EPERM},
        {"root, unit in B", &root_, LOGICAL_ROUTER_ID_UNSPEC, IP_BOUND_IFL, -3, 0},
        {"user without router, any table", &user_, LOGICAL_ROUTER_ID_UNSPEC, IP_ANY_RTBL, 1, EPERM},
        {"user in router 3, any table", &user_, LR_OTHER, IP_ANY_RTBL, 1, 0},
        {"user clears any table", &user_, LOGICAL_ROUTER_ID_UNSPEC, IP_ANY_RTBL, 0, 0},
    };
    for (const Case& c : cases) {
        int v = c.value == -1 ? int(tables.a->rtb_id) : c.value == -2 ? int(tables.b->rtb_id)
              : c.value == -3 ? int(rtt::units[1]->ifl_index) : c.value == -4 ? int(rtt::units[0]->ifl_index)
              : c.value;
        socket* so = sock(*c.who, SOCK_DGRAM, 0, c.lr);
        EXPECT_EQ(setopt(so, IPPROTO_IP, c.name, v), c.want) << c.what;
        close(so);
    }
}

TEST_F(InPcb, ConnectAndDisconnect) {
    socket* so = sock(user_);
    sockaddr_in zero_port = sin4(a4(10, 0, 0, 9), 0);
    EXPECT_EQ(soconnect(so, reinterpret_cast<sockaddr*>(&zero_port), &user_.p), EADDRNOTAVAIL);
    ASSERT_EQ(bind(so, a4(10, 0, 0, 1), 0, user_), 0);
    sockaddr_in peer = sin4(a4(10, 0, 0, 9), 53);
    ASSERT_EQ(soconnect(so, reinterpret_cast<sockaddr*>(&peer), &user_.p), 0);
    sockaddr* name = nullptr;
    ASSERT_EQ(so->so_proto->pr_usrreqs->pru_peeraddr(so, &name), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(name)->sin_port, htons(53));
    free(name, M_SONAME);
    EXPECT_EQ(sodisconnect(so), 0);
    EXPECT_EQ(pcb(so)->inp_faddr.s_addr, INADDR_ANY);
    EXPECT_EQ(pcb(so)->inp_laddr.s_addr, INADDR_ANY);  // a disconnect gives the address up
    EXPECT_NE(pcb(so)->inp_lport, 0);
    EXPECT_EQ(sodisconnect(so), ENOTCONN);
}

TEST_F(InPcb, NotifyReachesTheDestinationsPcbsButNotForRedirects) {
    socket* a = sock(root_);
    socket* b = sock(root_);
    ASSERT_EQ(bind(a, a4(10, 0, 0, 1), 7200, root_), 0);
    ASSERT_EQ(bind(b, a4(10, 0, 0, 1), 7201, root_), 0);
    sockaddr_in pa = sin4(a4(10, 0, 0, 9), 53), pb = sin4(a4(10, 0, 0, 8), 53);
    ASSERT_EQ(soconnect(a, reinterpret_cast<sockaddr*>(&pa), &root_.p), 0);
    ASSERT_EQ(soconnect(b, reinterpret_cast<sockaddr*>(&pb), &root_.p), 0);
    static std::vector<std::pair<inpcb*, int>> seen;
    seen.clear();
    auto rec = [](inpcb* inp, int err) { seen.push_back({inp, err}); };
    in_pcbnotify(&udb, reinterpret_cast<sockaddr*>(&pa), 0, in_addr{INADDR_ANY}, 0, 15, rec);  // redirect
    EXPECT_TRUE(seen.empty());
    in_pcbnotify(&udb, reinterpret_cast<sockaddr*>(&pa), 0, in_addr{INADDR_ANY}, 0, 11, rec);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, pcb(a));
    EXPECT_EQ(seen[0].second, ECONNREFUSED);
    seen.clear();
    in_pcbnotify(&udb, reinterpret_cast<sockaddr*>(&pa), htons(54), in_addr{INADDR_ANY}, 0, 11, rec);  // other port
    EXPECT_TRUE(seen.empty());
    in_pcbnotify(&udb, reinterpret_cast<sockaddr*>(&pa), 0, in_addr{INADDR_ANY}, 0, 21, rec);
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace rk::inettest
