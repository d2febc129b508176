// Sleep locks: shared and exclusive holders, upgrade, downgrade, recursion and drain.
#include <gtest/gtest.h>

#include "host.h"
#include "kern/errno.h"
#include "kern/support/lock.h"
#include "kern/proc/proc.h"

namespace rk {
namespace {

// Sleeps return at once here, so a request that would wait is made with fail-after-sleep:
// it sleeps once and reports ENOLCK, which shows that it waited.
class Lockmgr : public ::testing::Test {
protected:
    void SetUp() override {
        lockinit(&lk, 4, "thrd_sleep", 0, 0);
        for (int i = 0; i < 3; i++) p[i].p_pid = 100 + i;
    }
    lock lk;
    proc p[3] = {};
};

TEST_F(Lockmgr, SharedHoldersBlockExclusiveAndLaterShared) {
    ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr, &p[0]), 0);
    ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr, &p[1]), 0);
    EXPECT_EQ(lockstatus(&lk, &p[2]), LK_SHARED);
    EXPECT_EQ(lockcount(&lk), 2);
    EXPECT_EQ(lockmgr(&lk, LK_EXCLUSIVE | LK_NOWAIT, nullptr, &p[2]), EBUSY);
    EXPECT_EQ(lockmgr(&lk, LK_EXCLUSIVE | LK_SLEEPFAIL, nullptr, &p[2]), ENOLCK);
    EXPECT_EQ(lk.lk_waitcount, 0);
    EXPECT_EQ(lk.lk_flags & (LK_WAIT_NONZERO | LK_WANT_EXCL), 0u);
    // While an exclusive lock is wanted, a new shared request waits too.
    lk.lk_flags |= LK_WANT_EXCL;
    EXPECT_EQ(lockmgr(&lk, LK_SHARED | LK_NOWAIT, nullptr, &p[2]), EBUSY);
    p[2].p_flag = P_DEADLKTREAT;  // ... unless it is flagged for deadlock treatment
    EXPECT_EQ(lockmgr(&lk, LK_SHARED | LK_NOWAIT, nullptr, &p[2]), 0);
    lk.lk_flags &= ~LK_WANT_EXCL;
    for (int i = 0; i < 3; i++) ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &p[i]), 0);
    EXPECT_EQ(lockstatus(&lk, nullptr), LK_UNLOCKED);
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr, &p[2]), 0);
    EXPECT_EQ(lockstatus(&lk, &p[2]), LK_EXCLUSIVE);
    EXPECT_EQ(lockstatus(&lk, &p[0]), LK_EXCLOTHER);
    EXPECT_EQ(lockmgr(&lk, LK_SHARED | LK_SLEEPFAIL, nullptr, &p[0]), ENOLCK);
    ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &p[2]), 0);
}

TEST_F(Lockmgr, UpgradeAndDowngrade) {
    ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr, &p[0]), 0);
    ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr, &p[1]), 0);
    // Another shared holder: a no-wait upgrade fails and leaves the caller with nothing.
    EXPECT_EQ(lockmgr(&lk, LK_UPGRADE | LK_NOWAIT, nullptr, &p[0]), EBUSY);
    EXPECT_EQ(lk.lk_sharecount, 1);
    ASSERT_EQ(lockmgr(&lk, LK_UPGRADE, nullptr, &p[1]), 0);  // the last holder upgrades
    EXPECT_EQ(lockstatus(&lk, &p[1]), LK_EXCLUSIVE);
    EXPECT_EQ(lk.lk_flags & LK_WANT_UPGRADE, 0u);
    ASSERT_EQ(lockmgr(&lk, LK_DOWNGRADE, nullptr, &p[1]), 0);
    EXPECT_EQ(lockstatus(&lk, &p[0]), LK_SHARED);
    EXPECT_EQ(lk.lk_lockholder, LK_NOPROC);
    // An exclusive upgrade while an upgrade is wanted gives up the reference.
    lk.lk_flags |= LK_WANT_UPGRADE;
    EXPECT_EQ(lockmgr(&lk, LK_EXCLUPGRADE, nullptr, &p[1]), EBUSY);
    lk.lk_flags &= ~LK_WANT_UPGRADE;
    EXPECT_EQ(lockcount(&lk), 0);
    EXPECT_PANIC((void)lockmgr(&lk, LK_DOWNGRADE, nullptr, &p[1]), "not holding exclusive lock");
}

TEST_F(Lockmgr, Recursion) {
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr, &p[0]), 0);
    EXPECT_PANIC((void)lockmgr(&lk, LK_EXCLUSIVE, nullptr, &p[0]), "locking against myself");
    ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &p[0]), 0);

    lockinit(&lk, 4, "thrd_sleep", 0, LK_CANRECURSE);
    for (int i = 0; i < 3; i++) ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr, &p[0]), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(lockstatus(&lk, &p[0]), LK_EXCLUSIVE) << i;
        ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &p[0]), 0);
    }
    EXPECT_EQ(lockstatus(&lk, &p[0]), LK_UNLOCKED);
}

TEST_F(Lockmgr, ReleaseRules) {
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr, &p[0]), 0);
    EXPECT_PANIC((void)lockmgr(&lk, LK_RELEASE, nullptr, &p[1]), "not exclusive lock holder 100");
    ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &p[0]), 0);
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr, nullptr), 0);  // the kernel holds it
    EXPECT_EQ(lk.lk_lockholder, LK_KERNPROC);
    ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &p[2]), 0);
    EXPECT_EQ(lockstatus(&lk, nullptr), LK_UNLOCKED);
    EXPECT_PANIC((void)lockmgr(&lk, 9, nullptr, &p[0]), "unknown locktype request 9");
}

TEST_F(Lockmgr, Drain) {
    ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr, &p[0]), 0);
    EXPECT_EQ(lockmgr(&lk, LK_DRAIN | LK_NOWAIT, nullptr, &p[1]), EBUSY);
    EXPECT_EQ(lockmgr(&lk, LK_DRAIN | LK_SLEEPFAIL, nullptr, &p[1]), ENOLCK);
    EXPECT_TRUE(lk.lk_flags & LK_WAITDRAIN);
    ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &p[0]), 0);
    EXPECT_FALSE(lk.lk_flags & LK_WAITDRAIN);  // the last release ends the drain wait
    ASSERT_EQ(lockmgr(&lk, LK_DRAIN, nullptr, &p[1]), 0);
    EXPECT_TRUE(lk.lk_flags & LK_DRAINING);
    EXPECT_PANIC((void)lockmgr(&lk, LK_DRAIN, nullptr, &p[1]), "draining against myself");
}

TEST_F(Lockmgr, ReleaseOfAnExclusiveLockEndsADrainWait) {
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr, &p[0]), 0);
    EXPECT_EQ(lockmgr(&lk, LK_DRAIN | LK_SLEEPFAIL, nullptr, &p[1]), ENOLCK);
    EXPECT_TRUE(lk.lk_flags & LK_WAITDRAIN);
    ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &p[0]), 0);
    EXPECT_FALSE(lk.lk_flags & LK_WAITDRAIN);
    EXPECT_EQ(lockstatus(&lk, nullptr), LK_UNLOCKED);
}

}  // namespace
}  // namespace rk
