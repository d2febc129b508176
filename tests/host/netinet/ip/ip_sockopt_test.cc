// Level-0 options: the option-record parser and inverter against tables of records, the
// 40-byte cap of stored options, the plain options' values, and multicast memberships with
// their per-socket bound.
#include "inet_fixture.h"
#include "netinet/ip/ip_parsecontrol.h"

namespace rk::inettest {
namespace {

std::vector<uint8_t> lsrr(std::initializer_list<uint32_t> addrs, uint8_t ptr = 4) {
    std::vector<uint8_t> o = {IPOPT_LSRR, static_cast<uint8_t>(3 + 4 * addrs.size()), ptr};
    for (uint32_t a : addrs) {
        const auto* b = reinterpret_cast<const uint8_t*>(&a);
        o.insert(o.end(), b, b + 4);
    }
    return o;
}

std::vector<uint8_t> record(std::vector<uint8_t> opts, uint16_t firsthop) {
    while (opts.size() % 4 != 0) opts.push_back(IPOPT_EOL);
    std::vector<uint8_t> r(4 + opts.size());
    ipoptrec h = {static_cast<uint16_t>(opts.size()), firsthop};
    memcpy(r.data(), &h, 4);
    memcpy(r.data() + 4, opts.data(), opts.size());
    return r;
}

int check(const std::vector<uint8_t>& r) { return ip_checkoptions(reinterpret_cast<const ipoptrec*>(r.data()), nullptr); }

TEST(IpOptRec, CheckTable) {
    const uint32_t A = a4(1, 1, 1, 1), B = a4(2, 2, 2, 2), C = a4(3, 3, 3, 3);
    auto nop_lsrr = lsrr({A, B, C});
    nop_lsrr.insert(nop_lsrr.begin(), IPOPT_NOP);
    auto twice = lsrr({A});
    auto second = lsrr({B});
    twice.insert(twice.end(), second.begin(), second.end());
    struct Case {
        const char* what;
        std::vector<uint8_t> rec;
        int want;
    };
    const Case cases[] = {
        {"empty", record({}, 0), 0},
        {"empty with a first hop", record({}, 4), EINVAL},
        {"three addresses, first hop at the last slot", record(lsrr({A, B, C}), 11), 0},
        {"three addresses, first hop at the second slot", record(lsrr({A, B, C}), 7), EINVAL},
        {"three addresses, no first hop", record(lsrr({A, B, C}), 0), 0},
        {"after a no-op", record(nop_lsrr, 12), 0},
        {"no address with a first hop", record(lsrr({}), 4), EINVAL},
        {"pointer 3", record(lsrr({A}, 3), 0), EINVAL},
        {"pointer 8", record(lsrr({A}, 8), 0), EINVAL},
        {"two source routes", record(twice, 0), EINVAL},
        {"record route pointer 3", record({IPOPT_RR, 7, 3, 0, 0, 0, 0}, 0), EINVAL},
        {"record route", record({IPOPT_RR, 7, 4, 0, 0, 0, 0}, 0), 0},
        {"zero option length", record({IPOPT_TS, 0, 0, 0}, 0), EINVAL},
        {"option past the end", record({IPOPT_TS, 9, 5, 0}, 0), EINVAL},
        {"first hop beyond the options", record(lsrr({A}), 40), EINVAL},
        {"44 bytes", record(std::vector<uint8_t>(44, IPOPT_NOP), 0), EINVAL},
        {"40 bytes", record(std::vector<uint8_t>(40, IPOPT_NOP), 0), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.rec), c.want) << c.what;
    auto odd = record({IPOPT_NOP, IPOPT_NOP}, 0);
    reinterpret_cast<ipoptrec*>(odd.data())->ior_len = 2;
    EXPECT_EQ(check(odd), EINVAL);
}

TEST(IpOptRec, InvertReversesAllButTheLastSlot) {
    const uint32_t A = a4(1, 1, 1, 1), B = a4(2, 2, 2, 2), C = a4(3, 3, 3, 3), D = a4(4, 4, 4, 4);
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        uint16_t firsthop;
    };
    auto nop = [](std::vector<uint8_t> v) {
        v.insert(v.begin(), IPOPT_NOP);
        return v;
    };
    const Case cases[] = {
        {lsrr({A, B, C}, 16), lsrr({B, A, C}, 4), 11},
        {lsrr({A, B, C, D}, 20), lsrr({C, B, A, D}, 4), 15},
        {lsrr({A}, 8), lsrr({A}, 4), 3},
        {nop(lsrr({A, B, C}, 16)), nop(lsrr({B, A, C}, 4)), 12},
        {lsrr({}, 4), lsrr({}, 4), 0},
    };
    for (const Case& c : cases) {
        auto r = record(c.in, 99);
        ip_invertoptions(reinterpret_cast<ipoptrec*>(r.data()), nullptr);
        auto want = record(c.out, c.firsthop);
        EXPECT_EQ(r, want);
        if (c.firsthop != 0) EXPECT_EQ(check(r), 0) << "the inverted record is a valid one";
    }
}

TEST(IpOptRec, ControlOptionsAreCheckedStrictly) {
    const uint32_t A = a4(1, 1, 1, 1), B = a4(2, 2, 2, 2);
    struct Case {
        std::vector<uint8_t> rec;
        int want;
    };
    const Case cases[] = {
        {record(lsrr({A, B}), 7), 0},
        {record(lsrr({A, B}), 3), EINVAL},      // the first hop must be named
        {record(lsrr({A, a4(224, 0, 0, 1)}), 7), EADDRNOTAVAIL},
        {record(lsrr({A, B}, 8), 7), EINVAL},
        {record({IPOPT_TS, 9, 5, 0}, 0), EMSGSIZE},
        {record({IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP}, 4), EINVAL},
        {record({}, 0), EINVAL},
    };
    for (const Case& c : cases) EXPECT_EQ(ip_checkopts(reinterpret_cast<const ipoptrec*>(c.rec.data())), c.want);
}

class IpSockopt : public InetTest {
protected:
    static int getopt(socket* so, int name, void* v, size_t* size) {
        sockopt s = {SOPT_GET, IPPROTO_IP, name, v, *size, nullptr};
        int err = sogetopt(so, &s);
        *size = s.sopt_valsize;
        return err;
    }
    static int setbytes(socket* so, int name, const std::vector<uint8_t>& v) {
        sockopt s = {SOPT_SET, IPPROTO_IP, name, const_cast<uint8_t*>(v.data()), v.size(), nullptr};
        return sosetopt(so, &s);
    }
};

// Stored options are capped at what the header can carry: 40 bytes.
TEST_F(IpSockopt, OptionsCappedAtFortyBytes) {
    socket* so = sock(user_);
    struct Case {
        size_t len;
        int want;
    };
    const Case cases[] = {{240, EMSGSIZE}, {236, EMSGSIZE}, {44, EMSGSIZE}, {41, EMSGSIZE}, {6, EINVAL}, {40, 0}, {8, 0}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(setbytes(so, IP_OPTIONS, std::vector<uint8_t>(c.len, IPOPT_NOP)), c.want) << c.len;
    EXPECT_EQ(pcb(so)->inp_options, nullptr);  // the last, empty, set removed them
    ASSERT_EQ(setbytes(so, IP_OPTIONS, std::vector<uint8_t>(40, IPOPT_NOP)), 0);
    uint8_t out[64];
    size_t n = sizeof out;
    ASSERT_EQ(getopt(so, IP_OPTIONS, out, &n), 0);
    EXPECT_EQ(n, 40u);
    // A whole record: its length must fit in what was given and the cap holds too.
    auto rec = record(lsrr({a4(1, 1, 1, 1), a4(2, 2, 2, 2)}), 7);
    EXPECT_EQ(setbytes(so, IP_RETOPTS, rec), 0);
    n = sizeof out;
    ASSERT_EQ(getopt(so, IP_RETOPTS, out, &n), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), rec);
    rec.pop_back();
    EXPECT_EQ(setbytes(so, IP_RETOPTS, rec), EINVAL);
    EXPECT_EQ(setbytes(so, IP_RETOPTS, std::vector<uint8_t>(3)), EINVAL);
    EXPECT_EQ(setbytes(so, IP_RETOPTS, std::vector<uint8_t>(48)), EINVAL);
}

TEST_F(IpSockopt, PlainValues) {
    socket* so = sock(user_);
    struct Case {
        int name;
        int set;
        int err;
        int stored;  // -1: not checked
    };
    const Case cases[] = {
        {IP_TTL, 0, EINVAL, -1}, {IP_TTL, 9, 0, 9}, {IP_TOS, 0x10, 0, 0x10}, {IP_RECVDSTADDR, 5, 0, 1},
        {IP_DONTFRAG, 1, 0, 1},  {IP_MULTICAST_VIF, 1, EOPNOTSUPP, -1}, {99, 1, ENOPROTOOPT, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setopt(so, IPPROTO_IP, c.name, c.set), c.err) << c.name;
        if (c.stored < 0) continue;
        int v = -1;
        size_t n = sizeof v;
        ASSERT_EQ(getopt(so, c.name, &v, &n), 0);
        EXPECT_EQ(v, c.stored) << c.name;
    }
    EXPECT_EQ(setopt(so, IPPROTO_IP, IP_MULTICAST_TTL, 0), 0);
    EXPECT_EQ(pcb(so)->inp_ip.ip_mttl, 1);
    EXPECT_EQ(setopt(so, 99, IP_TTL, 5), EINVAL);  // not the IP level
    int v = 5;
    EXPECT_EQ(setopt(so, IPPROTO_IP, IP_TTL, v, 2), EINVAL);  // short value
}

TEST_F(IpSockopt, MembershipsShareMembersAndAreBounded) {
    socket* a = sock(user_);
    socket* b = sock(user_);
    u_int unit = rtt::units[0]->ifl_index;
    auto group = [](int i) { return htonl(0xe0000100u + static_cast<uint32_t>(i)); };
    auto join = [&](socket* so, uint32_t g, int name = IP_ADD_MEMBERSHIP_IFL) {
        uint32_t v[2] = {g, unit};
        return setopt(so, IPPROTO_IP, name, v);
    };
    int before = in_grentry_count();
    ASSERT_EQ(join(a, group(0)), 0);
    EXPECT_EQ(join(a, group(0)), EADDRINUSE);
    ASSERT_EQ(join(b, group(0)), 0);
    EXPECT_EQ(in_grentry_count(), before + 1);  // one member, two references
    EXPECT_EQ(join(a, group(1), IP_DROP_MEMBERSHIP_IFL), EADDRNOTAVAIL);
    EXPECT_EQ(join(a, htonl(0x0a000001)), EINVAL);  // not a group
    uint32_t nounit[2] = {group(2), 999};
    EXPECT_EQ(setopt(a, IPPROTO_IP, IP_ADD_MEMBERSHIP_IFL, nounit), EADDRNOTAVAIL);
    uint32_t shortv = group(2);
    EXPECT_EQ(setopt(a, IPPROTO_IP, IP_ADD_MEMBERSHIP_IFL, shortv), EINVAL);
    for (int i = 1; i < IP_MAX_MEMBERSHIPS; i++) ASSERT_EQ(join(a, group(i)), 0) << i;
    EXPECT_EQ(join(a, group(IP_MAX_MEMBERSHIPS)), ENOBUFS);
    // A slot freed by a leave is taken again.
    EXPECT_EQ(join(a, group(5), IP_DROP_MEMBERSHIP_IFL), 0);
    EXPECT_EQ(join(a, group(IP_MAX_MEMBERSHIPS)), 0);
    close(a);
    EXPECT_EQ(in_grentry_count(), before + 1);  // b's membership remains
}

// Other users may take every member but the last IN_GROUP_MEMBERS_RESERVED: a routing
// protocol run by the superuser still joins its group, and may share what users joined.
TEST_F(IpSockopt, UsersLeaveRoomForTheSuperusersGroups) {
    u_int unit = rtt::units[0]->ifl_index;
    auto join = [&](socket* so, uint32_t g) {
        uint32_t v[2] = {g, unit};
        return setopt(so, IPPROTO_IP, IP_ADD_MEMBERSHIP_IFL, v);
    };
    const uint32_t ospf = htonl(0xe0000005);
    // Sockets of uid 1000, each joining as many groups as a socket may, until refused.
    int taken = 0, err = 0;
    for (socket* so = sock(user_); err == 0; so = taken % IP_MAX_MEMBERSHIPS == 0 ? sock(user_) : so) {
        err = join(so, htonl(0xe8000000u + uint32_t(taken)));
        if (err == 0) taken++;
    }
    EXPECT_EQ(err, ENOBUFS);
    EXPECT_EQ(in_grentry_count(), IN_MAX_GROUP_MEMBERS - IN_GROUP_MEMBERS_RESERVED);
    socket* mine = sock(user_);
    EXPECT_EQ(join(mine, ospf), ENOBUFS) << "a user's new group beyond the reserve";
    socket* daemon = sock(root_);
    EXPECT_EQ(join(daemon, ospf), 0) << "the routing protocol's group";
    EXPECT_EQ(join(mine, ospf), 0) << "a group that exists is shared";
    for (int i = 1; in_grentry_count() < IN_MAX_GROUP_MEMBERS; i++) {
        if (i % IP_MAX_MEMBERSHIPS == 0) daemon = sock(root_);
        ASSERT_EQ(join(daemon, htonl(0xe9000000u + uint32_t(i))), 0) << i;
    }
    EXPECT_EQ(join(sock(root_), htonl(0xea000000u)), ENOBUFS) << "and the whole table is still bounded";
}

}  // namespace
}  // namespace rk::inettest
