// A small mbuf map run dry: growth stops for good, failures are counted and reported at most
// once a minute, and operations that fail free what they were given or report the shortage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_proto.h"
#include "host.h"
#include "mbuf_host.h"
#include "ipc/socket/domain.h"
#include "kern/errno.h"
#include "kern/time/time.h"

namespace rk {
namespace {

// 8 clusters and 32 mbufs: a map of 6 pages, 2 of them taken at start-up.
class MbufExhaust : public ::testing::Test {
protected:
    // The map fills once per program: the first fill is watched here, at suite start, so
    // that the tests may run in any order.
    static void SetUpTestSuite() {
        host::mbuf_setup(65536, {"kern.ipc.nmbclusters=8", "kern.ipc.nmbufs=32"});
        host::console_take();
        time_second = 1000;
        first_.map_full_before = mb_map_full;
        uint32_t mbufs0 = mbstat.m_mbufs, pages = 1;
        std::vector<mbuf*> held;
        while (mbuf* m = m_get(M_DONTWAIT, MT_DATA)) {
            held.push_back(m);
            if (mbstat.m_mbufs != mbufs0 + (pages - 1) * 16) {
                first_.one_page_at_a_time &= mbstat.m_mbufs == mbufs0 + pages * 16;
                pages++;
            }
        }
        first_.map_full = mb_map_full;
        first_.mbufs = mbstat.m_mbufs;
        first_.console = host::console_take();
        first_.drops = mbstat.m_drops;
        first_.drains = mbstat.m_drain;
        for (mbuf* m : held) m_free(m);
    }
    struct FirstFill {
        int map_full_before = -1, map_full = -1;
        bool one_page_at_a_time = true;
        uint32_t mbufs = 0, drops = 0, drains = 0;
        std::string console;
    };
    static FirstFill first_;
    void TearDown() override {
        release();
        EXPECT_EQ(host::mbufs_in_use(), 0);
        EXPECT_EQ(host::clusters_in_use(), 0);
    }

    // Takes every mbuf there is (growing the pool until the map is full).
    void hold_all() {
        while (mbuf* m = m_get(M_DONTWAIT, MT_DATA)) held_.push_back(m);
        host::console_take();
    }
    void give_back(size_t n) {
        for (; n > 0; n--) {
            m_free(held_.back());
            held_.pop_back();
        }
    }
    void release() { give_back(held_.size()); }

