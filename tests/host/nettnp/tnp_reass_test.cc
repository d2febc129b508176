// Reassembly per source neighbour: fragments in order join into the original frame; anything
// out of order, repeated, mixed or over the limits flushes the queue; a partial frame dies
// with its neighbour when the neighbour times out.
#include "tnp_host.h"

namespace rk {
namespace {

using namespace tnpt;

constexpr uint32_t kSrc = 0x10000011;
constexpr uint32_t kOther = 0x10000012;

class TnpReass : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pools(); }
    void SetUp() override {
        mbufs_ = host::mbufs_in_use();
        reset_table();
        tnpstat = {};
        ASSERT_NE(learn(kSrc, &ifl_, 100), nullptr);
        ASSERT_NE(learn(kOther, &ifl_, 100), nullptr);
    }
    void TearDown() override {
        for (auto& set : pieces_)
            for (mbuf* m : set) m_freem(m);
        reset_table();
        EXPECT_EQ(host::mbufs_in_use(), mbufs_) << "mbufs leaked";
    }

    // Fragments of a frame from src with this sequence and type, kept for copying.
    int make(uint16_t seq, uint32_t src = kSrc, uint8_t type = TNP_TYPE_RDP, int paylen = 3000, int mtu = 1486) {
        payloads_.push_back(pattern(paylen, seq));
        mbuf* m = tnp_fragment(frame(header(2, type, uint16_t(paylen), seq, 1, src), payloads_.back()), mtu);
        std::vector<mbuf*> set;
        while (m != nullptr) {
            mbuf* next = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            set.push_back(m);
            m = next;
        }
        pieces_.push_back(set);
        return int(pieces_.size()) - 1;
    }
    // Feeds a private copy of fragment i of frame f, as a driver hands one over; a completed
    // frame is checked and freed.
    bool feed(int f, int i) {
        mbuf* out = tnp_reassemble(chain(bytes(pieces_[f][i])));
        if (out == nullptr) return false;
        Bytes got = bytes(out);
        m_freem(out);
        int hl = tnp_hdrlen(TNP_VERSION_2);
        EXPECT_EQ(got[1], 0);
        EXPECT_EQ(got[2] << 8 | got[3], int(payloads_[f].size()));
        EXPECT_EQ(Bytes(got.begin() + hl, got.end()), payloads_[f]);
        return true;
    }

    ifl ifl_{};
    std::vector<std::vector<mbuf*>> pieces_;
    std::vector<Bytes> payloads_;
    int mbufs_ = 0;
};

TEST_F(TnpReass, Sequences) {
    struct Ev {
        int frame, piece;
    };
    struct Case {
        const char* name;
        std::vector<Ev> evs;
        int complete;
        uint64_t drops, flushes;
    } cases[] = {
        {"in order", {{0, 0}, {0, 1}, {0, 2}}, 1, 0, 0},
        {"twice in order", {{0, 0}, {0, 1}, {0, 2}, {0, 0}, {0, 1}, {0, 2}}, 2, 0, 0},
        {"middle lost", {{0, 0}, {0, 2}}, 0, 1, 1},
        {"reversed", {{0, 2}, {0, 1}, {0, 0}}, 0, 2, 0},
        {"second first", {{0, 1}, {0, 0}, {0, 2}}, 0, 2, 1},
        {"first repeated restarts", {{0, 0}, {0, 0}, {0, 1}, {0, 2}}, 1, 0, 1},
        {"middle repeated", {{0, 0}, {0, 1}, {0, 1}, {0, 2}}, 0, 2, 1},
        {"last repeated after completion", {{0, 0}, {0, 1}, {0, 2}, {0, 2}}, 1, 1, 0},
        {"overlapping sequences", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 2}}, 0, 2, 2},
        {"newer sequence replaces", {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}, 1, 0, 1},
        {"other type", {{0, 0}, {2, 1}}, 0, 1, 1},
        {"other source keeps its own queue", {{0, 0}, {3, 0}, {0, 1}, {3, 1}, {0, 2}, {3, 2}}, 2, 0, 0},
        {"unknown source", {{4, 0}, {4, 1}, {4, 2}}, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tnpstat = {};
        make(7);                                 // 0
        make(8);                                 // 1
        make(7, kSrc, TNP_TYPE_DATAGRAM);        // 2
        make(7, kOther);                         // 3
        make(7, 0x10000013);                     // 4: no entry
        int complete = 0;
        for (const Ev& e : c.evs) complete += feed(e.frame, e.piece);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(tnpstat.tnps_reass_drops, c.drops);
        EXPECT_EQ(tnpstat.tnps_reass_flushes, c.flushes);
        for (auto* nb : {tnp_neighbor_lookup(kSrc, nullptr), tnp_neighbor_lookup(kOther, nullptr)})
            if (nb->tn_reassq.ifq_len != 0) tnp_dropQ(&nb->tn_reassq);
        for (auto& set : pieces_)
            for (mbuf* m : set) m_freem(m);
        pieces_.clear();
        payloads_.clear();
    }
}

