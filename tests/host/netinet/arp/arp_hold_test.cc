// ARP cache bounds: held packets per entry and in total, live and waiting entry counts (the
// cache learns again once entries go), and the rate of the "arp info overwritten" line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "kern/af.h"
#include "netinet/arp/arp_hold.h"
#include "netinet/ip/in.h"

namespace rk {
namespace {

class ArpHold : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host::mbuf_setup(65536, {"kern.ipc.nmbclusters=64", "kern.ipc.nmbufs=1024"}); }
    void SetUp() override {
        base_ = host::mbufs_in_use();
        arp_held_dropped = arp_held_sent = 0;
        host::console_take();
    }
    void TearDown() override {
        EXPECT_EQ(arp_held_total, 0);
        EXPECT_EQ(host::mbufs_in_use(), base_) << "held packets leaked";
        arp_holdpkts = 5;
        arp_held_max = 512;
    }
    static mbuf* packet(int tag) {
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        m->m_pkthdr.len = m->m_len = tag;
        return m;
    }
    static std::vector<int> tags(const arp_holdq& q) {
        std::vector<int> v;
        for (mbuf* m = q.ah_head; m != nullptr; m = m->m_nextpkt) v.push_back(m->m_len);
        return v;
    }
    int base_ = 0;
};

TEST_F(ArpHold, SixthPacketDropsTheOldest) {
    arp_holdq q = {};
    for (int i = 1; i <= 6; i++) arp_hold(&q, packet(i));
    EXPECT_EQ(tags(q), (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_EQ(arp_held_dropped, 1u);
    std::vector<int> sent;
    arp_holdq_flush(&q, false, [](void* a, mbuf* m) {
        static_cast<std::vector<int>*>(a)->push_back(m->m_len);
        m_freem(m);
    }, &sent);
    EXPECT_EQ(sent, (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_EQ(arp_held_sent, 5u);
    EXPECT_EQ(q.ah_count, 0);
}

TEST_F(ArpHold, TotalBoundAcrossEntries) {
    arp_held_max = 8;
    std::vector<arp_holdq> qs(10, arp_holdq{});
    for (int round = 0; round < 5; round++)
        for (auto& q : qs) arp_hold(&q, packet(round + 1));
    EXPECT_LE(arp_held_total, 8);
    int sum = 0;
    for (auto& q : qs) sum += q.ah_count;
    EXPECT_EQ(sum, arp_held_total);
    EXPECT_EQ(arp_held_dropped, 50u - 8u);
    arp_holdpkts = 0;
    arp_hold(&qs[0], packet(9));  // holding switched off: freed at once
    for (auto& q : qs) arp_holdq_flush(&q, true, nullptr, nullptr);
}

TEST_F(ArpHold, CacheCountsLiveEntriesAndBoundsWaiting) {
    int saved_threshold = arp_cache_size_threshold, saved_wmax = arp_waiting_max;
    arp_cache_size_threshold = 3;
    arp_waiting_max = 2;
    for (int i = 0; i < 4; i++) arp_cache_count(+1, false);
    EXPECT_TRUE(arp_cache_over());
    EXPECT_FALSE(arp_wait_admit());
    // Entries going lower the count: learning resumes.
    for (int i = 0; i < 2; i++) arp_cache_count(-1, false);
    EXPECT_FALSE(arp_cache_over());
    EXPECT_TRUE(arp_wait_admit());
    arp_cache_count(+1, true);
    EXPECT_TRUE(arp_wait_admit());
    arp_cache_count(+1, true);
    EXPECT_FALSE(arp_wait_admit()) << "waiting entries are bounded in total";
    arp_cache_count(-1, true);
    EXPECT_TRUE(arp_wait_admit());
    arp_cache_count(-1, true);
    for (int i = 0; i < 2; i++) arp_cache_count(-1, false);
    EXPECT_EQ(arp_cache_size, 0);
    EXPECT_EQ(arp_waiting, 0);
    arp_cache_size_threshold = saved_threshold;
    arp_waiting_max = saved_wmax;
}

TEST_F(ArpHold, OverwrittenLineIsRateLimited) {
    const uint8_t a[6] = {0, 1, 2, 3, 4, 5}, b[6] = {0, 1, 2, 3, 4, 6};
    const sockaddr_in who = {sizeof(sockaddr_in), AF_INET, 0, {htonl(0x0a000005)}, {}};
    int lines = 0;
    for (uint32_t now = 5000; now < 5000 + 3 * ARP_OVERWRITE_INTERVAL; now += 5) {
        arp_log_overwritten(now, &who, a, b);
        std::string out = host::console_take();
        if (out.find("arp info overwritten for 10.0.0.5") != std::string::npos) lines++;
    }
    EXPECT_EQ(lines, 3);
}

// The line names the neighbour when the entry has its address, and both MACs.
TEST_F(ArpHold, OverwrittenLineNamesTheNeighbourAndBothMacs) {
    const uint8_t was[6] = {0x02, 0xbb, 0, 0, 0, 2}, now_mac[6] = {0x02, 0xcc, 0, 0x1f, 0, 0xa3};
    const sockaddr_in who = {sizeof(sockaddr_in), AF_INET, 0, {htonl(0x0a000005)}, {}};
    struct {
        const sockaddr_in* who;
        const char* line;
    } const cases[] = {
        {&who, "KERN_ARP_ADDR_CHANGE: arp info overwritten for 10.0.0.5 from 02:bb:00:00:00:02 to 02:cc:00:1f:00:a3\n"},
        {nullptr, "KERN_ARP_ADDR_CHANGE: arp info overwritten from 02:bb:00:00:00:02 to 02:cc:00:1f:00:a3\n"},
    };
    uint32_t now = 900000;
    for (const auto& c : cases) {
        now += ARP_OVERWRITE_INTERVAL;
        arp_log_overwritten(now, c.who, was, now_mac);
        std::string out = host::console_take();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace rk
