// Chain operations against a flat byte model: random chains of inline and cluster mbufs at
// random offsets; each operation runs on the chain and on a std::vector, and the bytes,
// header totals, storage bounds and pool counters must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "ipc/socket/domain.h"
#include "kern/errno.h"

namespace rk {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kRounds = 400;

class MbufChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::mbuf_setup(65536, {"kern.ipc.nmbclusters=2048", "kern.ipc.nmbufs=8192"});
        max_linkhdr = 16;
        max_protohdr = 40;
    }
    void SetUp() override {
        base_mbufs_ = host::mbufs_in_use();
        base_clusters_ = host::clusters_in_use();
    }
    void TearDown() override { expect_no_leak(); }
    void expect_no_leak() {
        EXPECT_EQ(host::mbufs_in_use(), base_mbufs_) << "mbufs leaked";
        EXPECT_EQ(host::clusters_in_use(), base_clusters_) << "clusters leaked";
    }

    int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // A chain of 1-6 mbufs: inline or cluster, random start and length; empty mbufs and
    // full inline mbufs are frequent, since those are where the copies' limits lie.
    mbuf* build(Bytes& model, bool hdr) {
        model.clear();
        mbuf* top = nullptr;
        mbuf** np = &top;
        int n = rnd(1, 6);
        for (int i = 0; i < n; i++) {
            bool first_hdr = hdr && i == 0;
            mbuf* m = first_hdr ? m_gethdr(M_DONTWAIT, MT_DATA) : m_get(M_DONTWAIT, MT_DATA);
            EXPECT_NE(m, nullptr);
            int room = first_hdr ? MHLEN : MLEN;
            if (rnd(0, 2) == 0) {
                EXPECT_TRUE(m_clget(m, M_DONTWAIT));
                room = MCLBYTES;
            }
            int shape = rnd(0, 3);
            int off = shape == 1 || rnd(0, 3) == 0 ? 0 : rnd(0, room);
            int len = shape == 0 ? 0 : shape == 1 ? room - off : rnd(0, room - off);
            m->m_data += off;
            m->m_len = len;
            for (int k = 0; k < len; k++) {
                auto b = static_cast<uint8_t>(rng_());
                m->m_data[k] = static_cast<char>(b);
                model.push_back(b);
            }
            *np = m;
            np = &m->m_next;
        }
        if (hdr) {
            top->m_pkthdr.len = static_cast<int>(model.size());
            top->m_pkthdr.rcv_ifl = static_cast<uint16_t>(rnd(0, 65535));
            top->m_pkthdr.nh_index = static_cast<uint16_t>(rnd(0, 65535));
            if (rnd(0, 1)) top->m_flags |= M_BMCAST | M_EOR;
        }
        return top;
    }

    std::mt19937 rng_{20240607};
    int base_mbufs_ = 0, base_clusters_ = 0;
};

Bytes flatten(const mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}

Bytes slice(const Bytes& b, size_t off, size_t len) {
    off = std::min(off, b.size());
    len = std::min(len, b.size() - off);
    return Bytes(b.begin() + off, b.begin() + off + len);
}

// Every mbuf's data lies inside its own storage; only the first may carry a header.
void expect_sane(const mbuf* top) {
    for (const mbuf* m = top; m != nullptr; m = m->m_next) {
        ASSERT_NE(m->m_type, MT_FREE);
        ASSERT_GE(m->m_len, 0);
        const char *lo, *hi;
        if (m->m_flags & M_EXT) {
            lo = m->m_ext.ext_buf;
            hi = lo + m->m_ext.ext_size;
        } else {
            lo = (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
            hi = reinterpret_cast<const char*>(m) + MSIZE;
        }
        ASSERT_GE(m->m_data, lo);
        ASSERT_LE(m->m_data + m->m_len, hi);
        if (m != top) ASSERT_FALSE(m->m_flags & M_PKTHDR);
    }
}

void expect_packet(const mbuf* m, const Bytes& want) {
    expect_sane(m);
    EXPECT_EQ(flatten(m), want);
    if (m != nullptr && (m->m_flags & M_PKTHDR)) EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(want.size()));
}

