// The network daemon: which handler requests go to it, the burst in handler order, the
// rate-limit sleep and its warning, and the sysctl handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/support/log.h"
#include "kern/proc/proc.h"
#include "kern/support/msgbuf.h"
#include "net/if/netdaemon.h"

namespace rk {
namespace {

int runs[32];
std::string order;
uint64_t charge;  // statistics ticks each handler run costs the daemon
proc daemon_proc;

template <int N>
void handler() {
    runs[N]++;
    order += std::to_string(N) + " ";
    daemon_proc.p_sticks += charge;
}

class NetDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        spl0();
        ASSERT_EQ(register_netisr(1, handler<1>), 0);
        ASSERT_EQ(register_netisr(5, handler<5>), 0);
        ASSERT_EQ(register_netisr(9, handler<9>), 0);
        memset(runs, 0, sizeof runs);
        order.clear();
        charge = 0;
        daemon_proc = proc{};
        netdaemon_proc = &daemon_proc;
        netdaemon_isr = netratelimit = 0;
        memset(netdaemon_stats, 0, sizeof netdaemon_stats);
        netdaemon_maxrun = 100;
        netdaemon_log_threshold = 0;
        static std::vector<char> area(16384 + sizeof(msgbuf));
        std::fill(area.begin(), area.end(), 0);  // no old buffer to take over
        msgbufinit(area.data(), area.size());
        msgbufmapped = 1;
        log_open = 1;  // logged lines go to the buffer, not the console
        ASSERT_EQ(sysctl_net_netdaemon_enabled(1), 0);
    }
    void TearDown() override {
        for (int n : {1, 5, 9}) EXPECT_EQ(unregister_netisr(n), 0);
        netratelimit = 0;
        log_open = 0;
        netdaemon_proc = nullptr;
    }
};

TEST_F(NetDaemon, RateLimitedHandlersGoToTheDaemon) {
    EXPECT_EQ(netdaemon_prio, NETDAEMON_PRIO_ENABLED);
    netratelimit = 1u << 1 | 1u << 5 | 1u << 9;
    netdaemon_schednetisr(9);
    netdaemon_schednetisr(1);  // below the priority: never deferred
    netdaemon_schednetisr(5);
    EXPECT_EQ(runs[1], 1);
    EXPECT_EQ(runs[5] + runs[9], 0);
    EXPECT_EQ(netdaemon_isr, 1u << 5 | 1u << 9);
    netdaemon_pass();
    EXPECT_EQ(order, "1 5 9 ");  // lowest first
    EXPECT_EQ(netdaemon_isr, 0u);
    EXPECT_EQ(netratelimit, 1u << 1);  // served bits are no longer deferred
    EXPECT_EQ(netdaemon_stats[5], 1u);
    EXPECT_EQ(netdaemon_stats[9], 1u);
    // Not rate-limited any more: straight to the software interrupt.
    netdaemon_schednetisr(5);
    EXPECT_EQ(runs[5], 2);
    // Disabled: every producer uses the software interrupt.
    ASSERT_EQ(sysctl_net_netdaemon_enabled(0), 0);
    EXPECT_EQ(netdaemon_prio, NETDAEMON_PRIO_DISABLED);
    netratelimit = 1u << 9;
    netdaemon_schednetisr(9);
    EXPECT_EQ(runs[9], 2);
    EXPECT_EQ(netdaemon_isr, 0u);
}

TEST_F(NetDaemon, LongBurstsSleepAndAreCounted) {
    netratelimit = 1u << 5 | 1u << 9;
    charge = 45;
    netdaemon_pass();  // sets the tick base
    netdaemon_schednetisr(5);
    netdaemon_schednetisr(9);
    netdaemon_pass();
    EXPECT_EQ(netdaemon_stats[NETDAEMON_NISR], 0u);  // 90 ticks: within the allowance
    netratelimit = 1u << 5 | 1u << 9;
    netdaemon_schednetisr(5);
    netdaemon_schednetisr(9);
    charge = 101;
    netdaemon_pass();
    EXPECT_EQ(netdaemon_stats[NETDAEMON_NISR], 1u);
    EXPECT_EQ(netdaemon_isr, 1u << 9);  // the burst stopped after the first handler
    netdaemon_pass();
    EXPECT_EQ(runs[9], 2);
}

int warnings() {
    std::string text(msgbuf_text(msgbufp), msgbufp->msg_bufx);
    int n = 0;
    for (size_t at = 0; (at = text.find("netdaemon: excessive interrupt rate", at)) != std::string::npos; at++) n++;
    return n;
}

// The warning goes out once the count passes 0, then only after 500 more.
TEST_F(NetDaemon, RateLimitWarningsAreSpaced) {
    charge = 101;
    for (int i = 0; i < 502; i++) {
        netratelimit |= 1u << 5;
        netdaemon_schednetisr(5);
        netdaemon_pass();  // rate-limited
        netdaemon_pass();  // idle: the warning, when due
        EXPECT_EQ(warnings(), i < 501 ? 1 : 2) << i;
    }
    EXPECT_EQ(netdaemon_stats[NETDAEMON_NISR], 502u);
}

TEST_F(NetDaemon, StatisticsText) {
    netdaemon_stats[2] = 7;
    netdaemon_stats[NETDAEMON_NISR] = 3;
    char buf[1024];
    u_int n = sysctl_netdaemon_stats(buf, sizeof buf);
    std::string text(buf, n);
    EXPECT_EQ(text.rfind("\nRate limited\t3 ticks\nNetisr hptimer handler\t0 calls\n", 0), 0u);
    EXPECT_NE(text.find("Netisr ip handler\t7 calls\n"), std::string::npos);
    EXPECT_NE(text.find("Netisr raw handler\t0 calls\n"), std::string::npos);
    char small[16];
    EXPECT_EQ(sysctl_netdaemon_stats(small, sizeof small), n);  // cut, but the length it needs
}

}  // namespace
}  // namespace rk
