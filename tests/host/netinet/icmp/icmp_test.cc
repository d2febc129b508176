// ICMP: the token bucket on uptime (burst, refill, no overflow on first use, no lock-out when
// the clock goes back, zero settings reset), the next-MTU plateaus, the control commands of
// received errors, the redirect guard and the firewall's reject codes.
#include <gtest/gtest.h>

#include "ip_world.h"
#include "tc_fixed.h"
#include "netinet/ip/ip_fw.h"
#include "netinet/icmp/ip_icmp.h"

namespace rk {
namespace iptest {
namespace {

class IcmpBucket : public ::testing::Test {
protected:
    void SetUp() override {
        icmp_bucket_state = {};
        icmpstat = {};
        icmptokenrate = 1000;
        icmpbucketsize = 5;
    }
    void TearDown() override {
        icmptokenrate = 1000;
        icmpbucketsize = 5;
    }
    static int pass(int n) {
        int ok = 0;
        for (int i = 0; i < n; i++) ok += icmp_overrate() ? 0 : 1;
        return ok;
    }
};

TEST_F(IcmpBucket, BurstThenRefillPerWholeSecond) {
    testing::tc_fixed_set_uptime({10, 0});
    EXPECT_EQ(pass(5001), 5000);
    testing::tc_fixed_set_uptime({10, 900000});
    EXPECT_EQ(pass(10), 0) << "no refill within the second";
    testing::tc_fixed_set_uptime({11, 0});
    EXPECT_EQ(pass(2000), 1000);
}

TEST_F(IcmpBucket, FirstUseLongAfterBootDoesNotOverflow) {
    // Years of uptime times the rate overflow 32 bits; the bucket is simply full.
    testing::tc_fixed_set_uptime({0x7fff0000, 0});
    icmptokenrate = 0x7fffffff;
    EXPECT_EQ(pass(3), 3);
    icmptokenrate = 1000;
    icmp_bucket_state = {};
    EXPECT_EQ(pass(6000), 5000);
}

// A router that answers within its first second of uptime (a port unreachable to a local
// program right after boot) must find the bucket full, not empty until the first refill.
TEST_F(IcmpBucket, FirstUseInTheFirstSecondFindsTheBucketFull) {
    testing::tc_fixed_set_uptime({0, 640000});
    EXPECT_EQ(pass(5001), 5000);
    testing::tc_fixed_set_uptime({1, 640000});
    EXPECT_EQ(pass(2000), 1000);
}

TEST_F(IcmpBucket, ClockGoingBackDoesNotLockOut) {
    testing::tc_fixed_set_uptime({1000, 0});
    EXPECT_EQ(pass(6000), 5000);
    testing::tc_fixed_set_uptime({500, 0});
    EXPECT_EQ(pass(1), 0);
    testing::tc_fixed_set_uptime({501, 0});
    EXPECT_EQ(pass(2000), 1000) << "refills one second after the step back";
}

TEST_F(IcmpBucket, ZeroSettingsAreReset) {
    testing::tc_fixed_set_uptime({100, 0});
    icmptokenrate = 0;
    icmpbucketsize = 0;
    (void)icmp_overrate();
    EXPECT_EQ(icmptokenrate, 1000);
    EXPECT_EQ(icmpbucketsize, 5);
}

TEST(IcmpTables, NextMtu) {
    EXPECT_EQ(ip_next_mtu(1500, 1), 1492);
    EXPECT_EQ(ip_next_mtu(1500, -1), 2002);
    EXPECT_EQ(ip_next_mtu(1492, 1), 1006);
    EXPECT_EQ(ip_next_mtu(65535, -1), 0);
    EXPECT_EQ(ip_next_mtu(68, 1), 0);
    EXPECT_EQ(ip_next_mtu(10, 1), 0);
}

TEST(IcmpTables, ControlCommands) {
    struct C {
        int type, code, cmd;
    } cases[] = {
        {3, 0, 8}, {3, 3, 11}, {3, 4, 5}, {3, 5, 13}, {3, 6, 8}, {3, 7, 9}, {3, 13, 11},
        {3, 16, -1}, {4, 0, 4}, {4, 1, -1}, {11, 0, 18}, {11, 1, 19}, {11, 2, -1}, {12, 1, 20}, {0, 0, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(icmp_ctlcmd(c.type, c.code), c.cmd) << c.type << "/" << c.code;
}

TEST(IcmpTables, RejectCodesAreValidIcmpCodes) {
    EXPECT_EQ(in_dfw_reject_code(255), ICMP_UNREACH_FILTER_PROHIB);
    EXPECT_EQ(in_dfw_reject_code(16), ICMP_UNREACH_FILTER_PROHIB);
    EXPECT_EQ(in_dfw_reject_code(3), 3);
    EXPECT_EQ(in_dfw_reject_code(0), 0);
}

}  // namespace
}  // namespace iptest
}  // namespace rk
