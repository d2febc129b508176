// The interface ioctls of sockets: name lookup, the flags answer, refusals in their order,
// the superuser's set requests, and what reaches the protocol's control request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "fake_proto.h"
#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "kern/fd/sys_generic.h"

namespace rk::rtt {
namespace {

struct Call {
    u_long cmd;
    void* ifp;
};
std::vector<Call> calls;

// Answers every request with an internet socket address of 10.1.2.3.
int rec_control(socket*, u_long cmd, caddr_t data, void* ifp, proc*) {
    calls.push_back({cmd, ifp});
    const uint8_t sin[16] = {16, 2, 0, 0, 10, 1, 2, 3};
    memcpy(data + 16, sin, sizeof sin);
    return 0;
}

class IfIoctl : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        calls.clear();
        usr_.pru_control = rec_control;
        pr_.pr_usrreqs = &usr_;
        so_.so_proto = &pr_;
    }
    // The request in a buffer of exactly its size, so a read past it is caught.
    int call(u_long cmd, const char* name, size_t namelen, proc* p, std::vector<uint8_t>* out = nullptr,
             socket* so = nullptr) {
        size_t size = iocparm_len(cmd);
        auto buf = std::make_unique<uint8_t[]>(size);
        memset(buf.get(), 0x5a, size);
        memcpy(buf.get(), name, std::min(namelen, size));
        int err = ifioctl(so != nullptr ? so : &so_, cmd, reinterpret_cast<caddr_t>(buf.get()), p);
        if (out != nullptr) out->assign(buf.get(), buf.get() + size);
        return err;
    }
    int call(u_long cmd, const char* name, proc* p, std::vector<uint8_t>* out = nullptr) {
        return call(cmd, name, strlen(name) + 1, p, out);
    }
    pr_usrreqs usr_{};
    protosw pr_{};
    socket so_{};
    host::User root_{0}, user_{1000};
};

