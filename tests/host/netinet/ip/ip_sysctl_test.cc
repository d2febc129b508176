// The IPv4 and ICMP settings as a management program meets them through sysctl: every leaf by
// name with its size, the byte-sized defaults refusing what a byte cannot hold, the token
// bucket's settings falling back from zero with the proc line and steering the limiter at
// once, the redirect accessors of loadable code, and the queue rations under hostile rates.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "host.h"
#include "tc_fixed.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/linker/linker_set.h"
#include "kern/sysctl/sysctl.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_input_impl.h"
#include "netinet/ip/ip_var.h"

namespace rk {
SET_DECLARE(sysctl_set);
namespace {

class IpSysctl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] { sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set)); });
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override {
        icmptokenrate = 1000;
        icmpbucketsize = 5;
        in_default_parameters.ip_ttl = 64;
        in_default_parameters.ip_mttl = 1;
        in_default_parameters.ip_tos = 0;
        ipsendredirects = 1;
        icmp_bucket_state = {};
    }
    // The request's error; the old value's length in *len.
    static int request(const char* name, void* old, size_t* len, const void* set, size_t setlen) {
        int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
        size_t olen = sizeof oid;
        int err = kernel_sysctl(nullptr, meta, 2, oid, &olen, name, strlen(name), &olen);
        if (err != 0) return err;
        return kernel_sysctl(nullptr, oid, static_cast<u_int>(olen / sizeof(int)), old, len, set, setlen, len);
    }
    static int write_int(const char* name, int v, size_t size = sizeof(int)) {
        int old = 0;
        size_t len = sizeof old;
        return request(name, &old, &len, &v, size);
    }
    static int read_int(const char* name) {
        int v = -12345;
        size_t len = sizeof v;
        EXPECT_EQ(request(name, &v, &len, nullptr, 0), 0) << name;
        return v;
    }
};

TEST_F(IpSysctl, EveryLeafByNameWithItsSize) {
    struct Leaf {
        const char* name;
        size_t size;
    };
    const Leaf leaves[] = {
        {"net.inet.ip.forwarding", 4},         {"net.inet.ip.redirect", 4},
        {"net.inet.ip.sourceroute", 4},        {"net.inet.ip.accept_sourceroute", 4},
        {"net.inet.ip.maxfragpackets", 4},     {"net.inet.ip.stats", sizeof(ipstat)},
        {"net.inet.ip.option_rate", 4},        {"net.inet.ip.mismatch_rate", 4},
        {"net.inet.ip.ip_max_intr_pkts", 4},   {"net.inet.ip.ttl", 4},
        {"net.inet.ip.mcast_ttl", 4},          {"net.inet.ip.tos", 4},
        {"net.inet.ip.fragment_option_length", 4},
        {"net.inet.ip.system_default_address", 16},
        {"net.inet.icmp.tokenrate", 4},        {"net.inet.icmp.bucketsize", 4},
        {"net.inet.icmp.stats", 200},          {"net.inet.icmp.maskrepl", 4},
        {"net.inet.icmp.bmcastecho", 4},
    };
    for (const Leaf& l : leaves) {
        uint8_t buf[256];
        size_t len = sizeof buf;
        EXPECT_EQ(request(l.name, buf, &len, nullptr, 0), 0) << l.name;
        EXPECT_EQ(len, l.size) << l.name;
    }
    // The variables behind them, one write each.
    int* vars[] = {&ipforwarding, &ip_dosourceroute, &ip_acceptsourceroute, &maxfragpackets, &option_rate,
                   &mismatch_rate, &ip_max_intr_pkts, &fragoptlen, &icmpmaskrepl, &icmpbmcastecho};
    const char* names[] = {"forwarding", "sourceroute", "accept_sourceroute", "maxfragpackets", "option_rate",
                           "mismatch_rate", "ip_max_intr_pkts", "fragment_option_length", "maskrepl", "bmcastecho"};
    for (size_t i = 0; i < sizeof vars / sizeof vars[0]; i++) {
        std::string n = std::string(i < 8 ? "net.inet.ip." : "net.inet.icmp.") + names[i];
        int was = *vars[i];
        EXPECT_EQ(write_int(n.c_str(), 4321), 0) << n;
        EXPECT_EQ(*vars[i], 4321) << n;
        EXPECT_EQ(write_int(n.c_str(), 7, 2), EINVAL) << n << ": two bytes";
        EXPECT_EQ(*vars[i], 4321) << n;
        *vars[i] = was;
    }
    in_system_default_address.sin_addr.s_addr = htonl(0xc0000202);
    sockaddr_in a{};
    size_t len = sizeof a;
    ASSERT_EQ(request("net.inet.ip.system_default_address", &a, &len, nullptr, 0), 0);
    EXPECT_EQ(a.sin_len, 16);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(0xc0000202));
    in_system_default_address.sin_addr.s_addr = 0;
}