TEST_F(MbufChain, CopymMatchesTheModelAndLeavesTheSourceAlone) {
    Bytes model;
    for (int r = 0; r < kRounds; r++) {
        bool hdr = rnd(0, 1);
        mbuf* m = build(model, hdr);
        int total = static_cast<int>(model.size());
        int off = rnd(0, total);
        int len = rnd(0, 4) == 0 ? M_COPYALL : rnd(0, total - off + 50);
        mbuf* c = m_copym(m, off, len, M_DONTWAIT);
        Bytes want = slice(model, off, len == M_COPYALL ? model.size() : len);
        if (want.empty()) {
            EXPECT_EQ(c, nullptr);
        } else {
            ASSERT_NE(c, nullptr);
            expect_sane(c);
            EXPECT_EQ(flatten(c), want);
            bool copied_hdr = hdr && off == 0;
            EXPECT_EQ(bool(c->m_flags & M_PKTHDR), copied_hdr);
            if (copied_hdr) {
                EXPECT_EQ(c->m_pkthdr.len, len == M_COPYALL ? total : len);
                EXPECT_EQ(c->m_pkthdr.rcv_ifl, m->m_pkthdr.rcv_ifl);
                EXPECT_EQ(c->m_pkthdr.nh_index, m->m_pkthdr.nh_index);
                EXPECT_EQ(c->m_flags & ~M_EXT, m->m_flags & M_COPYFLAGS);
                EXPECT_TRUE(c->m_pkthdr.aux.empty());
            }
        }
        m_freem(c);
        expect_packet(m, model);  // shared clusters were not touched by freeing the copy
        m_freem(m);
        expect_no_leak();
    }
}

TEST_F(MbufChain, CopymOfAnEmptyHeaderBeforeAFullPlainMbufStaysInsideTheCopy) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    mbuf* n = m_get(M_DONTWAIT, MT_DATA);
    m->m_len = 0;  // what m_adj leaves after stripping a header
    n->m_len = MLEN;
    for (int i = 0; i < MLEN; i++) n->m_data[i] = static_cast<char>(i);
    m->m_next = n;
    m->m_pkthdr.len = MLEN;
    Bytes model = flatten(m);
    mbuf* c = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    ASSERT_NE(c, nullptr);
    expect_packet(c, model);
    m_freem(c);
    m_freem(m);
}

// Random sequences: each operation works on what the one before it produced, so that the
// shapes operations leave (empty headers, split-off tails, pulled-up heads) meet every other
// operation.
class MbufChainSequence : public MbufChain {
protected:
    mbuf* m_ = nullptr;
    Bytes model_;

    bool hdr() const { return m_->m_flags & M_PKTHDR; }
    void set_hdr_len() {
        if (hdr()) m_->m_pkthdr.len = static_cast<int>(model_.size());
    }
    void renew() {
        m_freem(m_);
        m_ = build(model_, rnd(0, 3) != 0);
    }
    void step();
};

