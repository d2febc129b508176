// The drive queue's one-way elevator: fixed cases (the wrap into the second pass, ordered
// requests as fences, the pass marks on removal) and a long random run of a fake drive that
// takes requests while others arrive, against a model of the two passes.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "dev/disk/disk.h"

namespace rk {
namespace {

class Bufq : public ::testing::Test {
protected:
    void SetUp() override { bufq_init(&q_); }
    buf* make(int64_t blk, bool ordered = false) {
        bufs_.push_back(std::make_unique<buf>());
        buf* bp = bufs_.back().get();
        bp->b_pblkno = blk;
        if (ordered) bp->b_flags |= B_ORDERED;
        return bp;
    }
    void add(int64_t blk, bool ordered = false) { bufqdisksort(&q_, make(blk, ordered)); }
    std::vector<int64_t> drain() {
        std::vector<int64_t> order;
        while (buf* bp = bufq_take_first(&q_)) order.push_back(bp->b_pblkno);
        EXPECT_EQ(q_.switch_point, nullptr);
        EXPECT_EQ(q_.insert_point, nullptr);
        return order;
    }

    disk_queue q_;
    std::vector<std::unique_ptr<buf>> bufs_;
};

// A request: its block, and whether it is ordered (negative in the table).
struct Case {
    const char* name;
    int64_t head;  // where the drive works
    std::vector<int64_t> arrivals;  // -N: an ordered request for block N
    std::vector<int64_t> served;
};

TEST_F(Bufq, Cases) {
    const Case cases[] = {
        {"upward from the head", 0, {50, 10, 30, 20, 40}, {10, 20, 30, 40, 50}},
        {"behind the head waits for the wrap", 25, {50, 10, 30, 20, 40}, {30, 40, 50, 10, 20}},
        {"equal blocks keep their order", 0, {30, 10, 30, 10}, {10, 10, 30, 30}},
        {"at the head counts as ahead", 25, {25, 10, 25}, {25, 25, 10}},
        {"second pass sorted, before its start", 100, {150, 90, 80, 95, 85}, {150, 80, 85, 90, 95}},
        {"first pass grows after the second starts", 100, {150, 90, 120, 200, 110}, {110, 120, 150, 200, 90}},
        {"ordered fences what follows", 0, {50, 10, -30, 20, 40}, {10, 50, 30, 20, 40}},
        {"ordered alone", 0, {-30, 20, 10}, {30, 10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bufq_init(&q_);
        q_.last_pblkno = c.head;
        for (int64_t a : c.arrivals) add(a < 0 ? -a : a, a < 0);
        EXPECT_EQ(drain(), c.served);
    }
}

// Marks move with removal: the second pass becomes the first once the first is taken, and
// the block taken becomes the drive's place.
TEST_F(Bufq, RemovalMovesThePassMarks) {
    q_.last_pblkno = 100;
    add(150);
    add(90);  // starts the second pass
    EXPECT_EQ(q_.switch_point->b_pblkno, 90);
    EXPECT_EQ(bufq_take_first(&q_)->b_pblkno, 150);
    EXPECT_EQ(q_.last_pblkno, 150);
    EXPECT_EQ(q_.switch_point, nullptr) << "the second pass is now the first";
    add(120);  // below 150: a new second pass behind 90
    add(95);
    EXPECT_EQ(drain(), (std::vector<int64_t>{90, 95, 120}));
    // An ordered request taken from the head clears the insert point and the drive's place.
    q_.last_pblkno = 500;
    add(10, true);
    EXPECT_EQ(q_.insert_point->b_pblkno, 10);
    EXPECT_EQ(bufq_take_first(&q_)->b_pblkno, 10);
    EXPECT_EQ(q_.insert_point, nullptr);
    EXPECT_EQ(q_.last_pblkno, 0);
    EXPECT_EQ(bufq_take_first(&q_), nullptr);
}

// A request taken out of the middle (a caller that gave up on it) leaves the marks on
// requests still queued: the rest are served as if it had never come.
TEST_F(Bufq, RemovalFromAnywhere) {
    struct {
        const char* name;
        int64_t head;
        std::vector<int64_t> arrivals;  // -N: ordered
        int64_t removed;
        std::vector<int64_t> served;
    } cases[] = {
        {"the second pass's first", 100, {150, 90, 95}, 90, {150, 95}},
        {"the second pass's only", 100, {150, 160, 90}, 90, {150, 160}},
        {"the head", 100, {150, 90}, 150, {90}},
        {"the fence", 0, {50, -30, 20}, 30, {50, 20}},
        {"the fence's request before it", 0, {50, 60, -30, 20}, 60, {50, 30, 20}},
        {"inside the first pass", 0, {10, 20, 30}, 20, {10, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bufq_init(&q_);
        q_.last_pblkno = c.head;
        buf* victim = nullptr;
        for (int64_t a : c.arrivals) {
            buf* bp = make(a < 0 ? -a : a, a < 0);
            if (bp->b_pblkno == c.removed) victim = bp;
            bufqdisksort(&q_, bp);
        }
        ASSERT_NE(victim, nullptr);
        bufq_remove(&q_, victim);
        EXPECT_NE(q_.switch_point, victim);
        EXPECT_NE(q_.insert_point, victim);
        EXPECT_EQ(drain(), c.served);
    }
}

// Model: two sorted passes; arrivals at or above the drive's place join the first, the
// others the second; when the first runs dry the second takes its place. Equal blocks in
// arrival order.
struct Model {
    std::deque<int64_t> pass1, pass2;
    int64_t head = 0;
    static void put(std::deque<int64_t>& d, int64_t b) {
        auto it = d.begin();
        while (it != d.end() && *it <= b) ++it;
        d.insert(it, b);
    }
    void add(int64_t b) {
        if (pass1.empty() && pass2.empty()) pass1.push_back(b);
        else put(b >= head ? pass1 : pass2, b);
    }
    int64_t take() {
        int64_t b = pass1.front();
        pass1.pop_front();
        head = b;
        if (pass1.empty()) std::swap(pass1, pass2);
        return b;
    }
};

TEST_F(Bufq, FakeDriveAgainstTheModel) {
    std::mt19937 rng(24);
    Model m;
    size_t queued = 0;
    for (int step = 0; step < 20000; step++) {
        bool arrive = queued == 0 || rng() % 100 < 55;
        if (arrive) {
            int64_t b = rng() % 64;  // few blocks: many ties
            add(b);
            m.add(b);
            queued++;
            continue;
        }
        buf* bp = bufq_take_first(&q_);
        ASSERT_NE(bp, nullptr);
        ASSERT_EQ(bp->b_pblkno, m.take()) << "step " << step;
        queued--;
    }
    while (queued-- > 0) ASSERT_EQ(bufq_take_first(&q_)->b_pblkno, m.take());
    EXPECT_EQ(bufq_take_first(&q_), nullptr);
}

}  // namespace
}  // namespace rk
