// Software-interrupt handlers: one per slot, chains, unregistering and bad arguments.
#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/support/malloc.h"
#include "kern/swi.h"

namespace rk {
namespace {

std::string ran;
void h1() { ran += "1"; }
void h2() { ran += "2"; }
void h3() { ran += "3"; }

constexpr int kIntr = SWI_CAMNET;  // nothing registers there

// Runs the slot the way the interrupt code does: pending bit, then the level drops.
std::string dispatch() {
    ran.clear();
    intrmask_t s = splhigh();
    setsoftcamnet();
    splx(0);
    splx(s);
    return ran;
}

class Swi : public ::testing::Test {
protected:
    void SetUp() { devbuf_ = M_DEVBUF->ks_memuse; }
    void TearDown() {
        for (inthand_t h : {h1, h2, h3})
            for (int i = 0; i < 3; i++) unregister_swi(kIntr, h);
        EXPECT_EQ(ihandlers[kIntr], swi_null);
        EXPECT_EQ(M_DEVBUF->ks_memuse, devbuf_);  // every chain entry freed
    }
    int32_t devbuf_;
};

TEST_F(Swi, OneHandlerSitsInTheSlot) {
    register_swi(kIntr, h1);
    EXPECT_EQ(ihandlers[kIntr], h1);
    EXPECT_EQ(dispatch(), "1");
    unregister_swi(kIntr, h1);
    EXPECT_EQ(ihandlers[kIntr], swi_null);
    EXPECT_EQ(dispatch(), "");
}

TEST_F(Swi, SecondHandlerChainsInRegistrationOrder) {
    register_swi(kIntr, h1);
    register_swi(kIntr, h2);
    register_swi(kIntr, h3);
    EXPECT_EQ(ihandlers[kIntr], swi_generic);
    EXPECT_EQ(M_DEVBUF->ks_memuse - devbuf_, 32);  // two 8-byte entries, 16-byte blocks
    EXPECT_EQ(dispatch(), "123");
    unregister_swi(kIntr, h2);
    EXPECT_EQ(dispatch(), "13");
}

TEST_F(Swi, UnregisteringEitherOfTwoRestoresDirectDispatch) {
    struct Case {
        inthand_t gone, left;
    } cases[] = {{h1, h2}, {h2, h1}};
    for (const Case& c : cases) {
        register_swi(kIntr, h1);
        register_swi(kIntr, h2);
        unregister_swi(kIntr, c.gone);
        EXPECT_EQ(ihandlers[kIntr], c.left);
        unregister_swi(kIntr, c.left);
        EXPECT_EQ(ihandlers[kIntr], swi_null);
    }
}

TEST_F(Swi, SameHandlerTwiceLosesItsLastEntryFirst) {
    register_swi(kIntr, h1);
    register_swi(kIntr, h2);
    register_swi(kIntr, h1);
    EXPECT_EQ(dispatch(), "121");
    unregister_swi(kIntr, h1);
    EXPECT_EQ(dispatch(), "12");
    unregister_swi(kIntr, h3);  // not registered: nothing changes
    EXPECT_EQ(dispatch(), "12");
}

TEST_F(Swi, BadArgumentsPanic) {
    EXPECT_PANIC(register_swi(15, h1), "register_swi: bad intr 15");
    EXPECT_PANIC(register_swi(26, h1), "register_swi: bad intr 26");
    EXPECT_PANIC(register_swi(kIntr, swi_generic), "register_swi: bad handler");
    EXPECT_PANIC(register_swi(kIntr, swi_null), "register_swi: bad handler");
    EXPECT_PANIC(unregister_swi(15, h1), "unregister_swi: bad intr 15");
    EXPECT_PANIC(unregister_swi(kIntr, swi_generic), "unregister_swi: bad handler");

    register_swi(kIntr, h1);
    void* hold = malloc(16, M_DEVBUF, M_WAITOK);
    int32_t limit = M_DEVBUF->ks_limit;
    M_DEVBUF->ks_limit = M_DEVBUF->ks_memuse;
    EXPECT_PANIC(register_swi(kIntr, h2), "register_swi: malloc failed");
    M_DEVBUF->ks_limit = limit;
    free(hold, M_DEVBUF);
}

}  // namespace
}  // namespace rk