TEST_F(IpSysctl, ByteDefaultsRefuseWhatAByteCannotHold) {
    struct Case {
        const char* name;
        uint8_t* var;
        int v;
        int error;
    };
    uint8_t* ttl = &in_default_parameters.ip_ttl;
    uint8_t* mttl = &in_default_parameters.ip_mttl;
    uint8_t* tos = &in_default_parameters.ip_tos;
    const Case cases[] = {
        {"net.inet.ip.ttl", ttl, 0, EINVAL},       {"net.inet.ip.ttl", ttl, 256, EINVAL},
        {"net.inet.ip.ttl", ttl, -1, EINVAL},      {"net.inet.ip.ttl", ttl, 1, 0},
        {"net.inet.ip.ttl", ttl, 255, 0},          {"net.inet.ip.mcast_ttl", mttl, 0, 0},
        {"net.inet.ip.mcast_ttl", mttl, 256, EINVAL}, {"net.inet.ip.tos", tos, INT_MIN, EINVAL},
        {"net.inet.ip.tos", tos, 0xb8, 0},
    };
    for (const Case& c : cases) {
        int before = *c.var;
        EXPECT_EQ(write_int(c.name, c.v), c.error) << c.name << " " << c.v;
        EXPECT_EQ(*c.var, c.error == 0 ? c.v : before) << c.name << " " << c.v;
        EXPECT_EQ(read_int(c.name), *c.var) << c.name;
    }
    // A socket made afterwards starts from the new defaults.
    EXPECT_EQ(in_default_parameters.ip_ttl, 255);
    EXPECT_EQ(in_default_parameters.ip_tos, 0xb8);
}

TEST_F(IpSysctl, BucketSettingsFallBackFromZeroAndSteerTheLimiter) {
    struct Case {
        const char* name;
        int* var;
        int v, stored;
        const char* line;
    };
    const Case cases[] = {
        {"net.inet.icmp.tokenrate", &icmptokenrate, 0, 1000, "icmp.tokenrate: proc 0 () tried to set to zero"},
        {"net.inet.icmp.tokenrate", &icmptokenrate, -7, 1000, "icmp.tokenrate: proc 0 () tried to set to zero"},
        {"net.inet.icmp.bucketsize", &icmpbucketsize, 0, 5, "icmp.bucketsize: proc 0 () tried to set to zero"},
        {"net.inet.icmp.bucketsize", &icmpbucketsize, INT_MIN, 5, "icmp.bucketsize: proc 0 () tried to set"},
        {"net.inet.icmp.tokenrate", &icmptokenrate, INT_MAX, INT_MAX, nullptr},
        {"net.inet.icmp.tokenrate", &icmptokenrate, 3, 3, nullptr},
        {"net.inet.icmp.bucketsize", &icmpbucketsize, 2, 2, nullptr},
    };
    for (const Case& c : cases) {
        *c.var = 77;
        EXPECT_EQ(write_int(c.name, c.v), 0) << c.name << " " << c.v;
        EXPECT_EQ(*c.var, c.stored) << c.name << " " << c.v;
        std::string log = host::console_take();
        if (c.line != nullptr) EXPECT_NE(log.find(c.line), std::string::npos) << log;
        else EXPECT_EQ(log, "");
    }
    // 3 a second, 2 seconds held: six at once, then three a whole second later.
    icmp_bucket_state = {};
    testing::tc_fixed_set_uptime({500, 0});
    int pass = 0;
    for (int i = 0; i < 10; i++) pass += icmp_overrate() ? 0 : 1;
    EXPECT_EQ(pass, 6);
    testing::tc_fixed_set_uptime({501, 0});
    pass = 0;
    for (int i = 0; i < 10; i++) pass += icmp_overrate() ? 0 : 1;
    EXPECT_EQ(pass, 3);
}

TEST_F(IpSysctl, RedirectSwitchForLoadableCode) {
    EXPECT_EQ(in_sysconf_redirect_control_get(), 1);
    in_sysconf_redirect_control_set(0);
    EXPECT_EQ(ipsendredirects, 0);
    EXPECT_EQ(read_int("net.inet.ip.redirect"), 0);
    EXPECT_EQ(write_int("net.inet.ip.redirect", 1), 0);
    EXPECT_EQ(in_sysconf_redirect_control_get(), 1);
    in_sysconf_redirect_control_set(1);  // unchanged: nothing to replicate
    EXPECT_EQ(ipsendredirects, 1);
}

TEST_F(IpSysctl, WritesOfTheStatisticsAreRefused) {
    ipstat.ips_total = 9;
    struct ipstat st {};
    size_t len = sizeof st;
    EXPECT_EQ(request("net.inet.ip.stats", &st, &len, &st, sizeof st), EPERM);
    EXPECT_EQ(ipstat.ips_total, 9u);
    icmpstat.icps_error = 4;
    struct icmpstat is {};
    len = sizeof is;
    EXPECT_EQ(request("net.inet.icmp.stats", &is, &len, &is, sizeof is), EPERM);
    EXPECT_EQ(icmpstat.icps_error, 4u);
    sockaddr_in a{};
    len = sizeof a;
    EXPECT_EQ(request("net.inet.ip.system_default_address", &a, &len, &a, sizeof a), EPERM);
    ipstat = {};
    icmpstat = {};
}

// A ration is never run below zero, whatever rate an operator stored.
TEST(IpQueueRation, HostileRatesNeitherOverflowNorAdmit) {
    for (int rate : {INT_MIN, -1, 0}) {
        ip_qrate r{};
        testing::tc_fixed_set_uptime({700, 0});
        int admitted = 0;
        for (int i = 0; i < 3; i++) admitted += ip_qrate_take(&r, rate) ? 1 : 0;
        testing::tc_fixed_set_uptime({702, 0});
        for (int i = 0; i < 3; i++) admitted += ip_qrate_take(&r, rate) ? 1 : 0;
        EXPECT_EQ(admitted, 0) << rate;
    }
    ip_qrate r{};
    testing::tc_fixed_set_uptime({800, 0});
    int admitted = 0;
    for (int i = 0; i < 5; i++) admitted += ip_qrate_take(&r, INT_MAX) ? 1 : 0;
    EXPECT_EQ(admitted, 5);
}

}  // namespace
}  // namespace rk
