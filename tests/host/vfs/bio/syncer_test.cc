// The syncer wheel: placement of vnodes and of mounts' syncer vnodes, the rush limit, and one
// second's pass over a slot.
#include "bio_fixture.h"

#include "vfs/vnode/vnode_if.h"

namespace rk::host {
namespace {

using Syncer = BioTest;

TEST_F(Syncer, WorklistPlacement) {
    syncer_delayno = 10;
    vn_syncer_add_to_worklist(vp, 45);
    EXPECT_EQ(syncer_workitem_pending[8].first(), vp) << "45 s is capped at 30";
    EXPECT_NE(vp->v_flag & VONWORKLIST, 0u);
    vn_syncer_add_to_worklist(vp, 3);
    EXPECT_TRUE(syncer_workitem_pending[8].empty()) << "moved, not added twice";
    EXPECT_EQ(syncer_workitem_pending[13].first(), vp);
    SyncerSlot::remove(vp);
    vp->v_flag &= ~VONWORKLIST;
}

TEST_F(Syncer, SyncerVnodesAreSpreadOverTheWheel) {
    syncer_vnode_placement_reset();
    std::vector<int> got;
    for (int i = 0; i < 12; i++) got.push_back(syncer_vnode_next_delay());
    EXPECT_EQ(got, (std::vector<int>{16, 8, 24, 4, 12, 20, 28, 2, 6, 10, 14, 18}));
    syncer_vnode_placement_reset();
}

TEST_F(Syncer, RushIsBounded) {
    int granted = 0;
    for (int i = 0; i < 20; i++) granted += speedup_syncer();
    EXPECT_EQ(granted, 15);
    EXPECT_EQ(rushjob, 15);
    rushjob = 0;
}

// One pass: a dirty vnode is written back; one its fsync leaves dirty, or that is locked, is
// requeued a full delay later; a slot of vnodes that cannot clean is an inconsistency.
TEST_F(Syncer, SlotPass) {
    static int fsyncs;
    static vnode* cleans;
    fsyncs = 0;
    cleans = vp;
    FakeFs::fsync_hook = [](vnode* v, int waitfor) {
        fsyncs++;
        EXPECT_EQ(waitfor, MNT_LAZY);
        while (v == cleans && !v->v_dirtyblkhd.empty()) {
            buf* bp = v->v_dirtyblkhd.first();
            EXPECT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
            bremfree(bp);
            EXPECT_EQ(bwrite(bp), 0);
        }
        return 0;
    };
    FakeFs::immediate = true;
    vnode* lazy = make_vnode(VREG);
    vnode* locked = make_vnode(VREG);
    FakeFs::locked_vnode = locked;
    for (vnode* v : {vp, lazy, locked}) dirty_block(v, 0, 1);
    ASSERT_EQ(syncer_workitem_pending[filedelay].first(), locked);
    syncer_delayno = filedelay;
    sched_sync_slot();
    EXPECT_EQ(syncer_delayno, filedelay + 1);
    EXPECT_TRUE(syncer_workitem_pending[filedelay].empty());
    EXPECT_EQ(fsyncs, 2) << "the locked vnode is not synced";
    EXPECT_EQ(vp->v_flag & VONWORKLIST, 0u) << "written back, off the wheel";
    int later = (filedelay + 1 + syncdelay) & syncer_mask;
    std::vector<vnode*> requeued;
    for (vnode* v : syncer_workitem_pending[later]) requeued.push_back(v);
    EXPECT_EQ(requeued, (std::vector<vnode*>{lazy, locked}));
}

TEST_F(Syncer, CleanVnodeLeftInItsSlotPanics) {
    vn_syncer_add_to_worklist(vp, 0);
    EXPECT_PANIC(sched_sync_slot(), "sched_sync: fsync failed vp");
    SyncerSlot::remove(vp);
    vp->v_flag &= ~VONWORKLIST;
}

TEST_F(Syncer, SyncerVnodeOperations) {
    vnode* sv = make_vnode(VNON);
    mnt.mnt_syncer = sv;
    vn_syncer_add_to_worklist(sv, 5);
    vop_fsync_args fa{nullptr, sv, nullptr, MNT_WAIT, nullptr};
    EXPECT_EQ(sync_fsync(&fa), 0);
    EXPECT_EQ(syncer_workitem_pending[5].first(), sv) << "only a lazy sync does anything";
    vop_reclaim_args ra{nullptr, sv, nullptr};
    EXPECT_EQ(sync_reclaim(&ra), 0);
    EXPECT_EQ(mnt.mnt_syncer, nullptr);
    EXPECT_EQ(sv->v_flag & VONWORKLIST, 0u);
    EXPECT_TRUE(syncer_workitem_pending[5].empty());
}

}  // namespace
}  // namespace rk::host