    std::vector<mbuf*> held_;
};

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

MbufExhaust::FirstFill MbufExhaust::first_;

TEST_F(MbufExhaust, GrowthStopsAtTheMapAndIsReportedOncePerMinute) {
    EXPECT_EQ(first_.map_full_before, 0);
    EXPECT_TRUE(first_.one_page_at_a_time);
    // The last m_get found the map full: one report from each layer, one drain, one drop.
    EXPECT_EQ(first_.map_full, 1);
    EXPECT_EQ(first_.mbufs, 5u * 16);  // every page the cluster page left
    EXPECT_EQ(first_.console,
              "Out of mbuf clusters - adjust NMBCLUSTERS or increase maxusers!\n"
              "Out of mbufs (error count: 1)\n");
    EXPECT_EQ(first_.drops, 1u);
    EXPECT_EQ(first_.drains, 1u);

    // Once the map is full no page is asked for again, and nothing is logged.
    hold_all();
    uint32_t drops = mbstat.m_drops;
    EXPECT_EQ(m_get(M_DONTWAIT, MT_DATA), nullptr);
    EXPECT_EQ(m_gethdr(M_DONTWAIT, MT_DATA), nullptr);
    EXPECT_EQ(host::console_take(), "");
    EXPECT_EQ(mbstat.m_drops, drops + 2);
    EXPECT_EQ(mbstat.m_mbufs, 80u);

    // Clusters: the two free ones, then failure without growth; the mbuf stays as it was.
    for (int i = 0; i < 2; i++) EXPECT_TRUE(m_clget(held_[i], M_DONTWAIT));
    mbuf* m = held_[2];
    caddr_t data = m->m_data;
    EXPECT_FALSE(m_clget(m, M_DONTWAIT));
    EXPECT_EQ(m->m_flags, 0);
    EXPECT_EQ(m->m_data, data);
    EXPECT_EQ(mbstat.m_drops, drops + 3);
    EXPECT_EQ(host::console_take(), "");

    // Page shortages leave the map open for another try: each failure is counted, and reported
    // only when 60 seconds have passed since the last report.
    struct Step {
        int advance;
        const char* line;
    };
    const Step steps[] = {
        {30, nullptr}, {31, "Out of mbufs (error count: 3)\n"}, {59, nullptr},
        {1, "Out of mbufs (error count: 5)\n"}, {0, nullptr},
    };
    for (const auto& s : steps) {
        time_second = time_second + s.advance;
        mb_map_full = 0;
        EXPECT_EQ(m_get(M_DONTWAIT, MT_DATA), nullptr);
        std::string out = host::console_take();
        if (s.line != nullptr)
            EXPECT_TRUE(contains(out, s.line)) << out;
        else
            EXPECT_FALSE(contains(out, "Out of mbufs (")) << out;
    }
    // The cluster pool keeps its own count and time.
    const Step cl_steps[] = {{0, "Out of mbuf clusters (error count: 1)\n"}, {10, nullptr},
                             {60, "Out of mbuf clusters (error count: 3)\n"}};
    for (const auto& s : cl_steps) {
        time_second = time_second + s.advance;
        mb_map_full = 0;
        uint32_t before = mbstat.m_drops;
        EXPECT_FALSE(m_clget(m, M_DONTWAIT));
        EXPECT_EQ(mbstat.m_drops, before + 1);
        std::string out = host::console_take();
        if (s.line != nullptr)
            EXPECT_TRUE(contains(out, s.line)) << out;
        else
            EXPECT_FALSE(contains(out, "Out of mbuf clusters (")) << out;
    }
    EXPECT_EQ(mb_map_full, 1);

    // Freed mbufs and clusters serve later requests; the pools keep every page.
    release();
    EXPECT_EQ(mbstat.m_mbufs, 80u);
    EXPECT_EQ(mbstat.m_mtypes[MT_FREE], 80u);
    EXPECT_EQ(mbstat.m_clfree, mbstat.m_clusters);
    mbuf* again = m_get(M_DONTWAIT, MT_DATA);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(m_clget(again, M_DONTWAIT));
    m_free(again);
    EXPECT_EQ(mbstat.m_mbufs, 80u);
}

TEST_F(MbufExhaust, CopybackReportsWhatItCouldNotWrite) {
    hold_all();
    give_back(2);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    m->m_len = m->m_pkthdr.len = 100;
    memset(m->m_data, 'a', 100);
    std::vector<char> src(400, 'b');
    // One more mbuf is there: the chain reaches 100 + 236 bytes, and the rest is reported.
    EXPECT_EQ(m_copyback(m, 50, 400, src.data()), ENOBUFS);
    ASSERT_NE(m->m_next, nullptr);
    EXPECT_EQ(m->m_next->m_len, MLEN);
    EXPECT_EQ(m->m_next->m_next, nullptr);
    EXPECT_EQ(m->m_pkthdr.len, 100 + MLEN);
    std::vector<char> out(100 + MLEN);
    m_copydata(m, 0, 100 + MLEN, out.data());
    EXPECT_EQ(std::string(out.begin(), out.begin() + 50), std::string(50, 'a'));
    EXPECT_EQ(std::string(out.begin() + 50, out.end()), std::string(50 + MLEN, 'b'));
    // Extending to a far offset fails the same way.
    EXPECT_EQ(m_copyback(m, 5000, 1, src.data()), ENOBUFS);
    EXPECT_EQ(m->m_pkthdr.len, 100 + MLEN);
    m_freem(m);
}

TEST_F(MbufExhaust, FailedOperationsFreeWhatTheyTook) {
    hold_all();
    // m_prepend frees the chain it was given.
    give_back(1);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m_prepend(m, 8, M_DONTWAIT), nullptr);
    EXPECT_EQ(host::mbufs_in_use(), static_cast<int>(held_.size()));

