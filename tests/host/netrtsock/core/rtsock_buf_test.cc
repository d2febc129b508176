// Routing-socket buffers: the chain shapes of rts_getbuf at the mbuf and cluster borders,
// reuse of a request's buffer, the variable-size chain helper and the version table.
#include <gtest/gtest.h>

#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "netrtsock/core/rtsock_msg.h"

namespace rk {
namespace {

class RtsBuf : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host::mbuf_setup_once(); }
    void SetUp() override {
        mbufs_ = host::mbufs_in_use();
        clusters_ = host::clusters_in_use();
    }
    void TearDown() override {
        EXPECT_EQ(host::mbufs_in_use(), mbufs_);
        EXPECT_EQ(host::clusters_in_use(), clusters_);
    }
    int mbufs_ = 0, clusters_ = 0;
};

// One mbuf of a chain: 'h' header mbuf, 'c' cluster, 'p' plain; and its length.
struct Piece {
    char kind;
    int len;
    bool operator==(const Piece&) const = default;
};

std::vector<Piece> shape(const mbuf* m) {
    std::vector<Piece> v;
    for (; m != nullptr; m = m->m_next)
        v.push_back({(m->m_flags & M_EXT) ? 'c' : (m->m_flags & M_PKTHDR) ? 'h' : 'p', m->m_len});
    return v;
}

TEST_F(RtsBuf, ChainShapesAtTheBorders) {
    struct Case {
        int len;
        std::vector<Piece> want;
    } cases[] = {
        {20, {{'h', 20}}},
        {224, {{'h', 224}}},
        {225, {{'c', 225}}},
        {2048, {{'c', 2048}}},
        {2049, {{'c', 2048}, {'p', 1}}},
        {2284, {{'c', 2048}, {'p', 236}}},
        {2285, {{'c', 2048}, {'c', 237}}},
        {2048 * 2 + 300, {{'c', 2048}, {'c', 2048}, {'c', 300}}},
    };
    for (const auto& c : cases) {
        mbuf* m = rts_getbuf(c.len, nullptr, M_DONTWAIT);
        ASSERT_NE(m, nullptr) << c.len;
        EXPECT_EQ(shape(m), c.want) << c.len;
        EXPECT_EQ(m->m_pkthdr.len, c.len);
        EXPECT_EQ(m_length(m), c.len);
        m_freem(m);
    }
}

TEST_F(RtsBuf, ReuseOfTheRequestBuffer) {
    // A small request is reused for a small reply: rest of its chain freed, link cleared.
    mbuf* req = rts_getbuf(300, nullptr, M_DONTWAIT);
    mbuf* other = rts_getbuf(20, nullptr, M_DONTWAIT);
    req->m_nextpkt = other;
    mbuf* r = rts_getbuf(3000, req, M_DONTWAIT);
    EXPECT_EQ(r, req);
    EXPECT_EQ(r->m_nextpkt, nullptr);
    EXPECT_EQ(shape(r), (std::vector<Piece>{{'c', 2048}, {'c', 952}}));
    EXPECT_EQ(r->m_data, r->m_ext.ext_buf);
    // A cluster buffer is not reused for a small length: the caller holds both.
    mbuf* small = rts_getbuf(100, r, M_DONTWAIT);
    EXPECT_NE(small, r);
    EXPECT_EQ(shape(small), (std::vector<Piece>{{'h', 100}}));
    // A header mbuf is reused for a small length with its data pointer reset.
    small->m_data += 8;
    EXPECT_EQ(rts_getbuf(60, small, M_DONTWAIT), small);
    EXPECT_EQ(small->m_data, small->m_pktdat);
    small->m_nextpkt = other;
    r->m_nextpkt = small;
    EXPECT_EQ(rts_free_mbuf_pktlist(r), nullptr);
}

TEST_F(RtsBuf, ChainAllocMovesTheWriterOn) {
    mbuf* m = rts_getbuf(2048, nullptr, M_DONTWAIT);
    mbuf* last = m;
    int room = 48;  // the writer used 2000 bytes of the first cluster
    caddr_t p = rts_chain_alloc(&last, &room);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m->m_len, 2000);
    EXPECT_EQ(m->m_next, last);
    EXPECT_EQ(room, 2048);
    EXPECT_EQ(last->m_len, 2048);
    EXPECT_EQ(p, last->m_data);
    m_freem(m);
}

// Without clusters nothing is half built: a new buffer goes back whole, a reused one keeps
// only its first mbuf.
TEST_F(RtsBuf, ShortageFreesWhatWasChained) {
    mbuf* reuse = rts_getbuf(2048, nullptr, M_DONTWAIT);
    ASSERT_NE(reuse, nullptr);
    std::vector<mbuf*> hog;
    for (;;) {
        mbuf* m = m_get(M_DONTWAIT, MT_DATA);
        if (m == nullptr) break;
        if (!m_clget(m, M_DONTWAIT)) {
            m_free(m);
            break;
        }
        hog.push_back(m);
    }
    int mbufs = host::mbufs_in_use();
    EXPECT_EQ(rts_getbuf(3000, nullptr, M_DONTWAIT), nullptr);
    EXPECT_EQ(rts_getbuf(300, nullptr, M_DONTWAIT), nullptr);
    EXPECT_EQ(host::mbufs_in_use(), mbufs);
    EXPECT_EQ(rts_getbuf(2500, reuse, M_DONTWAIT), nullptr);
    EXPECT_EQ(reuse->m_next, nullptr);
    mbuf* small = rts_getbuf(200, nullptr, M_DONTWAIT);  // a header mbuf needs no cluster
    EXPECT_NE(small, nullptr);
    m_freem(small);
    for (mbuf* m : hog) m_free(m);
    m_freem(reuse);
}

TEST_F(RtsBuf, VersionTableAndHeader) {
    EXPECT_EQ(rts_versions[0], 56);
    EXPECT_EQ(rts_version(0), 35);
    EXPECT_EQ(rts_version(2), 38);
    EXPECT_EQ(rts_version(6), 39);
    EXPECT_EQ(rts_version(9), 0);
    EXPECT_EQ(rts_version(27), 42);
    EXPECT_EQ(rts_version(46), 38);
    EXPECT_EQ(rts_version(55), 36);
    EXPECT_PANIC(rts_check_put("rts_ntblmput", 40, 44), "rts_ntblmput length mismatch");
}

}  // namespace
}  // namespace rk
