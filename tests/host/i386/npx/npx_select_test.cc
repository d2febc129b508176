// The choice of floating-point routines by timing, and the FPU exception priorities.
#include <gtest/gtest.h>

#include "i386/base/md_var.h"
#include "i386/cpu/identcpu.h"
#include "i386/npx/npx.h"
#include "kern/systm.h"

namespace rk {
namespace {

void fake_bcopy(const void*, void*, size_t) {}
void fake_bzero(void*, size_t) {}
int fake_copyin(const void*, void*, size_t) { return 0; }
int fake_copyout(const void*, void*, size_t) { return 0; }
const npx_block_routines fpu = {fake_bcopy, fake_bzero, fake_copyin, fake_copyout};

// Puts the integer routines back whatever a case switched.
class NpxSelect : public ::testing::Test {
protected:
    void TearDown() override {
        bcopy_vector = generic_bcopy;
        ovbcopy_vector = generic_bcopy;
        bzero = generic_bzero;
        copyin_vector = copyin;
        copyout_vector = copyout;
    }
};

TEST_F(NpxSelect, OnlyA586WithAnExceptionSixteenFpuIsTimed) {
    EXPECT_TRUE(npx_should_time(CPUCLASS_586, true, true));
    EXPECT_FALSE(npx_should_time(CPUCLASS_686, true, true));
    EXPECT_FALSE(npx_should_time(CPUCLASS_486, true, true));
    EXPECT_FALSE(npx_should_time(CPUCLASS_586, true, false));  // IRQ 13 interface
    EXPECT_FALSE(npx_should_time(CPUCLASS_586, false, false));
}

// The FPU routine must take under four fifths of the integer one's time; each flag keeps one
// group of vectors on the integer routines.
TEST_F(NpxSelect, FasterByAFifthSwitchesWhatTheFlagsDoNotKeep) {
    struct Case {
        long fpu, integer;
        int flags;
        bool faster, bcopy, bzero, usercopy;
    };
    const Case cases[] = {
        {79, 100, 0, true, true, true, true},
        {80, 100, 0, false, false, false, false},  // exactly four fifths is not faster
        {500, 100, 0, false, false, false, false},
        {1, 4, NPX_KEEP_BCOPY, true, false, true, true},
        {1, 4, NPX_KEEP_BZERO, true, true, false, true},
        {1, 4, NPX_KEEP_USERCOPY, true, true, true, false},
        {1, 4, NPX_KEEP_BCOPY | NPX_KEEP_BZERO | NPX_KEEP_USERCOPY, true, false, false, false},
        {1, 1, 0, false, false, false, false},  // 1 * 4 / 5 == 0 in integer arithmetic
    };
    for (const Case& c : cases) {
        TearDown();
        EXPECT_EQ(npx_select_routines(c.fpu, c.integer, c.flags, fpu), c.faster) << c.fpu << "/" << c.integer;
        EXPECT_EQ(bcopy_vector == fake_bcopy, c.bcopy);
        EXPECT_EQ(ovbcopy_vector == fake_bcopy, c.bcopy);
        EXPECT_EQ(bzero == fake_bzero, c.bzero);
        EXPECT_EQ(copyin_vector == fake_copyin, c.usercopy) << "flags " << c.flags;
        EXPECT_EQ(copyout_vector == fake_copyout, c.usercopy);
    }
}

// SIGFPE codes by priority: invalid (8 with the stack fault), zero divide, denormal, overflow,
// underflow, inexact, stack fault alone.
TEST(Fpetable, PriorityOfTheExceptionBits) {
    struct Case {
        unsigned bits;
        uint8_t code;
    };
    const Case cases[] = {
        {0x00, 0}, {0x01, 7}, {0x41, 8}, {0x3f, 7}, {0x7f, 8}, {0x04, 3}, {0x3e, 3},
        {0x02, 5}, {0x3a, 5}, {0x08, 4}, {0x38, 4}, {0x10, 5}, {0x30, 5}, {0x20, 6},
        {0x40, 8}, {0x60, 6},
    };
    for (const Case& c : cases) EXPECT_EQ(fpetable[c.bits], c.code) << "bits 0x" << std::hex << c.bits;
}

}  // namespace
}  // namespace rk
