// The interrupt-level model: which pending software interrupts splz runs, in what order and at
// what level; delayed requests; the network handler table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/errno.h"

namespace rk {
namespace {

struct Seen {
    int swi;
    intrmask_t level;
    uint32_t nested;
};
std::vector<Seen> seen;

template <int N>
void record() { seen.push_back({swi_intr, cpl, in_pending_ihandler}); }

// The slots nothing registers in this program get recording handlers; the words start empty.
class Spl : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cpl_ = cpl;
        for (int n = SWI_TTY; n <= SWI_CLOCK; n++) saved_[n - SWI_TTY] = ihandlers[n];
        for (int n : kRecorded) ihandlers[n] = handler(n);
        ipending = 0;
        idelayed = 0;
        netisr = 0;
        seen.clear();
    }
    void TearDown() override {
        cpl = 0xffffffffu;
        ipending = 0;
        idelayed = 0;
        netisr = 0;
        for (int n = SWI_TTY; n <= SWI_CLOCK; n++) ihandlers[n] = saved_[n - SWI_TTY];
        cpl = saved_cpl_;
    }
    static inthand_t handler(int n) {
        switch (n) {
        case SWI_TTY: return record<SWI_TTY>;
        case SWI_FWD: return record<SWI_FWD>;
        case SWI_MISMATCH: return record<SWI_MISMATCH>;
        case SWI_CAMNET: return record<SWI_CAMNET>;
        case SWI_TQ: return record<SWI_TQ>;
        default: return record<SWI_CLOCK>;
        }
    }
    static constexpr int kRecorded[] = {SWI_TTY, SWI_FWD, SWI_MISMATCH, SWI_CAMNET, SWI_TQ, SWI_CLOCK};
    intrmask_t saved_cpl_;
    inthand_t saved_[NSWI];
};

TEST_F(Spl, LoweringRunsWhatIsNoLongerMaskedLowestBitFirstAtItsOwnMask) {
    cpl = 0xffffffffu;
    setsoftclock();
    setsofttq();
    setsoftfwd();
    setsofttty();
    setsoftmismatch();
    EXPECT_TRUE(seen.empty()) << "nothing runs at splhigh";
    splx(SWI_MASK(SWI_TTY) | SWI_MASK(SWI_TQ));  // tty and the task queue stay masked
    ASSERT_EQ(seen.size(), 3u);
    const int order[] = {SWI_FWD, SWI_MISMATCH, SWI_CLOCK};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].swi, order[i]);
        EXPECT_EQ(seen[i].level, (SWI_MASK(SWI_TTY) | SWI_MASK(SWI_TQ)) | imasks[order[i]]);
        EXPECT_EQ(seen[i].nested, 1u) << "in_pending_ihandler while it runs";
    }
    EXPECT_EQ(in_pending_ihandler, 0u);
    EXPECT_EQ(ipending, SWI_MASK(SWI_TTY) | SWI_MASK(SWI_TQ));
    EXPECT_EQ(cpl, SWI_MASK(SWI_TTY) | SWI_MASK(SWI_TQ));
    spl0();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].swi, SWI_TTY);
    EXPECT_EQ(seen[4].swi, SWI_TQ);
    EXPECT_EQ(ipending, 0u);
}

TEST_F(Spl, LevelFunctionsAddTheirMasksAndSoftclockAssignsItsOwn) {
    struct Case {
        intrmask_t (*fn)();
        intrmask_t adds;
    } cases[] = {
        {splbio, bio_imask}, {splcam, cam_imask}, {splimp, net_imask}, {splnet, 0x03fc0000},
        {spltty, tty_imask}, {splvm, net_imask | bio_imask | cam_imask}, {splstatclock, stat_imask},
        {splsofttty, 0x03ff0000}, {splsoftcambio, 0x03c00000}, {splsofttq, 0x03000000},
        {splhigh, 0xffffffffu},
    };
    for (const Case& c : cases) {
        cpl = 0x1;
        EXPECT_EQ(c.fn(), 0x1u);
        EXPECT_EQ(cpl, 0x1u | c.adds);
    }
    cpl = 0xffffffffu;
    EXPECT_EQ(splsoftclock(), 0xffffffffu);
    EXPECT_EQ(cpl, 0x02000000u) << "from splhigh it lowers the level";
    cpl = 0;
    EXPECT_EQ(splq(0x30), 0u);
    EXPECT_EQ(cpl, 0x30u);
}