void MbufChainSequence::step() {
    int total = static_cast<int>(model_.size());
    switch (rnd(0, 7)) {
    case 0: {  // copy a range; the copy goes on
        int off = rnd(0, 2) == 0 ? 0 : rnd(0, total);
        int len = rnd(0, 2) == 0 ? M_COPYALL : rnd(0, total - off);
        mbuf* c = m_copym(m_, off, len, M_DONTWAIT);
        model_ = slice(model_, off, len == M_COPYALL ? model_.size() : len);
        m_freem(m_);
        m_ = c;
        if (m_ == nullptr) m_ = build(model_, true);
        break;
    }
    case 1: {
        mbuf* c = m_copypacket(m_, M_DONTWAIT);
        m_freem(m_);
        m_ = c;
        break;
    }
    case 2: {
        int len = rnd(-total - 5, total + 5);
        m_adj(m_, len);
        model_ = len >= 0 ? slice(model_, len, model_.size()) : slice(model_, 0, std::max(total + len, 0));
        break;
    }
    case 3: {  // split; either half goes on
        int len = rnd(0, total);
        mbuf* tail = m_split(m_, len, M_DONTWAIT);
        if (tail == nullptr && len < total) FAIL() << "split at " << len << " of " << total;
        if (rnd(0, 1)) {
            std::swap(m_, tail);
            model_ = slice(model_, len, model_.size());
        } else {
            model_ = slice(model_, 0, len);
        }
        m_freem(tail);
        if (m_ == nullptr) m_ = build(model_, true);
        break;
    }
    case 4: {
        int len = rnd(0, std::min(total, MHLEN));
        m_ = m_pullup(m_, len);
        ASSERT_NE(m_, nullptr) << "pullup of " << len << " of " << total;
        EXPECT_GE(m_->m_len, len);
        break;
    }
    case 5: {
        Bytes more;
        mbuf* n = build(more, false);
        m_cat(m_, n);
        model_.insert(model_.end(), more.begin(), more.end());
        set_hdr_len();
        break;
    }
    case 6: {
        int len = rnd(0, hdr() ? MHLEN : MLEN);
        m_ = m_prepend(m_, len, M_DONTWAIT);
        ASSERT_NE(m_, nullptr);
        Bytes front(len);
        for (auto& b : front) b = static_cast<uint8_t>(rng_());
        if (len > 0) memcpy(m_->m_data, front.data(), len);
        model_.insert(model_.begin(), front.begin(), front.end());
        set_hdr_len();
        break;
    }
    default: {
        int off = rnd(0, total + 300);
        int len = rnd(0, 2) == 0 ? 0 : rnd(0, 400);
        Bytes src(len);
        for (auto& b : src) b = static_cast<uint8_t>(rng_());
        ASSERT_EQ(m_copyback(m_, off, len, reinterpret_cast<const char*>(src.data())), 0);
        if (model_.size() < static_cast<size_t>(off + len)) model_.resize(off + len, 0);
        std::copy(src.begin(), src.end(), model_.begin() + off);
        break;
    }
    }
}

TEST_F(MbufChainSequence, EveryOperationAcceptsWhatTheOthersLeave) {
    m_ = build(model_, true);
    for (int r = 0; r < 4 * kRounds; r++) {
        if (rnd(0, 15) == 0 || model_.size() > 6000) renew();
        step();
        if (HasFatalFailure()) break;
        ASSERT_NE(m_, nullptr);
        expect_packet(m_, model_);
        if (HasFailure()) break;
    }
    m_freem(m_);
}

TEST_F(MbufChain, CopymEdges) {
    Bytes model;
    mbuf* m = build(model, true);
    int total = static_cast<int>(model.size());
    EXPECT_EQ(m_copym(m, total, M_COPYALL, M_DONTWAIT), nullptr);
    EXPECT_EQ(m_copym(m, 0, 0, M_DONTWAIT), nullptr);
    EXPECT_PANIC(m_copym(m, total + 1, 1, M_DONTWAIT), "m_copym");
    EXPECT_PANIC(m_copym(m, -1, 1, M_DONTWAIT), "m_copym");
    EXPECT_PANIC(m_copym(m, 0, -1, M_DONTWAIT), "m_copym");
    m_freem(m);
}

