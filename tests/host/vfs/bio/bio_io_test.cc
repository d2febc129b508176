// Buffer I/O: the order of a vnode's dirty list, completion errors, failed writes, background
// writes, and the dirty-buffer throttles (bwillwrite and the buffer daemon's pass).
#include "bio_fixture.h"

#include <algorithm>

#include "kern/kernel.h"
#include "vm/object/vnode_pager.h"

namespace rk::host {
namespace {

using BufIo = BioTest;

// Logical-block order with meta-data last; the vnode goes on the wheel a file delay ahead and
// leaves it when its last dirty buffer is written.
TEST_F(BufIo, DirtyListOrderAndTheSyncerWheel) {
    dirty_block(vp, 6, 6);
    dirty_block(vp, 7, 7);
    dirty_block(vp, -12, 12);
    dirty_block(vp, 0, 0);
    EXPECT_EQ(dirty_order(vp), (std::vector<daddr_t>{0, 6, 7, -12}));
    EXPECT_EQ(FakeFs::bmap_calls, 4) << "each bdwrite maps its block once";
    EXPECT_NE(vp->v_flag & VONWORKLIST, 0u);
    EXPECT_EQ(syncer_workitem_pending[30].first(), vp);
    EXPECT_EQ(incore(vp, 6)->b_blkno, 6 * 16 + 64);
    // Dirtying a mapped buffer again maps nothing.
    buf* bp = getblk(vp, 6, kIosize, 0, 0);
    bdwrite(bp);
    EXPECT_EQ(FakeFs::bmap_calls, 4);

    vnode* dir = make_vnode(VDIR);
    dirty_block(dir, 0, 1);
    EXPECT_EQ(syncer_workitem_pending[29].first(), dir);

    FakeFs::immediate = true;
    for (vnode* v : {vp, dir}) {
        while (buf* d = v->v_dirtyblkhd.first()) {
            ASSERT_EQ(lockmgr(&d->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
            bremfree(d);
            ASSERT_EQ(bwrite(d), 0);
        }
        EXPECT_EQ(v->v_flag & VONWORKLIST, 0u);
    }
    EXPECT_TRUE(syncer_workitem_pending[29].empty());
    EXPECT_TRUE(syncer_workitem_pending[30].empty());
    EXPECT_EQ(FakeFs::sectors.count(0 * 16 + 64), 1u);
    EXPECT_EQ(FakeFs::sectors[7 * 16 + 64][0], 7);
}

// biowait gives the buffer's error, EIO for a failure without one; a failed read is discarded.
TEST_F(BufIo, BiowaitErrors) {
    struct Case {
        int error;
        int want;
    };
    for (const Case& c : {Case{-1, 0}, Case{0, EIO}, Case{ENOSPC, ENOSPC}}) {
        SCOPED_TRACE(c.error);
        DiskInterrupt disk(c.error);
        buf* bp;
        EXPECT_EQ(bread(vp, 1, kIosize, nullptr, &bp), c.want);
        EXPECT_EQ(disk.runs(), 1);
        EXPECT_EQ(bp->b_flags & B_DONE, B_DONE);
        brelse(bp);
        EXPECT_EQ(incore(vp, 1) != nullptr, c.want == 0);
        if (c.want == 0) {
            buf* cached = incore(vp, 1);
            ASSERT_EQ(lockmgr(&cached->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
            bremfree(cached);
            cached->b_flags |= B_INVAL;
            brelse(cached);
        }
    }
}

// A failed asynchronous write comes back as a delayed write with B_ERROR cleared; a write that
// keeps failing is given up after a few tries, and a device that is gone at once.
TEST_F(BufIo, FailedWritesAreRetriedThenGivenUp) {
    buf* bp = dirty_block(vp, 4, 4);
    ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
    bremfree(bp);
    bawrite(bp);
    EXPECT_EQ(numdirtybuffers, 0);
    ASSERT_EQ(FakeFs::queue.size(), 1u);
    FakeFs::complete(0, EIO);
    EXPECT_EQ(bp->b_qindex, QUEUE_DIRTY);
    EXPECT_EQ(bp->b_flags & (B_DELWRI | B_ERROR), B_DELWRI);
    EXPECT_EQ(numdirtybuffers, 1);
    EXPECT_EQ(dirty_order(vp), std::vector<daddr_t>{4});

    FakeFs::immediate = true;
    FakeFs::fail_error = EIO;
    int tries = 1;
    while (incore(vp, 4) != nullptr) {
        ASSERT_LT(tries, 10) << "the write is retried for ever";
        ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
        bremfree(bp);
        EXPECT_EQ(bwrite(bp), EIO);
        tries++;
    }
    EXPECT_EQ(tries, kWriteRetries);
    EXPECT_EQ(numdirtybuffers, 0);
    EXPECT_TRUE(vp->v_dirtyblkhd.empty());
    EXPECT_EQ(vp->v_flag & VONWORKLIST, 0u);
    EXPECT_NE(host::console_take().find("write of block 4 failed 4 times (error 5): data lost"), std::string::npos);

    FakeFs::fail_error = ENXIO;
    bp = dirty_block(vp, 5, 5);
    ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
    bremfree(bp);
    EXPECT_EQ(bwrite(bp), ENXIO);
    EXPECT_EQ(incore(vp, 5), nullptr) << "a device that is gone takes no retry";
    EXPECT_EQ(numdirtybuffers, 0);
}

// A write given up is told once to every writer that was there when it was lost (each open
// file keeps what it has been told), and not to one opened after.
TEST_F(BufIo, AWriteGivenUpIsToldOnceToEachWriter) {
    uint16_t first = vnode_pager_wblost(vp), second = first;
    FakeFs::immediate = true;
    FakeFs::fail_error = ENXIO;
    buf* bp = dirty_block(vp, 5, 5);
    ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
    bremfree(bp);
    EXPECT_EQ(bwrite(bp), ENXIO);
    EXPECT_NE(host::console_take().find("data lost"), std::string::npos);
    uint16_t opened_after = vnode_pager_wblost(vp);
    EXPECT_EQ(vnode_pager_wberror(vp, 0, &first), ENXIO);
    EXPECT_EQ(vnode_pager_wberror(vp, 0, &first), 0) << "a writer told twice";
    EXPECT_EQ(vnode_pager_wberror(vp, 0, &second), ENXIO) << "the second writer was not told";
    EXPECT_EQ(vnode_pager_wberror(vp, 0, &opened_after), 0) << "told of a loss before it opened";
}

// Writers stop at hidirtybuffers; when every write fails the buffers are given up in the end,
// so bwillwrite returns instead of wedging every writer.
TEST_F(BufIo, BwillwriteReturnsEvenWhenEveryWriteFails) {
    daddr_t lbn = 0;
    while (numdirtybuffers < hidirtybuffers - 1) dirty_block(vp, lbn++, 1);
    {
        DiskInterrupt disk;
        bwillwrite();
        EXPECT_EQ(disk.runs(), 0) << "below the limit nothing waits";
    }
    dirty_block(vp, lbn++, 1);
    EXPECT_EQ(bd_request, 1) << "the daemon was asked at the midpoint";
    int handled = 0;
    host::PendingInterrupt daemon(SWI_VM, [&] {
        handled++;
        if (!FakeFs::queue.empty())
            FakeFs::complete(0, EIO);
        else
            (void)flushbufqueues();
    }, SWI_MASK(SWI_VM));
    bwillwrite();
    EXPECT_LT(numdirtybuffers, hidirtybuffers);
    EXPECT_GT(handled, 0);
    FakeFs::immediate = true;
    FakeFs::fail_error = -1;
    while (!FakeFs::queue.empty()) FakeFs::complete(0);
    host::console_take();
}

// One pass of the buffer daemon writes down to lodirtybuffers and then sleeps a second; above
// it with nothing it may write, half a second.
TEST_F(BufIo, BufferDaemonHysteresis) {
    FakeFs::immediate = true;
    daddr_t lbn = 0;
    while (numdirtybuffers < hidirtybuffers) dirty_block(vp, lbn++, 2);
    const char* wmesg = nullptr;
    EXPECT_EQ(buf_daemon_pass(&wmesg), hz);
    EXPECT_STREQ(wmesg, "psleep");
    EXPECT_EQ(numdirtybuffers, lodirtybuffers);
    EXPECT_EQ(bd_request, 0);
    EXPECT_EQ(runningbufspace, 0);

    dirty_block(vp, lbn++, 3);
    for (buf* bp : vp->v_dirtyblkhd) bp->b_xflags |= BX_BKGRDINPROG;
    EXPECT_EQ(buf_daemon_pass(&wmesg), hz / 2);
    EXPECT_STREQ(wmesg, "qsleep");
    EXPECT_EQ(numdirtybuffers, lodirtybuffers + 1);
    for (buf* bp : vp->v_dirtyblkhd) bp->b_xflags &= ~BX_BKGRDINPROG;
}

// A buffer that may be written in the background is written through a copy and stays usable
// on the locked queue; an asynchronous write meanwhile becomes a delayed write, a synchronous
// one waits for the copy.
TEST_F(BufIo, BackgroundWrites) {
    buf* bp = dirty_block(vp, 9, 0x39);
    ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
    bremfree(bp);
    bp->b_xflags |= BX_BKGRDWRITE;
    bawrite(bp);
    ASSERT_EQ(FakeFs::queue.size(), 1u);
    buf* copy = FakeFs::queue[0].bp;
    EXPECT_NE(copy, bp);
    EXPECT_EQ(bp->b_qindex, QUEUE_LOCKED);
    EXPECT_NE(bp->b_xflags & BX_BKGRDINPROG, 0);
    EXPECT_EQ(numdirtybuffers, 0);
    EXPECT_EQ(vp->v_numoutput, 1);

    // Dirtied again and written asynchronously while the copy runs: delayed.
    buf* again = getblk(vp, 9, kIosize, 0, 0);
    ASSERT_EQ(again, bp);
    bp->b_data[0] = 0x40;
    bawrite(bp);
    EXPECT_EQ(FakeFs::queue.size(), 1u);
    EXPECT_EQ(numdirtybuffers, 1);

    // A synchronous write waits for the copy, then writes.
    again = getblk(vp, 9, kIosize, 0, 0);
    DiskInterrupt disk;
    EXPECT_EQ(bwrite(again), 0);
    EXPECT_EQ(disk.runs(), 2);
    EXPECT_EQ(FakeFs::sectors[9 * 16 + 64][0], 0x40);
    EXPECT_EQ(bp->b_xflags & BX_BKGRDINPROG, 0);
    EXPECT_EQ(bp->b_qindex, QUEUE_CLEAN);
    EXPECT_EQ(numdirtybuffers, 0);
    EXPECT_EQ(vp->v_numoutput, 0);
    EXPECT_EQ(copy->b_vp, nullptr) << "the copy is discarded";
}

// A failed background write leaves the buffer dirty again: the copy's failure is not lost.
TEST_F(BufIo, FailedBackgroundWriteRedirtiesTheBuffer) {
    buf* bp = dirty_block(vp, 9, 0x39);
    ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
    bremfree(bp);
    bp->b_xflags |= BX_BKGRDWRITE;
    bawrite(bp);
    EXPECT_EQ(numdirtybuffers, 0);
    FakeFs::complete(0, EIO);
    EXPECT_EQ(bp->b_flags & (B_DELWRI | B_LOCKED), B_DELWRI);
    EXPECT_EQ(bp->b_qindex, QUEUE_DIRTY);
    EXPECT_EQ(numdirtybuffers, 1);
    EXPECT_EQ(dirty_order(vp), std::vector<daddr_t>{9});
    EXPECT_EQ(vp->v_numoutput, 0);
}

// Asynchronous writes completed out of order: each completion releases its own buffer and
// gives back its pending write and running space.
TEST_F(BufIo, AsyncWriteCompletionInAnyOrder) {
    buf* a = dirty_block(vp, 1, 1);
    buf* b = dirty_block(vp, 2, 2);
    for (buf* bp : {a, b}) {
        ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
        bremfree(bp);
        bawrite(bp);
    }
    EXPECT_EQ(vp->v_numoutput, 2);
    EXPECT_EQ(runningbufspace, 2 * kIosize);
    FakeFs::complete(1);
    EXPECT_EQ(b->b_qindex, QUEUE_CLEAN);
    EXPECT_EQ(a->b_qindex, QUEUE_NONE);
    EXPECT_EQ(vp->v_numoutput, 1);
    FakeFs::complete(0);
    EXPECT_EQ(vp->v_numoutput, 0);
    EXPECT_EQ(runningbufspace, 0);
    EXPECT_TRUE(vp->v_dirtyblkhd.empty());
}

}  // namespace
}  // namespace rk::host

namespace rk::host {
namespace {

// A file whose every write fails is closed (vinvalbuf with save): the writes are tried a few
// times, then given up; no "dirty bufs" panic and no buffer left behind.
TEST_F(BufIo, VinvalbufOfAFileWhoseWritesFail) {
    FakeFs::immediate = true;
    FakeFs::fail_error = EIO;
    FakeFs::fsync_hook = [](vnode* v, int) {
        std::vector<buf*> dirty;
        for (buf* bp : v->v_dirtyblkhd) dirty.push_back(bp);
        for (buf* bp : dirty) {
            EXPECT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
            bremfree(bp);
            bp->b_flags |= B_ASYNC;
            (void)bwrite(bp);  // a careless file system: errors ignored, asynchronous writes
        }
        return 0;
    };
    for (daddr_t lbn = 0; lbn < 3; lbn++) dirty_block(vp, lbn, 1);
    EXPECT_EQ(vinvalbuf(vp, V_SAVE, nullptr, nullptr, 0, 0), 0);
    EXPECT_TRUE(vp->v_dirtyblkhd.empty());
    EXPECT_TRUE(vp->v_cleanblkhd.empty());
    EXPECT_EQ(numdirtybuffers, 0);
    EXPECT_NE(host::console_take().find("data lost"), std::string::npos);
}

// Truncation drops the blocks past the new end, with their holds; invalidation then drops
// the rest, clean and dirty alike when nothing is to be saved.
TEST_F(BufIo, TruncatingAndInvalidatingDropTheirBuffers) {
    for (daddr_t lbn = 0; lbn < 3; lbn++) brelse(getblk(vp, lbn, kIosize, 0, 0));
    dirty_block(vp, 3, 2);
    EXPECT_EQ(vp->v_holdcnt, 4) << "one hold per buffer";
    EXPECT_EQ(vtruncbuf(vp, nullptr, nullptr, 2 * kIosize, kIosize), 0);
    std::vector<daddr_t> clean;
    for (buf* b : vp->v_cleanblkhd) clean.push_back(b->b_lblkno);
    std::sort(clean.begin(), clean.end());
    EXPECT_EQ(clean, (std::vector<daddr_t>{0, 1})) << "blocks past the new end are discarded";
    EXPECT_TRUE(vp->v_dirtyblkhd.empty());
    EXPECT_EQ(numdirtybuffers, 0);
    EXPECT_EQ(vp->v_holdcnt, 2);
    dirty_block(vp, 1, 3);
    EXPECT_EQ(vinvalbuf(vp, 0, nullptr, nullptr, 0, 0), 0);
    EXPECT_TRUE(vp->v_cleanblkhd.empty());
    EXPECT_TRUE(vp->v_dirtyblkhd.empty());
    EXPECT_EQ(vp->v_holdcnt, 0);
    EXPECT_TRUE(FakeFs::queue.empty()) << "nothing written";
}

}  // namespace
}  // namespace rk::host