TEST_F(Spl, DelayedRequestsBecomePendingAtTheTick) {
    cpl = 0xffffffffu;
    void (*sched[])() = {schedsofttty, schedsoftfwd, schedsoftnet, schedsoftmismatch, schedsoftopt,
                         schedsoftcamnet, schedsoftcambio, schedsoftvm, schedsofttq};
    for (auto f : sched) f();
    EXPECT_EQ(idelayed, 0x01ff0000u);
    EXPECT_EQ(ipending, 0u);
    ipending = SWI_MASK(SWI_CLOCK);
    setdelayed();
    EXPECT_EQ(idelayed, 0u);
    EXPECT_EQ(ipending, 0x03ff0000u);
    EXPECT_TRUE(softclockpending());
    ipending = 0;
    EXPECT_FALSE(softclockpending());
}

std::string nets;
void net1() {
    nets += "1";
    schednetisr(3);  // queued while running: runs in the same pass
}
void net3() {
    nets += "3";
    netisr = netisr & ~(1u << 4);  // takes number 4's work itself
}
void net4() { nets += "4"; }

TEST_F(Spl, NetworkHandlersByNumber) {
    ASSERT_EQ(register_netisr(6, net1), 0);
    ASSERT_EQ(register_netisr(3, net3), 0);
    ASSERT_EQ(register_netisr(4, net4), 0);
    host::console_take();
    EXPECT_EQ(register_netisr(32, net1), EINVAL);
    EXPECT_EQ(register_netisr(-1, net1), EINVAL);
    EXPECT_EQ(unregister_netisr(40), EINVAL);
    EXPECT_EQ(host::console_take(),
              "register_netisr: bad isr number: 32\nregister_netisr: bad isr number: -1\n"
              "unregister_netisr: bad isr number: 40\n");

    cpl = 0xffffffffu;
    netisr = (1u << 6) | (1u << 4) | (1u << 3);
    swi_net();
    // Lowest number first; 4's bit was cleared meanwhile; 6 queued 3 again, which then ran.
    EXPECT_EQ(nets, "313");
    EXPECT_EQ(netisr, 0u);

    // A bit left behind for a number unregistered since must not call a null entry.
    EXPECT_EQ(unregister_netisr(4), 0);
    netisr = 1u << 4;
    swi_net();
    EXPECT_EQ(netisr, 0u);
    for (int n : {3, 4, 6}) EXPECT_EQ(unregister_netisr(n), 0);
}

void needs_splimp() { SPL_ASSERT(splimp); }

TEST_F(Spl, GuardsRaiseByFunctionOrMaskAndLowerAroundACallback) {
    cpl = 0;
    {
        SplGuard g(0x30u);  // splq
        EXPECT_EQ(cpl, 0x30u);
        {
            SplGuard h(splhigh);
            EXPECT_EQ(h.saved(), 0x30u);
            setsoftfwd();
            intrmask_t inside = 0;
            h.lowered([&] { inside = cpl; });
            EXPECT_EQ(inside, 0x30u) << "the callback runs at the level the guard found";
            ASSERT_EQ(seen.size(), 1u) << "what that level lets in runs on the way down";
            EXPECT_EQ(cpl, 0xffffffffu) << "and the level is raised again";
        }
        EXPECT_EQ(cpl, 0x30u);
    }
    EXPECT_EQ(cpl, 0u);
}

TEST_F(Spl, EntryAssertionWantsTheLevelHeld) {
    cpl = 0;
    EXPECT_PANIC(needs_splimp(), "needs_splimp: not called at splimp");
    EXPECT_EQ(cpl, 0u) << "the check itself leaves the level alone";
    cpl = net_imask;
    needs_splimp();
    cpl = 0xffffffffu;
    needs_splimp();
}

}  // namespace
}  // namespace rk