TEST_F(MbufChain, CheckedCopiesRefusePacketRangesOutsideTheChain) {
    Bytes model;
    mbuf* m = build(model, true);
    while (model.size() < 10) {
        m_freem(m);
        m = build(model, true);
    }
    int total = static_cast<int>(model.size());
    struct Range {
        int off, len, err;
    };
    const Range ranges[] = {
        {0, total, 0},        {total, 0, 0},           {3, total - 3, 0},   {0, M_COPYALL, 0},
        {total, M_COPYALL, 0}, {total + 1, 0, EINVAL}, {0, total + 1, EINVAL},
        {-1, 4, EINVAL},      {4, -1, EINVAL},         {total - 2, 3, EINVAL},
        {0x7fffffff, 0x7fffffff, EINVAL},              {1, 0x7fffffff, EINVAL},
    };
    for (const auto& r : ranges) {
        mbuf* c = reinterpret_cast<mbuf*>(1);
        EXPECT_EQ(m_copym_checked(m, r.off, r.len, M_DONTWAIT, &c), r.err) << r.off << "," << r.len;
        if (r.err != 0 || r.len == 0 || r.off == total) {
            EXPECT_EQ(c, nullptr);
        } else {
            size_t n = r.len == M_COPYALL ? model.size() : static_cast<size_t>(r.len);
            EXPECT_EQ(flatten(c), slice(model, r.off, n));
        }
        m_freem(c);
        if (r.len == M_COPYALL) continue;
        Bytes out(r.len > 0 && r.len <= total ? r.len : 1, 0xee);
        Bytes untouched = out;
        int err = m_copydata_checked(m, r.off, r.len, reinterpret_cast<caddr_t>(out.data()));
        EXPECT_EQ(err, r.err) << r.off << "," << r.len;
        if (err == 0)
            EXPECT_EQ(slice(out, 0, r.len), slice(model, r.off, r.len));
        else
            EXPECT_EQ(out, untouched);
    }
    m_freem(m);
}

TEST_F(MbufChain, CopypacketCopiesEveryByteAndTheHeader) {
    Bytes model;
    for (int r = 0; r < kRounds; r++) {
        mbuf* m = build(model, true);
        mbuf* c = m_copypacket(m, M_DONTWAIT);
        ASSERT_NE(c, nullptr);
        expect_packet(c, model);
        EXPECT_EQ(c->m_pkthdr.rcv_ifl, m->m_pkthdr.rcv_ifl);
        EXPECT_EQ(c->m_pkthdr.nh_index, m->m_pkthdr.nh_index);
        // Inline data of the first mbuf keeps its place; shared storage keeps its pointer.
        if (!(m->m_flags & M_EXT))
            EXPECT_EQ(c->m_data - reinterpret_cast<caddr_t>(c), m->m_data - reinterpret_cast<caddr_t>(m));
        for (mbuf *a = m, *b = c; a != nullptr; a = a->m_next, b = b->m_next)
            if (a->m_flags & M_EXT) EXPECT_EQ(a->m_data, b->m_data);
        m_freem(m);
        m_freem(c);
    }
}

TEST_F(MbufChain, CopydataAndNopanic) {
    Bytes model;
    for (int r = 0; r < kRounds; r++) {
        mbuf* m = build(model, rnd(0, 1));
        int total = static_cast<int>(model.size());
        int off = rnd(0, total);
        int len = rnd(0, total - off);
        Bytes out(len + 1, 0xee);
        m_copydata(m, off, len, reinterpret_cast<caddr_t>(out.data()));
        EXPECT_EQ(slice(out, 0, len), slice(model, off, len));
        EXPECT_EQ(out[len], 0xee);

        int want = rnd(0, total + 5);
        Bytes head(want + 1, 0);
        int rc = m_copydata_nopanic(m, want, reinterpret_cast<caddr_t>(head.data()));
        EXPECT_EQ(rc, want > total ? 1 : 0);
        if (rc == 0) EXPECT_EQ(slice(head, 0, want), slice(model, 0, want));
        if (r == 0) {
            EXPECT_EQ(m_copydata_nopanic(m, -1, reinterpret_cast<caddr_t>(head.data())), 1);
            EXPECT_PANIC(m_copydata(m, total, 1, reinterpret_cast<caddr_t>(out.data())), "m_copydata");
            EXPECT_PANIC(m_copydata(m, total + 1, 0, reinterpret_cast<caddr_t>(out.data())), "m_copydata");
            EXPECT_PANIC(m_copydata(m, -1, 0, reinterpret_cast<caddr_t>(out.data())), "m_copydata");
        }
        m_freem(m);
    }
}

