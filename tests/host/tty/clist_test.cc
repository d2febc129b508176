// Character lists against a byte-deque model: block accounting, reservation and slush quotas,
// quote marks through every path, and the pool back at its baseline after each case.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "clist_pool.h"
#include "host.h"

namespace rk {
namespace {

class Clist : public ::testing::Test {
protected:
    void SetUp() override { pool_.take(); }
    void TearDown() override {
        for (clist* cl : {&a_, &b_}) {
            ndflush(cl, cl->c_cc);
            EXPECT_EQ(cl->c_cbcount, 0);
            clist_free_cblocks(cl);
        }
        pool_.expect_back();
        host::console_take();
    }
    static std::vector<int> drain(clist* cl) {
        std::vector<int> v;
        for (int c; (c = getc(cl)) != CLIST_NONE;) v.push_back(c);
        return v;
    }

    clist a_{}, b_{};
    PoolBaseline pool_;
};

TEST_F(Clist, ReservationRoundsUpToBlocksAndAllocatesThem) {
    struct Case { int limit, reserve, cbmax, reserved; };
    const Case cases[] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {108, 108, 2, 2}, {109, 1, 2, 1}, {1024, 512, 11, 6}, {2, 0, 2, 0}};
    for (const Case& c : cases) {
        clist_alloc_cblocks(&a_, c.limit, c.reserve);
        EXPECT_EQ(a_.c_cbmax, c.cbmax) << c.limit;
        EXPECT_EQ(a_.c_cbreserved, c.reserved) << c.reserve;
        EXPECT_EQ(ctotcount, pool_.tot0 + c.reserved);
        EXPECT_EQ(cfreecount, pool_.free0 + c.reserved * CBSIZE);
    }
}

TEST_F(Clist, NoReservationRefusesTheFirstCharacter) {
    EXPECT_EQ(putc('x', &a_), -1);
    uint8_t buf[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(b_to_q(buf, 5, &a_), 5);
    EXPECT_EQ(b_to_q(buf, 0, &a_), 0);
    EXPECT_EQ(b_to_q(buf, -3, &a_), -3);
    EXPECT_EQ(a_.c_cc, 0);
    EXPECT_EQ(host::console_take(),
              "putc to a clist with no reserved cblocks\n"
              "b_to_q to a clist with no reserved cblocks.\n");
}

TEST_F(Clist, BlockBoundariesAndUnputcOfALoneCharacter) {
    clist_alloc_cblocks(&a_, 1024, 1024);
    std::vector<uint8_t> bytes(CBSIZE + 1);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(b_to_q(bytes.data(), CBSIZE, &a_), 0);
    EXPECT_EQ(a_.c_cbcount, 1);
    // A full block leaves the tail one past its end, on the next boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a_.c_cl) & CBLOCK_MASK, 0u);
    uint8_t* full_end = a_.c_cl;
    EXPECT_EQ(putc(CBSIZE | TTY_QUOTE, &a_), 0);
    EXPECT_EQ(a_.c_cbcount, 2);
    EXPECT_EQ(unputc(&a_), CBSIZE | TTY_QUOTE);
    EXPECT_EQ(a_.c_cbcount, 1);
    EXPECT_EQ(a_.c_cl, full_end);
    EXPECT_EQ(a_.c_cc, CBSIZE);
    EXPECT_EQ(unputc(&a_), CBSIZE - 1);
    uint8_t out[CBSIZE];
    EXPECT_EQ(q_to_b(&a_, out, CBSIZE), CBSIZE - 1);
    EXPECT_EQ(a_.c_cf, nullptr);
    EXPECT_EQ(a_.c_cl, nullptr);
    EXPECT_EQ(getc(&a_), CLIST_NONE);
    EXPECT_EQ(unputc(&a_), CLIST_NONE);
}

TEST_F(Clist, SlushLendsBeyondTheReservationUpToTheLimit) {
    clist_alloc_cblocks(&a_, 4 * CBSIZE - 107, 1);  // max 4 blocks, 1 reserved
    ASSERT_EQ(a_.c_cbmax, 4);
    std::vector<uint8_t> bytes(10 * CBSIZE, 'q');
    EXPECT_EQ(b_to_q(bytes.data(), static_cast<int>(bytes.size()), &a_), 6 * CBSIZE);
    EXPECT_EQ(a_.c_cbcount, 4);
    EXPECT_EQ(cslushcount, pool_.slush0 - 3);
    EXPECT_EQ(putc('z', &a_), -1);
    ndflush(&a_, CBSIZE + 5);  // one block back to the slush
    EXPECT_EQ(cslushcount, pool_.slush0 - 2);
    ndflush(&a_, 4 * CBSIZE);
    EXPECT_EQ(cslushcount, pool_.slush0);
    EXPECT_EQ(a_.c_cbcount, 0);
}

TEST_F(Clist, ExhaustedSlushRefusesEvenBelowTheLimit) {
    clist_alloc_cblocks(&a_, 1000 * CBSIZE, 1);
    int taken = 0;
    while (putc('s', &a_) == 0) taken++;
    EXPECT_EQ(taken, (1 + pool_.slush0) * CBSIZE);
    EXPECT_EQ(cslushcount, 0);
    // Another list with its own reservation is not hurt by the empty slush pool.
    clist_alloc_cblocks(&b_, CBSIZE, CBSIZE);
    EXPECT_EQ(putc('r', &b_), 0);
    // Shrinking keeps the reserved block in use, and the lent ones stay the slush pool's:
    // the teardown's baseline shows none of them was freed as if it were reserved.
    clist_alloc_cblocks(&a_, 0, 0);
    EXPECT_EQ(a_.c_cbreserved, 1);
    ndflush(&a_, a_.c_cc);
    clist_alloc_cblocks(&a_, 0, 0);
}

TEST_F(Clist, MatchesAModelWithQuoteMarks) {
    clist_alloc_cblocks(&a_, 2000, 600);
    std::deque<int> model;
    uint32_t seed = 31;
    auto rnd = [&](uint32_t n) { seed = seed * 1103515245u + 12345u; return (seed >> 8) % n; };
    for (int step = 0; step < 4000; step++) {
        switch (rnd(6)) {
        case 0: case 1: {
            int c = static_cast<int>(rnd(256)) | (rnd(3) == 0 ? TTY_QUOTE : 0);
            if (putc(c, &a_) == 0) model.push_back(c);
            break;
        }
        case 2: {
            std::vector<uint8_t> buf(rnd(300));
            for (auto& b : buf) b = static_cast<uint8_t>(rnd(256));
            int left = b_to_q(buf.data(), static_cast<int>(buf.size()), &a_);
            for (size_t i = 0; i + left < buf.size(); i++) model.push_back(buf[i]);
            break;
        }
        case 3: {
            int c = getc(&a_);
            ASSERT_EQ(c, model.empty() ? CLIST_NONE : model.front()) << step;
            if (!model.empty()) model.pop_front();
            break;
        }
        case 4: {
            int c = unputc(&a_);
            ASSERT_EQ(c, model.empty() ? CLIST_NONE : model.back()) << step;
            if (!model.empty()) model.pop_back();
            break;
        }
        default: {
            int n = static_cast<int>(rnd(250));
            std::vector<uint8_t> out(n);
            int got = q_to_b(&a_, out.data(), n);
            ASSERT_EQ(got, min(n, static_cast<int>(model.size())));
            for (int i = 0; i < got; i++, model.pop_front()) ASSERT_EQ(out[i], model.front() & TTY_CHARMASK);
        }
        }
        ASSERT_EQ(a_.c_cc, static_cast<int>(model.size()));
        if (step % 97 == 0) {
            int c = 0, i = 1;
            if (!model.empty()) {
                // nextc walks every character after the first.
                for (uint8_t* p = a_.c_cf; (p = nextc(&a_, p, &c)) != nullptr; i++) ASSERT_EQ(c, model[i]);
                ASSERT_EQ(i, static_cast<int>(model.size()));
            }
        }
    }
}

TEST_F(Clist, CatqHandsTheChainOverOrCopiesWithQuotes) {
    struct Case { int dest_before, src; bool whole; };
    const Case cases[] = {{0, 300, true}, {5, 300, false}, {0, 0, true}};
    for (const Case& c : cases) {
        clist_alloc_cblocks(&a_, 1024, 512);
        clist_alloc_cblocks(&b_, 1024, 512);
        std::vector<int> want;
        for (int i = 0; i < c.dest_before; i++) { ASSERT_EQ(putc('d', &b_), 0); want.push_back('d'); }
        for (int i = 0; i < c.src; i++) {
            int ch = (i % 7) | (i % 2 ? TTY_QUOTE : 0);
            ASSERT_EQ(putc(ch, &a_), 0);
            want.push_back(ch);
        }
        uint8_t* src_first = a_.c_cf;
        catq(&a_, &b_);
        EXPECT_EQ(a_.c_cc, 0);
        EXPECT_EQ(a_.c_cbcount, 0);
        EXPECT_EQ(a_.c_cf, nullptr);
        if (c.whole && c.src > 0) EXPECT_EQ(b_.c_cf, src_first);
        EXPECT_EQ(drain(&b_), want);
        clist_free_cblocks(&a_);
        clist_free_cblocks(&b_);
    }
}

TEST_F(Clist, CatqDropsWhatFindsNoRoom) {
    clist_alloc_cblocks(&a_, 3 * CBSIZE - 107, 3 * CBSIZE - 107);
    clist_alloc_cblocks(&b_, 1, 1);  // one block: the chain of three cannot be handed over
    std::vector<uint8_t> bytes(3 * CBSIZE, 'x');
    ASSERT_EQ(b_to_q(bytes.data(), 3 * CBSIZE, &a_), 0);
    catq(&a_, &b_);
    EXPECT_EQ(a_.c_cc, 0);
    EXPECT_EQ(b_.c_cbcount, b_.c_cbmax);
    EXPECT_EQ(b_.c_cc, b_.c_cbmax * CBSIZE);
}

}  // namespace
}  // namespace rk
