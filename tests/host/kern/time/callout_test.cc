// The callout wheel: ordering, wrap-around, catch-up after masked ticks, stop and reset.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <utility>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/time/callout.h"
#include "kern/kernel.h"

namespace rk {
namespace {

// (callout id, ticks when it ran)
std::vector<std::pair<int, int>> ran;
std::function<void(int)> on_run;  // called after recording, with the id

void record(void* arg) {
    int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    ran.push_back({id, ticks});
    if (on_run) on_run(id);
}
void other(void* arg) { ran.push_back({-static_cast<int>(reinterpret_cast<intptr_t>(arg)), ticks}); }

void* id(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

class Callout : public ::testing::Test {
protected:
    void SetUp() override { build(844); }
    void TearDown() override {
        ncallout = 844;
        ran.clear();
        on_run = nullptr;
    }

    // The tables as cpu_startup makes them, on memory of our own.
    void build(int n) {
        ncallout = n;
        vm_offset_t size = callout_tables_layout(0);
        mem.assign(size / sizeof(uint32_t) + 1, 0xdeadbeef);
        base = ptr_word(mem.data());
        end = callout_tables_layout(base);
        callout_tables_setup();
        softticks = ticks;
        spl0();
        t0 = ticks;
    }

    // One clock interrupt: hardclock's part at splclock, softclock on the way out.
    static void tick(int n = 1) {
        for (int i = 0; i < n; i++) {
            SplGuard g(splclock);
            callout_tick();
        }
    }

    static int pool_size() {
        int n = 0;
        for (callout* c = callfree; c != nullptr; c = c->c_links.next) n++;
        return n;
    }

    std::vector<uint32_t> mem;
    vm_offset_t base = 0, end = 0;
    int t0 = 0;
};

TEST_F(Callout, TablesSizedLaidOutAndPooled) {
    struct Case { int ncallout, size, bits; } cases[] = {
        {0, 1, 0}, {1, 1, 0}, {844, 1024, 10}, {1024, 1024, 10}, {1025, 2048, 11},
    };
    for (const auto& c : cases) {
        build(c.ncallout);
        SCOPED_TRACE(c.ncallout);
        EXPECT_EQ(callwheelsize, c.size);
        EXPECT_EQ(callwheelbits, c.bits);
        EXPECT_EQ(callwheelmask, c.size - 1);
        // callouts first, then the wheel heads
        EXPECT_EQ(ptr_word(callouts), base);
        EXPECT_EQ(ptr_word(callwheel), base + c.ncallout * sizeof(callout));
        EXPECT_EQ(end, ptr_word(callwheel) + c.size * sizeof(callout_tailq));
        EXPECT_EQ(pool_size(), c.ncallout);
        for (callout* p = callfree; p != nullptr; p = p->c_links.next) {
            ASSERT_EQ(p->c_flags, CALLOUT_LOCAL_ALLOC);
            ASSERT_EQ(p->c_func, nullptr);
        }
        for (int i = 0; i < callwheelsize; i++) ASSERT_TRUE(callwheel[i].empty());
    }
}

TEST_F(Callout, RunInWheelOrder) {
    callout c[4];
    for (auto& x : c) callout_init(&x);
    callout_reset(&c[0], 3, record, id(0));
    callout_reset(&c[1], 1, record, id(1));
    callout_reset(&c[2], 3, record, id(2));
    callout_reset(&c[3], 2, record, id(3));
    callout_handle h = timeout(record, id(4), 2);
    EXPECT_EQ(pool_size(), 843);

    tick(3);
    std::vector<std::pair<int, int>> want = {
        {1, t0 + 1}, {3, t0 + 2}, {4, t0 + 2}, {0, t0 + 3}, {2, t0 + 3}};
    EXPECT_EQ(ran, want);
    for (auto& x : c) {
        EXPECT_EQ(x.c_flags, CALLOUT_ACTIVE);  // ran: no longer pending, still active
        EXPECT_EQ(x.c_func, nullptr);
    }
    // the pool callout went back to the head of the pool
    EXPECT_EQ(callfree, h.callout);
    EXPECT_EQ(h.callout->c_flags, CALLOUT_LOCAL_ALLOC);
    EXPECT_EQ(pool_size(), 844);
}

TEST_F(Callout, NonPositiveTicksRunAtNextTick) {
    for (int n : {0, -1, INT_MIN}) {
        ran.clear();
        int now = ticks;
        timeout(record, id(n), n);
        tick();
        std::vector<std::pair<int, int>> want = {{n, now + 1}};
        EXPECT_EQ(ran, want) << n;
    }
}

TEST_F(Callout, LaterLapWaitsInSharedBucket) {
    callout c;
    callout_init(&c);
    callout_reset(&c, callwheelsize, record, id(1));
    EXPECT_EQ(callwheel[ticks & callwheelmask].first(), &c);
    callout d;
    callout_init(&d);
    callout_reset(&d, callwheelsize, record, id(2));  // same bucket, runs in the same sweep
    tick(callwheelsize - 1);
    EXPECT_TRUE(ran.empty());
    tick();
    std::vector<std::pair<int, int>> want = {{1, t0 + callwheelsize}, {2, t0 + callwheelsize}};
    EXPECT_EQ(ran, want);
}

TEST_F(Callout, SoftclockCatchesUpOnMaskedTicks) {
    tick(2);  // empty wheel: hardclock moves softticks on by itself
    EXPECT_EQ(softticks, ticks);
    EXPECT_FALSE(softclockpending());

    t0 = ticks;
    for (int n : {1, 3, 5}) timeout(record, id(n), n);
    intrmask_t s = splsoftclock();
    tick(4);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(softclockpending());
    EXPECT_EQ(softticks, t0);
    splx(s);
    std::vector<std::pair<int, int>> want = {{1, t0 + 4}, {3, t0 + 4}};
    EXPECT_EQ(ran, want);
    EXPECT_EQ(softticks, ticks);
    tick();
    EXPECT_EQ(ran.back(), std::make_pair(5, t0 + 5));
}

TEST_F(Callout, TicksWrapAround) {
    ticks = INT_MAX - 1;
    softticks = ticks;
    callout c;
    callout_init(&c);
    callout_reset(&c, 3, record, id(1));
    EXPECT_EQ(c.c_time, INT_MIN + 1);
    tick(2);
    EXPECT_TRUE(ran.empty());
    tick();
    std::vector<std::pair<int, int>> want = {{1, INT_MIN + 1}};
    EXPECT_EQ(ran, want);
}

TEST_F(Callout, UntimeoutLeavesReusedCalloutAlone) {
    callout_handle h;
    callout_handle_init(&h);
    EXPECT_EQ(h.callout, nullptr);
    untimeout(record, id(1), h);  // a null handle does nothing

    h = timeout(record, id(1), 1);
    tick();
    callout_handle h2 = timeout(other, id(2), 1);
    ASSERT_EQ(h2.callout, h.callout);  // the pool hands the same record out again
    untimeout(record, id(1), h);
    tick();
    std::vector<std::pair<int, int>> want = {{1, t0 + 1}, {-2, t0 + 2}};
    EXPECT_EQ(ran, want);

    callout_handle h3 = timeout(record, id(3), 1);
    untimeout(record, id(3), h3);
    EXPECT_EQ(callfree, h3.callout);
    EXPECT_EQ(h3.callout->c_flags, CALLOUT_LOCAL_ALLOC);
    tick();
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(Callout, StopOfIdleCalloutOnlyClearsActive) {
    callout c;
    callout_init(&c);
    callout_reset(&c, 1, record, id(1));
    tick();
    ASSERT_EQ(c.c_flags, CALLOUT_ACTIVE);
    callout before = c;
    callout_stop(&c);
    EXPECT_EQ(c.c_flags, 0);
    EXPECT_EQ(c.c_time, before.c_time);
    EXPECT_EQ(c.c_arg, before.c_arg);
    EXPECT_EQ(pool_size(), 844);
}

TEST_F(Callout, ResetMovesPendingCallout) {
    callout c;
    callout_init(&c);
    callout_reset(&c, 5, record, id(1));
    callout_reset(&c, 10, record, id(2));
    EXPECT_TRUE(callwheel[(t0 + 5) & callwheelmask].empty());
    tick(10);
    std::vector<std::pair<int, int>> want = {{2, t0 + 10}};
    EXPECT_EQ(ran, want);
}

// A running callout acts on the next entry of the bucket softclock is walking, or on itself.
TEST_F(Callout, RunningCalloutStopsOrResetsBucketNeighbours) {
    callout c[3];
    struct Case {
        const char* what;
        std::function<void()> act;  // run by callout 0
        std::vector<int> now;       // ids run at t0 + 1
        std::vector<int> later;     // ids run at t0 + 1 + callwheelsize
    } cases[] = {
        {"stop next", [&] { callout_stop(&c[1]); }, {0, 2}, {}},
        {"reset next a lap on", [&] { callout_reset(&c[1], callwheelsize, record, id(1)); }, {0, 2}, {1}},
        {"stop the one after next", [&] { callout_stop(&c[2]); }, {0, 1}, {}},
        {"reset itself a lap on", [&] { callout_reset(&c[0], callwheelsize, other, id(7)); }, {0, 1, 2}, {-7}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        build(844);
        ran.clear();
        for (int i = 0; i < 3; i++) {
            callout_init(&c[i]);
            callout_reset(&c[i], 1, record, id(i));
        }
        on_run = [&](int who) { if (who == 0) k.act(); };
        tick();
        on_run = nullptr;
        std::vector<std::pair<int, int>> want;
        for (int i : k.now) want.push_back({i, t0 + 1});
        EXPECT_EQ(ran, want);
        ran.clear();
        tick(callwheelsize);
        want.clear();
        for (int i : k.later) want.push_back({i, t0 + 1 + callwheelsize});
        EXPECT_EQ(ran, want);
    }
}

// After 100 skipped entries softclock lets interrupts in; one that stops the entry it
// will look at next must not leave it walking a removed callout.
TEST_F(Callout, InterruptStopsNextEntryWhileSoftclockLetsInterruptsIn) {
    constexpr int kLine = 3;
    std::vector<callout> lap(100);
    callout first, target, last;
    callout_init(&first);
    callout_reset(&first, 1, record, id(1));
    for (auto& l : lap) {
        callout_init(&l);
        callout_reset(&l, 1 + callwheelsize, record, id(99));
    }
    callout_init(&target);
    callout_reset(&target, 1, record, id(2));
    callout_init(&last);
    callout_reset(&last, 1, record, id(3));

    static callout* victim;
    static int interrupts;
    victim = &target;
    interrupts = 0;
    host::hwi_handlers[kLine] = [] {
        interrupts++;
        EXPECT_EQ(nextsoftcheck, victim);
        callout_stop(victim);
    };
    // The line goes pending while the first callout runs; softclock's level masks it
    // again until the skipped entries let it in.
    on_run = [](int who) { if (who == 1) ipending = ipending | (1u << kLine); };
    tick();
    host::hwi_handlers[kLine] = nullptr;

    EXPECT_EQ(interrupts, 1);
    std::vector<std::pair<int, int>> want = {{1, t0 + 1}, {3, t0 + 1}};
    EXPECT_EQ(ran, want);
    EXPECT_EQ(target.c_flags, 0);
    EXPECT_EQ(nextsoftcheck, nullptr);
}

TEST_F(Callout, EmptyPoolPanics) {
    build(2);
    timeout(record, id(1), 1);
    timeout(record, id(2), 1);
    EXPECT_PANIC(timeout(record, id(3), 1), "timeout table full");
}

}  // namespace
}  // namespace rk