TEST_F(MbufChain, CatAppendsAndCompacts) {
    Bytes a, b;
    for (int r = 0; r < kRounds; r++) {
        mbuf* m = build(a, true);
        mbuf* n = build(b, false);
        int hdrlen = m->m_pkthdr.len;
        int count = 0;
        for (mbuf* x = m; x; x = x->m_next) count++;
        for (mbuf* x = n; x; x = x->m_next) count++;
        m_cat(m, n);
        Bytes want = a;
        want.insert(want.end(), b.begin(), b.end());
        expect_sane(m);
        EXPECT_EQ(flatten(m), want);
        EXPECT_EQ(m->m_pkthdr.len, hdrlen);  // header lengths are the caller's
        int after = 0;
        for (mbuf* x = m; x; x = x->m_next) after++;
        EXPECT_LE(after, count);
        m_freem(m);
    }
}

TEST_F(MbufChain, AdjTrimsEitherEnd) {
    Bytes model;
    for (int r = 0; r < kRounds; r++) {
        bool hdr = rnd(0, 1);
        mbuf* m = build(model, hdr);
        int total = static_cast<int>(model.size());
        int len = rnd(-total - 20, total + 20);
        int count = 0;
        for (mbuf* x = m; x; x = x->m_next) count++;
        m_adj(m, len);
        Bytes want = len >= 0 ? slice(model, len, model.size()) : slice(model, 0, std::max(total + len, 0));
        if (hdr)
            expect_packet(m, want);
        else
            EXPECT_EQ(flatten(m), want);
        int after = 0;
        for (mbuf* x = m; x; x = x->m_next) after++;
        EXPECT_EQ(after, count);  // mbufs are emptied, never unlinked
        m_freem(m);
    }
}

TEST_F(MbufChain, AdjBeyondTheChainEmptiesEveryMbuf) {
    Bytes model;
    mbuf* m = build(model, true);
    m_adj(m, -static_cast<int>(model.size()) - 1);
    for (mbuf* x = m; x; x = x->m_next) EXPECT_EQ(x->m_len, 0);
    EXPECT_EQ(m->m_pkthdr.len, 0);
    m_adj(m, INT32_MIN);  // its negation does not fit an int
    m_adj(nullptr, 5);
    EXPECT_EQ(m->m_pkthdr.len, 0);
    m_freem(m);
}

TEST_F(MbufChain, PullupMakesTheHeadContiguousOrFreesTheChain) {
    Bytes model;
    for (int r = 0; r < kRounds; r++) {
        bool hdr = rnd(0, 1);
        mbuf* m = build(model, hdr);
        int total = static_cast<int>(model.size());
        int len = rnd(0, 3) == 0 ? rnd(0, total + 10) : rnd(0, std::min(total, MHLEN + 20));
        bool in_place = !(m->m_flags & M_EXT) && m->m_data + len <= reinterpret_cast<caddr_t>(m) + MSIZE &&
                        m->m_next != nullptr;
        bool fails = len > total || (!in_place && len > MHLEN);
        mbuf* first = m;
        bool already = in_place && m->m_len >= len;
        mbuf* p = m_pullup(m, len);
        if (fails) {
            EXPECT_EQ(p, nullptr);
            expect_no_leak();
            continue;
        }
        ASSERT_NE(p, nullptr);
        if (already) EXPECT_EQ(p, first);
        EXPECT_GE(p->m_len, len);
        EXPECT_EQ(bool(p->m_flags & M_PKTHDR), hdr);
        if (hdr)
            expect_packet(p, model);
        else
            EXPECT_EQ(flatten(p), model);
        m_freem(p);
    }
}

TEST_F(MbufChain, PullupOfAHugeLengthFailsInsteadOfWrapping) {
    // The kernel's mbufs lie above 2 GB, where data + len wraps to a small address.
    mbuf* probe = m_gethdr(M_DONTWAIT, MT_DATA);
    auto at = reinterpret_cast<uintptr_t>(probe->m_pktdat);
    m_free(probe);
    int wraps = at > 0x80000000u ? static_cast<int>(0u - at + 16) : INT32_MAX;
    for (int len : {wraps, INT32_MAX, 0x7ffff000}) {
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        m->m_len = m->m_pkthdr.len = MHLEN;  // full: no room left behind the data
        m->m_next = m_get(M_DONTWAIT, MT_DATA);
        m->m_next->m_len = 10;
        EXPECT_EQ(m_pullup(m, len), nullptr) << len;
        expect_no_leak();
    }
}