    // m_pullup that needs a new first mbuf frees the chain.
    m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_TRUE(m_clget(m, M_DONTWAIT));
    m->m_len = m->m_pkthdr.len = 100;
    EXPECT_EQ(m_pullup(m, 20), nullptr);
    EXPECT_EQ(host::mbufs_in_use(), static_cast<int>(held_.size()));
    EXPECT_EQ(host::clusters_in_use(), 0);

    // m_copym frees a partial copy; the source stays.
    give_back(3);
    mbuf* src = m_gethdr(M_DONTWAIT, MT_DATA);
    src->m_next = m_get(M_DONTWAIT, MT_DATA);
    src->m_next->m_next = m_get(M_DONTWAIT, MT_DATA);
    for (mbuf* x = src; x; x = x->m_next) x->m_len = 10;
    src->m_pkthdr.len = 30;
    EXPECT_EQ(m_copym(src, 0, M_COPYALL, M_DONTWAIT), nullptr);
    mbuf* copy = nullptr;
    EXPECT_EQ(m_copym_checked(src, 0, 30, M_DONTWAIT, &copy), ENOBUFS);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(host::mbufs_in_use(), static_cast<int>(held_.size()) + 3);

    // m_split leaves the chain as it was, header total included.
    mbuf* big = m_get(M_DONTWAIT, MT_DATA);
    ASSERT_NE(big, nullptr);
    big->m_len = MLEN;
    src->m_next->m_next->m_next = big;
    src->m_pkthdr.len = 30 + MLEN;
    EXPECT_EQ(m_split(src, 35, M_DONTWAIT), nullptr);  // no header mbuf to be had
    give_back(1);
    EXPECT_EQ(m_split(src, 35, M_DONTWAIT), nullptr);  // the header, but not the copy behind it
    EXPECT_EQ(src->m_pkthdr.len, 30 + MLEN);
    EXPECT_EQ(m_length(src), 30 + MLEN);
    m_freem(src);

    // m_devget frees its partial chain: the header mbuf is there, the cluster is not.
    for (mbuf* x : held_) m_clget(x, M_DONTWAIT);  // take every cluster
    std::vector<char> frame(600, 'x');
    EXPECT_EQ(m_devget(frame.data(), 600, 0, 1, nullptr), nullptr);
    EXPECT_EQ(host::mbufs_in_use(), static_cast<int>(held_.size()));
}

// Clusters short with mbufs to spare: the refusal asks for a drain of the protocols, which
// their slow timer runs (the allocator's caller may be a device interrupt inside protocol
// code); before, only a shortage of mbufs ever drained them.
TEST_F(MbufExhaust, ARefusedClusterDrainsTheProtocolsAtTheSlowTimer) {
    host::callouts_once();
    m_reclaim_wanted = false;
    for (;;) {
        mbuf* m = m_get(M_DONTWAIT, MT_DATA);
        ASSERT_NE(m, nullptr) << "mbufs ran out before clusters";
        held_.push_back(m);
        if (!m_clget(m, M_DONTWAIT)) break;
        ASSERT_FALSE(m_reclaim_wanted);
    }
    host::console_take();
    EXPECT_TRUE(m_reclaim_wanted);
    uint32_t drains = mbstat.m_drain;
    pfslowtimo(nullptr);
    EXPECT_EQ(mbstat.m_drain, drains + 1);
    EXPECT_FALSE(m_reclaim_wanted);
    pfslowtimo(nullptr);
    EXPECT_EQ(mbstat.m_drain, drains + 1) << "one refusal, one drain";
}

}  // namespace
}  // namespace rk
