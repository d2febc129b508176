// The kernel stack's paint, high-water mark and overflow canary on a u-area of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i386/proc/kstack.h"
#include "host.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {
namespace {

struct Uarea {
    std::vector<uint32_t> words = std::vector<uint32_t>(UAREA_SIZE / 4, 0xa5a5a5a5);
    user* up() { return reinterpret_cast<user*>(words.data()); }
    uint32_t& at(uint32_t off) { return words[off / 4]; }
};

TEST(Kstack, LayoutLeavesTheStackBetweenStatisticsAndFrame) {
    EXPECT_EQ(KSTACK_BOTTOM, offsetof(user, u_stats) + sizeof(proc_stats));
    EXPECT_EQ(KSTACK_SIZE, 4944u);
}

TEST(Kstack, PaintCoversTheStackOnlyAndUsedFollowsTheDeepestWrite) {
    Uarea u;
    kstack_paint(u.up(), UAREA_FRAME);
    EXPECT_EQ(u.at(KSTACK_BOTTOM - 4), 0xa5a5a5a5u);  // the statistics are not touched
    EXPECT_EQ(u.at(UAREA_FRAME), 0xa5a5a5a5u);        // nor the user frame
    EXPECT_TRUE(kstack_canary_intact(u.up()));
    EXPECT_EQ(kstack_used(u.up()), 0u);
    const struct {
        uint32_t off;  // a word written this deep
        uint32_t used;
    } cases[] = {
        {UAREA_FRAME - 4, 4},
        {UAREA_FRAME - 3792, 3792},
        {KSTACK_BOTTOM + KSTACK_CANARY, KSTACK_SIZE - KSTACK_CANARY},  // the last word above the canary
    };
    for (const auto& c : cases) {
        u.at(c.off) = 0;
        EXPECT_EQ(kstack_used(u.up()), c.used) << c.off;
        EXPECT_TRUE(kstack_canary_intact(u.up())) << c.off;
    }
}

TEST(Kstack, EveryCanaryWordIsChecked) {
    for (uint32_t w = 0; w < KSTACK_CANARY / 4; w++) {
        Uarea u;
        kstack_paint(u.up(), UAREA_FRAME);
        u.at(KSTACK_BOTTOM + 4 * w) ^= 1;
        EXPECT_FALSE(kstack_canary_intact(u.up())) << w;
        EXPECT_EQ(kstack_used(u.up()), KSTACK_SIZE - 4 * w);
    }
}

TEST(Kstack, PaintBelowARunningFrameStopsThere) {
    Uarea u;
    u.at(0x1000) = 0x1234;
    kstack_paint(u.up(), 0x1000);
    EXPECT_EQ(u.at(0x1000), 0x1234u);
    EXPECT_EQ(u.at(0x1000 - 4), KSTACK_PAINT);
    EXPECT_EQ(kstack_used(u.up()), UAREA_FRAME - 0x1000);
}

TEST(Kstack, AnOverflowIsAPanicNamingTheProcess) {
    Uarea u;
    kstack_paint(u.up(), UAREA_FRAME);
    proc p{};
    p.p_pid = 42;
    memcpy(p.p_comm, "deep", 5);
    p.p_addr = u.up();
    kstack_check(&p);  // intact: nothing
    u.at(KSTACK_BOTTOM + 8) = 0;
    std::string msg;
    try {
        kstack_check(&p);
    } catch (const host::Panic& e) {
        msg = e.what();
    }
    EXPECT_NE(msg.find("kernel stack overflow: pid 42 (deep)"), std::string::npos) << msg;
    panicstr = nullptr;
    (void)host::console_take();
}

// The probe's frame taken as a point of a u-area placed so that it lies `depth` bytes below
// the user frame; the probe's compare must call out only for a new deepest point.
[[gnu::noinline]] uint32_t probe_at_depth(proc* p, uint32_t depth) {
    auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    auto* up = reinterpret_cast<user*>(fp + depth - UAREA_FRAME);
    p->p_addr = up;
    pcb* saved_pcb = curpcb;
    proc* saved_proc = curproc;
    curpcb = reinterpret_cast<pcb*>(up);  // the pcb opens the u-area
    curproc = p;
    kstack_probe();
    curpcb = saved_pcb;
    curproc = saved_proc;
    return kstack_deepest_path.used;
}

TEST(Kstack, ProbeRecordsOnlyANewDeepestPoint) {
    kstack_path saved = kstack_deepest_path;
    kstack_deepest_path = {};
    proc p{};
    p.p_pid = 7;
    memcpy(p.p_comm, "probe", 6);
    EXPECT_EQ(probe_at_depth(&p, 1000), 1000u);
    EXPECT_EQ(kstack_deepest_path.pid, 7);
    p.p_pid = 8;
    EXPECT_EQ(probe_at_depth(&p, 600), 1000u);  // shallower: kept
    EXPECT_EQ(kstack_deepest_path.pid, 7);
    EXPECT_EQ(probe_at_depth(&p, 1000), 1000u);  // as deep: kept
    EXPECT_EQ(kstack_deepest_path.pid, 7);
    EXPECT_EQ(probe_at_depth(&p, 1001), 1001u);
    EXPECT_EQ(kstack_deepest_path.pid, 8);
    kstack_deepest_path = saved;
}

}  // namespace
}  // namespace rk
