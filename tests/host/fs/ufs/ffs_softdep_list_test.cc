// The soft-updates lock, the work list and its tail, record freeing, names of kinds and the
// slow-down answer, against their invariants; every broken one panics with its message.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host.h"
#include "proc_world.h"
#include "kern/time/callout.h"
#include "fs/ufs/ffs_softdep.h"

namespace rk {
namespace {

class SoftdepListTest : public ::testing::Test {
protected:
    void SetUp() override {
        softdep_initialize();
        ASSERT_EQ(softdep_workitem_pending, nullptr);
        ASSERT_EQ(lk.lkt_held, -1);
    }
    void TearDown() override {
        acquire_lock(&lk);
        while (workitem* wk = softdep_workitem_pending) {
            worklist_remove(wk);
            num_on_worklist--;
            workitem_free(wk, D_FREEFRAG);
        }
        free_lock(&lk);
        EXPECT_EQ(num_on_worklist, 0);
        EXPECT_EQ(worklist_tail, nullptr);
    }
    static workitem* item() { return static_cast<workitem*>(softdep_alloc(D_FREEFRAG, sizeof(freefrag))); }
    static std::vector<workitem*> pending() {
        std::vector<workitem*> out;
        for (workitem* wk = softdep_workitem_pending; wk != nullptr; wk = wk->wk_next) out.push_back(wk);
        return out;
    }
    static void take(workitem* wk) {
        acquire_lock(&lk);
        worklist_remove(wk);
        num_on_worklist--;
        free_lock(&lk);
        workitem_free(wk, D_FREEFRAG);
    }
};

TEST_F(SoftdepListTest, TheLockDoesNotNest) {
    acquire_lock(&lk);
    EXPECT_PANIC(acquire_lock(&lk), "softdep_lock: locking against myself");
    free_lock(&lk);
    EXPECT_PANIC(free_lock(&lk), "softdep_unlock: lock not held");
    EXPECT_PANIC(free_lock_interlocked(&lk), "softdep_unlock_interlocked: lock not held");
}

// Appends go to the tail whatever was removed before: the middle, the last, or everything.
TEST_F(SoftdepListTest, TheTailFollowsRemovals) {
    workitem *a = item(), *b = item(), *c = item();
    add_to_worklist(a);
    add_to_worklist(b);
    add_to_worklist(c);
    EXPECT_EQ(pending(), (std::vector<workitem*>{a, b, c}));
    take(b);
    workitem* d = item();
    add_to_worklist(d);
    EXPECT_EQ(pending(), (std::vector<workitem*>{a, c, d}));
    take(d);
    EXPECT_EQ(worklist_tail, c);
    workitem* e = item();
    add_to_worklist(e);
    EXPECT_EQ(pending(), (std::vector<workitem*>{a, c, e}));
    take(a);
    take(c);
    take(e);
    EXPECT_EQ(worklist_tail, nullptr);
    workitem* f = item();
    add_to_worklist(f);
    EXPECT_EQ(pending(), (std::vector<workitem*>{f}));
    EXPECT_EQ(num_on_worklist, 1);
}

TEST_F(SoftdepListTest, MisusedItemsPanic) {
    workitem* a = item();
    add_to_worklist(a);
    EXPECT_PANIC(add_to_worklist(a), "add_to_worklist: already on list");
    EXPECT_PANIC(workitem_free(a, D_FREEFRAG), "workitem_free: still on list");
    EXPECT_PANIC(worklist_remove(a), "worklist_remove: lock not held");
    workitem* b = item();
    EXPECT_PANIC(workitem_free(b, D_FREEBLKS), "workitem_free: type mismatch");
    acquire_lock(&lk);
    EXPECT_PANIC(worklist_remove(b), "worklist_remove: not on list");
    workhead h = nullptr;
    worklist_insert(&h, b);
    EXPECT_PANIC(worklist_insert(&h, b), "worklist_insert: already on list");
    worklist_remove(b);
    free_lock(&lk);
    workitem_free(b, D_FREEFRAG);
}

TEST_F(SoftdepListTest, KindNames) {
    EXPECT_STREQ(TYPENAME(D_PAGEDEP), "pagedep");
    EXPECT_STREQ(TYPENAME(D_DIRREM), "dirrem");
    EXPECT_STREQ(TYPENAME(13), "???");
    EXPECT_STREQ(TYPENAME(-1), "???");
}

TEST_F(SoftdepListTest, SlowdownAtElevenTenthsOfTheLimit) {
    int saved_max = max_softdeps, saved_dirrem = num_dirrem, saved_inodedep = num_inodedep;
    max_softdeps = 100;
    struct Case {
        int dirrem, inodedep, want;
    } cases[] = {{54, 0, 0}, {55, 0, 1}, {0, 109, 0}, {0, 110, 1}, {54, 109, 0}};
    for (const Case& c : cases) {
        num_dirrem = c.dirrem;
        num_inodedep = c.inodedep;
        EXPECT_EQ(softdep_slowdown(nullptr), c.want) << c.dirrem << " " << c.inodedep;
    }
    max_softdeps = saved_max;
    num_dirrem = saved_dirrem;
    num_inodedep = saved_inodedep;
    EXPECT_PANIC((void)request_cleanup(3, 0), "request_cleanup: unknown type");
}

std::function<void(proc*)> on_switch;
void switch_hook(proc* p) { on_switch(p); }

// A writer over a limit with a short work list sleeps until the syncer or the timer wakes it;
// the timer comes after tickdelay ticks, never fewer than 2; the syncer itself never waits.
TEST_F(SoftdepListTest, ACleanupRequestWaitsForTheTimer) {
    static std::vector<uint32_t> callouts;
    if (callouts.empty()) {
        callouts.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        (void)callout_tables_layout(static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(callouts.data())));
        callout_tables_setup();
    }
    softticks = ticks;
    int saved_delay = tickdelay;
    host::process_world_reset();
    proc me{};
    me.p_pid = 41;
    me.p_stat = PSTATE_RUN;
    me.p_flag = P_RESIDENT;
    me.p_priority = me.p_usrpri = PUSER;
    int ticked = 0;
    on_switch = [&](proc* q) {
        EXPECT_EQ(q->p_wchan, &proc_waiting);
        EXPECT_STREQ(q->p_wmesg, "softupdate");
        EXPECT_EQ(proc_waiting, 1);
        EXPECT_EQ(lk.lkt_held, -1) << "the lock is not held while asleep";
        while (q->p_wchan != nullptr && ticked < 50) {
            {
                SplGuard g(splclock);
                callout_tick();
            }
            softclock();
            ticked++;
        }
        curproc = q;
    };
    host::cpu_switch_hook = switch_hook;
    struct Case {
        int delay, kind, locked, ticks;
        int* pushes;
        int* hits;
        int* requests;
    } cases[] = {
        {0, CLEANUP_INODES, 0, 2, &stat_ino_limit_push, &stat_ino_limit_hit, &req_clear_inodedeps},
        {1, CLEANUP_REMOVALS, 1, 2, &stat_blk_limit_push, &stat_blk_limit_hit, &req_clear_remove},
        {5, CLEANUP_INODES, 1, 5, &stat_ino_limit_push, &stat_ino_limit_hit, &req_clear_inodedeps},
    };
    auto drain = [] {  // the timer re-arms while a woken writer has not run yet: let it lapse
        for (int i = 0; i < 8; i++) {
            {
                SplGuard g(splclock);
                callout_tick();
            }
            softclock();
        }
    };
    for (const Case& c : cases) {
        drain();
        tickdelay = c.delay;
        ticked = 0;
        int pushes = *c.pushes, hits = *c.hits, requests = *c.requests;
        curproc = &me;
        if (c.locked) acquire_lock(&lk);
        EXPECT_EQ(request_cleanup(c.kind, c.locked), 1);
        if (c.locked) {
            EXPECT_NE(lk.lkt_held, -1) << "the caller's lock is given back";
            free_lock(&lk);
        }
        EXPECT_EQ(ticked, c.ticks) << "tickdelay " << c.delay;
        EXPECT_EQ(*c.pushes, pushes + 1);
        EXPECT_EQ(*c.hits, hits + 1);
        EXPECT_EQ(*c.requests, requests + 1);
        EXPECT_EQ(proc_waiting, 0);
        *c.requests = requests;
    }
    // The syncer is never held up.
    static proc syncer{};
    curproc = &syncer;
    (void)softdep_process_worklist(nullptr);
    ticked = 0;
    EXPECT_EQ(request_cleanup(CLEANUP_INODES, 0), 0);
    EXPECT_EQ(ticked, 0);
    host::cpu_switch_hook = nullptr;
    on_switch = nullptr;
    curproc = nullptr;
    drain();
    host::process_world_reset();
    cold = 1;
    tickdelay = saved_delay;
}

}  // namespace
}  // namespace rk