TEST_F(TnpReass, UnfragmentedPassesAndLeavesTheQueue) {
    int f = make(7);
    EXPECT_FALSE(feed(f, 0));
    mbuf* whole = frame(header(2, TNP_TYPE_RDP, 10, 9, 1, kSrc), pattern(10));
    EXPECT_EQ(tnp_reassemble(whole), whole);
    m_freem(whole);
    EXPECT_FALSE(feed(f, 1));
    EXPECT_TRUE(feed(f, 2));
    EXPECT_EQ(tnpstat.tnps_reass_flushes, 0u);
}

TEST_F(TnpReass, Limits) {
    // 50 fragments fill a queue by count; a joined payload must fit the 16-bit length. The
    // fragment that would pass either limit flushes the queue and is dropped.
    struct Case {
        const char* name;
        std::vector<int> sizes;
        bool complete;
    } cases[] = {
        {"50 fragments", std::vector<int>(50, 8), true},
        {"51 fragments", std::vector<int>(51, 8), false},
        {"65535 bytes", [] { std::vector<int> v(32, 2000); v.push_back(1535); return v; }(), true},
        {"65536 bytes", [] { std::vector<int> v(32, 2000); v.push_back(1536); return v; }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tnpstat = {};
        Bytes want;
        mbuf* out = nullptr;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            Bytes h = header(2, TNP_TYPE_RDP, uint16_t(c.sizes[i]), 3, 1, kSrc);
            h[1] = static_cast<uint8_t>(i | (i + 1 < c.sizes.size() ? TNP_FRAG_MORE : 0));
            Bytes p = pattern(c.sizes[i], int(i));
            want.insert(want.end(), p.begin(), p.end());
            mbuf* r = tnp_reassemble(frame(h, p));
            if (r != nullptr) out = r;
        }
        EXPECT_EQ(out != nullptr, c.complete);
        EXPECT_EQ(tnpstat.tnps_reass_flushes, c.complete ? 0u : 1u);
        EXPECT_EQ(tnpstat.tnps_reass_drops, c.complete ? 0u : 1u);
        if (out != nullptr) {
            Bytes got = bytes(out);
            EXPECT_EQ(got[2] << 8 | got[3], int(want.size()));
            EXPECT_EQ(Bytes(got.begin() + 16, got.end()), want);
            m_freem(out);
        }
    }
}

TEST_F(TnpReass, PartialFrameGoesWithItsNeighbourAtTimeOut) {
    // The neighbour was learnt to expire after second 100; scans run with a fake clock.
    int f = make(7);
    EXPECT_FALSE(feed(f, 0));
    EXPECT_FALSE(feed(f, 1));
    tnp_neighbor_expire(&ifl_, 100);
    ASSERT_NE(tnp_neighbor_lookup(kSrc, nullptr), nullptr);
    EXPECT_EQ(tnp_neighbor_lookup(kSrc, nullptr)->tn_reassq.ifq_len, 2);
    tnp_neighbor_expire(&ifl_, 101);
    EXPECT_EQ(tnp_neighbor_lookup(kSrc, nullptr), nullptr);
    EXPECT_EQ(tnpstat.tnps_reass_flushes, 1u);
    // The rest of the frame finds no neighbour and is dropped.
    EXPECT_FALSE(feed(f, 2));
    EXPECT_EQ(tnpstat.tnps_reass_drops, 1u);
}

}  // namespace
}  // namespace rk