TEST_F(MbufChain, Pullup225OnAClusterHeadFails) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_TRUE(m_clget(m, M_DONTWAIT));
    m->m_len = m->m_pkthdr.len = 1000;
    EXPECT_EQ(m_pullup(m, MHLEN + 1), nullptr);
}

TEST_F(MbufChain, SplitDividesTheBytesOrLeavesTheChainAlone) {
    Bytes model;
    for (int r = 0; r < kRounds; r++) {
        bool hdr = rnd(0, 1);
        mbuf* m = build(model, hdr);
        int total = static_cast<int>(model.size());
        int len = rnd(0, 5) == 0 ? total + rnd(1, 5) : rnd(0, total);
        mbuf* tail = m_split(m, len, M_DONTWAIT);
        if (len > total) {
            EXPECT_EQ(tail, nullptr);
            if (hdr)
                expect_packet(m, model);
            else
                EXPECT_EQ(flatten(m), model);
            m_freem(m);
            continue;
        }
        Bytes head = slice(model, 0, len), rest = slice(model, len, model.size());
        if (hdr) {
            ASSERT_NE(tail, nullptr);
            expect_packet(m, head);
            expect_packet(tail, rest);
            EXPECT_TRUE(tail->m_flags & M_PKTHDR);
            EXPECT_EQ(tail->m_pkthdr.rcv_ifl, m->m_pkthdr.rcv_ifl);
            EXPECT_EQ(tail->m_pkthdr.nh_index, m->m_pkthdr.nh_index);
            EXPECT_TRUE(tail->m_pkthdr.aux.empty());
        } else {
            expect_sane(m);
            expect_sane(tail);
            EXPECT_EQ(flatten(m), head);
            EXPECT_EQ(flatten(tail), rest);
        }
        m_freem(m);
        m_freem(tail);
        EXPECT_EQ(m_split(nullptr, 0, M_DONTWAIT), nullptr);
    }
}

TEST_F(MbufChain, SplitOfAFullPlainMbufBehindAHeader) {
    // 236 bytes after the split point do not fit a header mbuf: it stays empty in front.
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = 10;
    mbuf* n = m_get(M_DONTWAIT, MT_DATA);
    n->m_len = MLEN;
    for (int i = 0; i < MLEN; i++) n->m_data[i] = static_cast<char>(i);
    m->m_next = n;
    m->m_pkthdr.len = 10 + MLEN;
    Bytes model = flatten(m);
    mbuf* tail = m_split(m, 10, M_DONTWAIT);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->m_len, 0);
    expect_packet(tail, slice(model, 10, MLEN));
    expect_packet(m, slice(model, 0, 10));
    m_freem(m);
    m_freem(tail);
}

TEST_F(MbufChain, PrependMovesTheHeaderAndAlignsTheRoom) {
    Bytes model;
    for (int r = 0; r < kRounds; r++) {
        bool hdr = rnd(0, 1);
        mbuf* m = build(model, hdr);
        int oldlen = hdr ? m->m_pkthdr.len : 0;
        int len = rnd(0, hdr ? MHLEN : MLEN);
        mbuf* p = m_prepend(m, len, M_DONTWAIT);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_next, m);
        EXPECT_EQ(p->m_len, len);
        EXPECT_EQ(bool(p->m_flags & M_PKTHDR), hdr);
        EXPECT_FALSE(m->m_flags & M_PKTHDR);
        if (hdr) EXPECT_EQ(p->m_pkthdr.len, oldlen);  // the caller adds the new bytes
        caddr_t area = hdr ? p->m_pktdat : p->m_dat;
        if (len < MHLEN) EXPECT_EQ((p->m_data - area) % 4, 0);
        EXPECT_LE(p->m_data + len, reinterpret_cast<caddr_t>(p) + MSIZE);
        Bytes front(len);
        for (auto& b : front) b = static_cast<uint8_t>(rng_());
        if (len > 0) memcpy(p->m_data, front.data(), len);
        front.insert(front.end(), model.begin(), model.end());
        expect_sane(p);
        EXPECT_EQ(flatten(p), front);
        m_freem(p);
    }
}