TEST_F(IfIoctl, RefusalsInOrderAndWhatReachesTheProtocol) {
    constexpr u_long OTHER_SET = 0x80206919;  // a set request nothing here knows
    constexpr u_long OTHER_GET = 0xc0206926;
    constexpr u_long SHORT_GET = 0xc0046911;  // the flags get with a 4-byte parameter
    proc* r = &root_.p;
    proc* u = &user_.p;
    struct Case {
        const char* what;
        const char* name;
        size_t namelen;  // 0: the name with its NUL
        u_long cmd;
        proc* p;
        int err;
        ifl* unit;       // the unit handed to the protocol; null: not called
    } const cases[] = {
        {"unknown device", "nosuch0", 0, SIOCGIFADDR, u, ENXIO, nullptr},
        {"unknown device, superuser", "nosuch0", 0, SIOCSIFFLAGS, r, ENXIO, nullptr},
        {"empty name", "", 0, SIOCGIFADDR, u, ENXIO, nullptr},
        {"unit without a name", ".1", 0, SIOCGIFADDR, u, ENXIO, nullptr},
        {"unit not a number", "fe0.x", 0, SIOCGIFADDR, u, ENXIO, nullptr},
        {"unit above 0xfffe", "fe0.65535", 0, SIOCGIFADDR, u, ENXIO, nullptr},
        {"prefix of a device", "fe", 0, SIOCGIFADDR, u, ENXIO, nullptr},
        {"16 bytes without a NUL", "fe0xxxxxxxxxxxxxyy", 16, SIOCGIFADDR, u, ENXIO, nullptr},
        {"a unit filling all 16 bytes", "fe0.000000000002", 16, SIOCGIFADDR, u, 0, units[2]},
        {"absent unit", "fe0.9", 0, SIOCGIFADDR, u, ENXIO, nullptr},
        {"no unit named: the first", "fe0", 0, SIOCGIFADDR, u, 0, units[0]},
        {"named unit", "fe0.3", 0, SIOCGIFNETMASK, u, 0, units[3]},
        {"another get", "fe0.1", 0, OTHER_GET, u, 0, units[1]},
        {"parameter too short for a name", "fe0", 0, SHORT_GET, u, EINVAL, nullptr},
        {"flags set, user", "fe0", 0, SIOCSIFFLAGS, u, EPERM, nullptr},
        {"flags set, superuser", "fe0", 0, SIOCSIFFLAGS, r, EOPNOTSUPP, nullptr},
        {"mtu set, user", "fe0", 0, SIOCSIFMTU, u, EPERM, nullptr},
        {"metric set, user", "fe0", 0, SIOCSIFMETRIC, u, EPERM, nullptr},
        {"phys set, user", "fe0", 0, SIOCSIFPHYS, u, EPERM, nullptr},
        {"add multicast, user", "fe0", 0, SIOCADDMULTI, u, EPERM, nullptr},
        {"delete multicast, superuser", "fe0", 0, SIOCDELMULTI, r, EOPNOTSUPP, nullptr},
        {"mtu get", "fe0", 0, SIOCGIFMTU, u, EOPNOTSUPP, nullptr},
        {"metric get", "fe0", 0, SIOCGIFMETRIC, u, EOPNOTSUPP, nullptr},
        {"phys get", "fe0", 0, SIOCGIFPHYS, u, EOPNOTSUPP, nullptr},
        {"address set, user", "fe0", 0, SIOCSIFADDR, u, EPERM, nullptr},
        {"address set, superuser", "fe0", 0, SIOCSIFADDR, r, EOPNOTSUPP, nullptr},
        {"netmask set, superuser", "fe0.1", 0, SIOCSIFNETMASK, r, EOPNOTSUPP, nullptr},
        {"destination set, superuser", "fe0.1", 0, SIOCSIFDSTADDR, r, EOPNOTSUPP, nullptr},
        {"broadcast set, superuser", "fe0.1", 0, SIOCSIFBRDADDR, r, EOPNOTSUPP, nullptr},
        {"other set, user", "fe0.1", 0, OTHER_SET, u, EPERM, nullptr},
        {"other set, superuser", "fe0.1", 0, OTHER_SET, r, 0, units[1]},
        {"other set on an absent unit", "fe0.7", 0, OTHER_SET, r, ENXIO, nullptr},
    };
    const uint16_t flags0 = dev.ifd_flags, state0 = dev.ifd_state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        std::vector<uint8_t> out;
        size_t namelen = c.namelen != 0 ? c.namelen : strlen(c.name) + 1;
        EXPECT_EQ(call(c.cmd, c.name, namelen, c.p, &out), c.err);
        if (c.unit == nullptr) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].cmd, c.cmd);
            EXPECT_EQ(calls[0].ifp, c.unit);
        }
        if (c.err != 0) {
            // A refusal leaves the request as it came and the device as it was.
            std::vector<uint8_t> want(iocparm_len(c.cmd), 0x5a);
            memcpy(want.data(), c.name, std::min(namelen, want.size()));
            EXPECT_EQ(out, want);
        }
        EXPECT_EQ(dev.ifd_flags, flags0);
        EXPECT_EQ(dev.ifd_state, state0);
    }
}

TEST_F(IfIoctl, OldAddressGetsGoAsNewOnesAndMoveTheFamily) {
    struct Case {
        u_long old_cmd, new_cmd;
    } const cases[] = {
        {OSIOCGIFADDR, SIOCGIFADDR},
        {OSIOCGIFDSTADDR, SIOCGIFDSTADDR},
        {OSIOCGIFBRDADDR, SIOCGIFBRDADDR},
        {OSIOCGIFNETMASK, SIOCGIFNETMASK},
    };
    for (const Case& c : cases) {
        calls.clear();
        std::vector<uint8_t> out;
        ASSERT_EQ(call(c.old_cmd, "fe0.2", &user_.p, &out), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].cmd, c.new_cmd);
        EXPECT_EQ(calls[0].ifp, units[2]);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 24),
                  (std::vector<uint8_t>{2, 0, 0, 0, 10, 1, 2, 3}));
    }
    // The new form keeps the length byte.
    std::vector<uint8_t> out;
    ASSERT_EQ(call(SIOCGIFADDR, "fe0.2", &user_.p, &out), 0);
    EXPECT_EQ(out[16], 16);
    EXPECT_EQ(out[17], 2);
}