TEST_F(MbufChain, CopybackWritesAndExtends) {
    Bytes model;
    for (int r = 0; r < kRounds; r++) {
        bool hdr = rnd(0, 1);
        mbuf* m = build(model, hdr);
        int total = static_cast<int>(model.size());
        int off = rnd(0, total + 600);
        int len = rnd(0, 700);
        Bytes src(len);
        for (auto& b : src) b = static_cast<uint8_t>(rng_());
        EXPECT_EQ(m_copyback(m, off, len, reinterpret_cast<const char*>(src.data())), 0);
        Bytes want = model;
        if (want.size() < static_cast<size_t>(off + len)) want.resize(off + len, 0);
        std::copy(src.begin(), src.end(), want.begin() + off);
        expect_sane(m);
        EXPECT_EQ(flatten(m), want);
        if (hdr) EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(want.size()));
        m_freem(m);
    }
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 0;
    EXPECT_EQ(m_copyback(m, 500, 0, nullptr), 0);  // nothing to write, but the chain grows
    EXPECT_EQ(m_length(m), 500);
    EXPECT_EQ(m->m_pkthdr.len, 500);
    m_freem(m);
    m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 0;
    char b = 1;
    EXPECT_EQ(m_copyback(m, -1, 1, &b), EINVAL);
    EXPECT_EQ(m_copyback(m, 0, -1, &b), EINVAL);
    EXPECT_EQ(m_copyback(nullptr, 0, 1, &b), EINVAL);
    EXPECT_EQ(m->m_next, nullptr);
    m_freem(m);
}

int copies;
void count_copy(const char* from, caddr_t to, u_int len) {
    copies++;
    memcpy(to, from, len);
}

TEST_F(MbufChain, DevgetBuildsAPacketFromADeviceBuffer) {
    for (int r = 0; r < kRounds; r++) {
        int total = rnd(0, 3) == 0 ? rnd(1, 300) : rnd(1, 6000);
        Bytes buf(total);
        for (auto& b : buf) b = static_cast<uint8_t>(rng_());
        int toff = rnd(0, 2) == 0 && total > 4 ? rnd(1, total - 4) : 0;
        Bytes want = buf;
        if (toff != 0) {  // the trailer's data first, then the start of the buffer
            want = slice(buf, toff + 4, total);
            Bytes front = slice(buf, 0, toff);
            want.insert(want.end(), front.begin(), front.end());
        }
        bool use_copy = rnd(0, 1);
        copies = 0;
        mbuf* m = m_devget(reinterpret_cast<const char*>(buf.data()), total, toff, 77,
                           use_copy ? count_copy : nullptr);
        ASSERT_NE(m, nullptr);
        expect_packet(m, want);
        EXPECT_EQ(m->m_pkthdr.rcv_ifl, 77);
        int n = 0;
        for (mbuf* x = m; x; x = x->m_next, n++) EXPECT_EQ(x->m_type, MT_DEVGET);
        EXPECT_EQ(copies, use_copy ? n : 0);
        if (!(m->m_flags & M_EXT) && static_cast<int>(want.size()) + max_linkhdr <= MHLEN)
            EXPECT_EQ(m->m_data, m->m_pktdat + max_linkhdr);  // room for a link header
        m_freem(m);
    }
    char b[8] = {};
    EXPECT_EQ(m_devget(b, 0, 0, 1, nullptr), nullptr);
    EXPECT_EQ(m_devget(b, -5, 0, 1, nullptr), nullptr);
    EXPECT_EQ(m_devget(b, 8, 5, 1, nullptr), nullptr);   // trailer runs past the buffer
    EXPECT_EQ(m_devget(b, 8, -1, 1, nullptr), nullptr);
    m_freem(m_devget(b, 4, 0, 1, nullptr));
    mbuf* m = m_devget(b, 8, 4, 1, nullptr);  // only the wrapped part is left
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.len, 4);
    m_freem(m);
}

}  // namespace
}  // namespace rk