TEST_F(IfIoctl, ASocketWithoutAControlRequest) {
    pr_usrreqs none{};
    protosw pr{};
    pr.pr_usrreqs = &none;
    socket bare{};
    bare.so_proto = &pr;
    socket noproto{};
    for (socket* so : {&bare, &noproto}) {
        std::vector<uint8_t> out;
        EXPECT_EQ(call(SIOCGIFADDR, "fe0", 4, &user_.p, &out, so), EOPNOTSUPP);
        EXPECT_EQ(call(SIOCGIFADDR, "nosuch", 7, &user_.p, &out, so), ENXIO);
        // The flags need no protocol.
        EXPECT_EQ(call(SIOCGIFFLAGS, "fe0", 4, &user_.p, &out, so), 0);
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(IfIoctl, FlagsFromTheDeviceAndTheUnit) {
    constexpr uint16_t BASE = IFF_UP | IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX;
    struct Case {
        const char* what;
        uint16_t dflags, dstate, lflags;
        const char* name;
        uint16_t want;
    } const cases[] = {
        {"plain", 0, 0, 0, "fe0", BASE},
        {"running", IFDF_RUNNING, 0, 0, "fe0", BASE | IFF_RUNNING},
        {"link down", 0, IFDS_LINKDOWN, 0, "fe0", BASE & ~IFF_UP},
        {"admin down", 0, IFDS_ADMINDOWN, 0, "fe0", BASE & ~IFF_UP},
        {"named unit down", 0, 0, IFLF_DOWN2, "fe0.1", BASE & ~IFF_UP},
        {"first unit down", 0, 0, IFLF_DOWN1, "fe0", BASE},  // unit 1 down, unit 0 up
        {"no multicast", 0, IFDS_NOMCAST, 0, "fe0", BASE & ~IFF_MULTICAST},
        {"internal: loopback", IFDF_INTERNAL, IFDS_P2P, 0, "fe0",
         (BASE & ~IFF_BROADCAST) | IFF_LOOPBACK},
        {"point-to-point", 0, IFDS_P2P, 0, "fe0", (BASE & ~IFF_BROADCAST) | IFF_POINTOPOINT},
        {"not simplex", IFDF_NOTSIMPLEX, 0, 0, "fe0", BASE & ~IFF_SIMPLEX},
        {"promiscuous, all multicast", 0, IFDS_PROMISC | IFDS_ALLMULTI, 0, "fe0",
         BASE | IFF_PROMISC | IFF_ALLMULTI},
    };
    const uint16_t flags0 = dev.ifd_flags, state0 = dev.ifd_state, unit0 = units[1]->ifl_flags;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev.ifd_flags = c.dflags;
        dev.ifd_state = c.dstate;
        units[1]->ifl_flags = c.lflags;
        std::vector<uint8_t> out;
        ASSERT_EQ(call(SIOCGIFFLAGS, c.name, &user_.p, &out), 0);
        EXPECT_EQ(out[16] | out[17] << 8, c.want);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), c.name);
    }
    dev.ifd_flags = flags0;
    dev.ifd_state = state0;
    units[1]->ifl_flags = unit0;
    EXPECT_TRUE(calls.empty());
}

// Without a unit number the request goes to the device's first unit in unit order.
TEST_F(IfIoctl, FirstUnitInUnitOrder) {
    static ifd d;
    strlcpy(d.ifd_name, "ioc7", sizeof d.ifd_name);
    ASSERT_EQ(ifd_attach(&d), 0);
    static ifl l300, l5;
    l300.ifl_unit = 300;
    l5.ifl_unit = 5;
    ASSERT_EQ(ifl_attach(&d, &l300), 0);
    ASSERT_EQ(ifl_attach(&d, &l5), 0);
    EXPECT_EQ(call(SIOCGIFADDR, "ioc7", &user_.p), 0);
    EXPECT_EQ(call(SIOCGIFADDR, "ioc7.300", &user_.p), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ifp, &l5);
    EXPECT_EQ(calls[1].ifp, &l300);
    ifl_detach(&l300);
    ifl_detach(&l5);
    // A device without units: the flags still answer, the rest finds no unit.
    EXPECT_EQ(call(SIOCGIFFLAGS, "ioc7", &user_.p), 0);
    EXPECT_EQ(call(SIOCGIFADDR, "ioc7", &user_.p), ENXIO);
    ifd_detach(&d);
}

}  // namespace
}  // namespace rk::rtt
