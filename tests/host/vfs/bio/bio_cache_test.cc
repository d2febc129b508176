// The buffer cache: limits by header count, finding and resizing buffers, release placement
// on the free queues and reuse of buffer address space.
#include "bio_fixture.h"
#include "ddb/ddb.h"

namespace rk::host {
namespace {

// The limits follow from the header count; halving hidirtybuffers only on small caches.
TEST(BufLimits, SmallAndLargeCaches) {
    struct Case {
        int nbuf, hibufspace, hidirty, lodirty, lofree, hifree, hashlen;
    };
    const Case cases[] = {
        {50, 50 * 16384 * 3 / 4, 16, 8, 7, 14, 16},
        {2000, 2000 * 16384 - 655360, 520, 260, 116, 232, 512},
        {1, 16384 * 3 / 4, 0, 0, 5, 10, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nbuf);
        BufLimits l = buf_limits(c.nbuf);
        EXPECT_EQ(l.maxbufspace, c.nbuf * 16384);
        EXPECT_EQ(l.hibufspace, c.hibufspace);
        EXPECT_EQ(l.lobufspace, c.hibufspace - 65536);
        EXPECT_EQ(l.maxbufmallocspace, c.hibufspace / 20);
        EXPECT_EQ(l.hidirtybuffers, c.hidirty);
        EXPECT_EQ(l.lodirtybuffers, c.lodirty);
        EXPECT_EQ(l.lofreebuffers, c.lofree);
        EXPECT_EQ(l.hifreebuffers, c.hifree);
        EXPECT_EQ(l.hashlen, c.hashlen);
    }
}

using BufCache = BioTest;

TEST_F(BufCache, StartsEmptyWithLimitsSet) {
    EXPECT_EQ(numfreebuffers, kNbuf);
    EXPECT_EQ(hidirtybuffers, buf_limits(kNbuf).hidirtybuffers);
    int n = 0;
    for (buf* bp : bufqueues[QUEUE_EMPTY]) {
        EXPECT_EQ(bp->b_flags, B_INVAL);
        EXPECT_EQ(bp->b_dev, nullptr);
        n++;
    }
    EXPECT_EQ(n, kNbuf);
}

// A miss makes a locked buffer without B_CACHE; read and released, the next getblk hits it.
TEST_F(BufCache, GetblkMissThenHit) {
    buf* bp = getblk(vp, 3, kIosize, 0, 0);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->b_flags & (B_CACHE | B_DONE), 0u);
    EXPECT_EQ(bp->b_lblkno, 3);
    EXPECT_EQ(bp->b_offset, 3 * kIosize);
    EXPECT_EQ(bp->b_vp, vp);
    EXPECT_EQ(vp->v_holdcnt, 1);
    EXPECT_EQ(incore(vp, 3), bp);
    EXPECT_EQ(numfreebuffers, kNbuf - 1);
    bp->b_flags |= B_INVAL;
    brelse(bp);
    EXPECT_EQ(incore(vp, 3), nullptr);

    FakeFs::immediate = true;
    buf* rbp;
    ASSERT_EQ(bread(vp, 3, kIosize, nullptr, &rbp), 0);
    EXPECT_EQ(FakeFs::requests, 1);
    EXPECT_EQ(static_cast<uint8_t>(rbp->b_data[0]), 3) << "sector 3 read";
    bqrelse(rbp);
    buf* again;
    ASSERT_EQ(bread(vp, 3, kIosize, nullptr, &again), 0);
    EXPECT_EQ(again, rbp);
    EXPECT_NE(again->b_flags & B_CACHE, 0u);
    EXPECT_EQ(FakeFs::requests, 1) << "the second read is a hit";
    brelse(again);
}

TEST_F(BufCache, GetblkSizeLimit) {
    buf* bp = getblk(vp, 0, MAXBSIZE, 0, 0);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->b_kvasize, MAXBSIZE);
    brelse(bp);
    EXPECT_PANIC(getblk(vp, 1, MAXBSIZE + 1, 0, 0), "getblk: size(65537) > MAXBSIZE(65536)\n");
}

// A cached plain buffer asked for at another size is written out (B_NOCACHE) and made anew;
// a dirty one's data reaches the disk first.
TEST_F(BufCache, GetblkResizeOfACachedBuffer) {
    FakeFs::immediate = true;
    buf* bp = dirty_block(vp, 2, 0x5a, 4096);
    EXPECT_EQ(numdirtybuffers, 1);
    buf* nbp = getblk(vp, 2, kIosize, 0, 0);
    ASSERT_NE(nbp, nullptr);
    EXPECT_EQ(nbp->b_bcount, kIosize);
    EXPECT_EQ(numdirtybuffers, 0);
    EXPECT_EQ(FakeFs::sectors.size(), 8u) << "the old 4 KB were written";
    EXPECT_EQ(FakeFs::sectors.begin()->second[0], 0x5a);
    EXPECT_EQ(nbp->b_flags & B_CACHE, 0u);
    (void)bp;
    brelse(nbp);
}

// Where brelse and bqrelse put a buffer, by its flags.
TEST_F(BufCache, ReleasePlacement) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool q;  // bqrelse instead of brelse
        uint16_t queue;
        bool head;
        bool hashed;
    };
    const Case cases[] = {
        {"plain", 0, false, QUEUE_CLEAN, false, true},
        {"aged", B_AGE, false, QUEUE_CLEAN, true, true},
        {"invalid", B_INVAL, false, QUEUE_EMPTYKVA, true, false},
        {"nocache", B_NOCACHE, false, QUEUE_EMPTYKVA, true, false},
        {"locked", B_LOCKED, false, QUEUE_LOCKED, false, true},
        {"failed read", B_READ | B_ERROR, false, QUEUE_EMPTYKVA, true, false},
        {"q plain", 0, true, QUEUE_CLEAN, false, true},
        {"q locked", B_LOCKED, true, QUEUE_LOCKED, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buf* bp = getblk(vp, 10, 4096, 0, 0);
        bp->b_flags |= c.flags;
        if (c.q)
            bqrelse(bp);
        else
            brelse(bp);
        EXPECT_EQ(bp->b_qindex, c.queue);
        EXPECT_EQ(c.head ? bufqueues[c.queue].first() : bufqueues[c.queue].last(), bp);
        EXPECT_EQ(incore(vp, 10) == bp, c.hashed);
        EXPECT_EQ(bp->b_flags & (B_AGE | B_NOCACHE | B_ASYNC | B_RELBUF), 0u);
        bp = incore(vp, 10);
        if (bp != nullptr) {
            ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
            bremfree(bp);
            bp->b_flags &= ~B_LOCKED;
            bp->b_flags |= B_INVAL;
            brelse(bp);
        }
        EXPECT_EQ(numfreebuffers, kNbuf);
    }
}

// Delayed writes go to the dirty queue: tail normally, head when aged; they are not free.
TEST_F(BufCache, DirtyBuffersAreQueuedDirtyAndNotFree) {
    buf* a = dirty_block(vp, 1, 1);
    buf* b = dirty_block(vp, 2, 2);
    EXPECT_EQ(bufqueues[QUEUE_DIRTY].first(), a);
    EXPECT_EQ(bufqueues[QUEUE_DIRTY].last(), b);
    EXPECT_EQ(numfreebuffers, kNbuf - 2);
    EXPECT_EQ(numdirtybuffers, 2);
    buf* c = getblk(vp, 3, kIosize, 0, 0);
    c->b_flags |= B_AGE;
    bdirty(c);
    brelse(c);
    EXPECT_EQ(bufqueues[QUEUE_DIRTY].first(), c);
    EXPECT_EQ(numfreebuffers, kNbuf - 3);
}

// An emptied buffer keeps its window (queue 4) and is taken first, window and all.
TEST_F(BufCache, AddressSpaceIsReusedBeforeNewSpace) {
    buf* bp = getblk(vp, 0, kIosize, 0, 0);
    caddr_t kva = bp->b_kvabase;
    EXPECT_EQ(bp->b_kvasize, BKVASIZE);
    EXPECT_EQ(bufspace, BKVASIZE);
    int reuse = bufreusecnt;
    bp->b_flags |= B_INVAL;
    brelse(bp);
    EXPECT_EQ(bp->b_qindex, QUEUE_EMPTYKVA);
    buf* nbp = getblk(vp, 7, kIosize, 0, 0);
    EXPECT_EQ(nbp, bp);
    EXPECT_EQ(nbp->b_kvabase, kva);
    EXPECT_EQ(bufreusecnt, reuse) << "the same window, no new allocation";
    EXPECT_EQ(bufspace, BKVASIZE);
    // A larger size needs a new, larger window.
    nbp->b_flags |= B_INVAL;
    brelse(nbp);
    buf* big = getblk(vp, 8, 3 * BKVASIZE, 0, 0);
    EXPECT_EQ(big, bp);
    EXPECT_EQ(big->b_kvasize, 3 * BKVASIZE);
    EXPECT_EQ(bufspace, 3 * BKVASIZE);
    EXPECT_EQ(bufreusecnt, reuse + 1);
    brelse(big);
}

// Past lobufspace, clean buffers are recycled instead of empty headers taking new space, and
// bufspace never passes hibufspace.
TEST_F(BufCache, CleanBuffersAreRecycledPastTheLowWater) {
    int made = 0;
    while (bufspace + BKVASIZE < lobufspace) {
        buf* bp = getblk(vp, made++, kIosize, 0, 0);
        bqrelse(bp);
    }
    buf* first = bufqueues[QUEUE_CLEAN].first();
    daddr_t old = first->b_lblkno;
    int space = bufspace;
    for (int i = 0; i < 8; i++) bqrelse(getblk(vp, 10000 + i, kIosize, 0, 0));
    EXPECT_LE(bufspace, space + BKVASIZE);
    EXPECT_LT(bufspace, hibufspace);
    EXPECT_EQ(incore(vp, old), nullptr) << "the oldest clean buffer was recycled";
}

// Small plain buffers take malloc'd memory; growing one moves its contents into pages.
TEST_F(BufCache, SmallBuffersAreMallocedAndGrowIntoPages) {
    buf* bp = getblk(vp, 5, 1024, 0, 0);
    EXPECT_NE(bp->b_flags & B_MALLOC, 0u);
    EXPECT_EQ(bufmallocspace, 1024);
    memset(bp->b_data, 0x77, 1024);
    allocbuf(bp, 6000);
    EXPECT_EQ(bp->b_flags & B_MALLOC, 0u);
    EXPECT_EQ(bufmallocspace, 0);
    EXPECT_EQ(bp->b_bufsize, 8192);
    EXPECT_EQ(bp->b_npages, 2);
    EXPECT_EQ(static_cast<uint8_t>(bp->b_data[1023]), 0x77);
    allocbuf(bp, 100);
    EXPECT_EQ(bp->b_npages, 1);
    EXPECT_EQ(bp->b_bufsize, 4096);
    brelse(bp);
}

// A VM-backed buffer takes the object's pages; valid pages give B_CACHE without a read, and a
// discarded buffer's pages stay in the object.
TEST_F(BufCache, VmBackedBuffersShareTheObjectsPages) {
    vnode* v = make_vnode(VREG, true);
    buf* bp = getblk(v, 1, kIosize, 0, 0);
    EXPECT_NE(bp->b_flags & B_VMIO, 0u);
    EXPECT_EQ(bp->b_npages, 2);
    EXPECT_EQ(bp->b_pages[0], vm_page_lookup(v->v_object, 2));
    EXPECT_EQ(bp->b_flags & B_CACHE, 0u);
    for (int i = 0; i < 2; i++) EXPECT_EQ(bp->b_pages[i]->wire_count, 1);
    vfs_bio_clrbuf(bp);
    for (int i = 0; i < 2; i++) EXPECT_EQ(bp->b_pages[i]->valid, VM_PAGE_BITS_ALL);
    bp->b_flags |= B_RELBUF;
    brelse(bp);
    EXPECT_EQ(vm_page_lookup(v->v_object, 2)->wire_count, 0);
    EXPECT_EQ(v->v_holdcnt, 0);
    buf* again = getblk(v, 1, kIosize, 0, 0);
    EXPECT_NE(again->b_flags & B_CACHE, 0u) << "fully valid pages need no read";
    brelse(again);
}

// A file's metadata block (negative block number) given up with B_NOCACHE leaves its pages
// invalid, as a data block does: the next buffer of that name must not find the old contents
// as valid (a freed indirect block's pointers becoming the next indirect block's).
TEST_F(BufCache, NoCacheReleaseInvalidatesMetadataPagesToo) {
    vnode* v = make_vnode(VREG, true);
    for (daddr_t lbn : {daddr_t{1}, daddr_t{-12}}) {
        buf* bp = getblk(v, lbn, kIosize, 0, 0);
        ASSERT_NE(bp->b_flags & B_VMIO, 0u);
        vfs_bio_clrbuf(bp);
        bp->b_flags |= B_RELBUF;  // the buffer goes, its valid pages stay
        brelse(bp);
        bp = getblk(v, lbn, kIosize, 0, 0);
        EXPECT_NE(bp->b_flags & B_CACHE, 0u) << lbn;
        bp->b_flags |= B_INVAL | B_NOCACHE;
        brelse(bp);
        buf* again = getblk(v, lbn, kIosize, 0, 0);
        EXPECT_EQ(again->b_flags & B_CACHE, 0u) << "block " << lbn << " found valid after it was given up";
        again->b_flags |= B_INVAL | B_NOCACHE;
        brelse(again);
    }
}

// vfs_bio_clrbuf of a 2 KB buffer at the start of a page whose first chunk is valid zeroes
// all of it and makes all four chunks valid.
TEST_F(BufCache, ClrbufOfAPartlyValidSmallBuffer) {
    vnode* v = make_vnode(VREG, true);
    mnt.mnt_stat.f_iosize = 2048;
    buf* bp = getblk(v, 0, 2048, 0, 0);
    vm_page* m = bp->b_pages[0];
    m->valid = 0x1;
    m->flags &= ~PG_ZERO;
    memset(bp->b_data, 0xee, 2048);
    vfs_bio_clrbuf(bp);
    for (int i = 0; i < 2048; i++) ASSERT_EQ(bp->b_data[i], 0) << i;
    EXPECT_EQ(m->valid, 0x0f);
    EXPECT_EQ(bp->b_resid, 0);
    bp->b_flags |= B_INVAL;
    brelse(bp);
}

// The debugger's show commands: a buffer by its address (flags by name, counts, its pages),
// the usage line without one, and the locked-vnode listing.
TEST_F(BufCache, DebuggerShowsABufferAndTheLockedVnodes) {
    const db_command_entry* show = db_show_command("buffer");
    ASSERT_NE(show, nullptr);
    (void)console_take();
    show->fcn(0, false, -1, "");
    EXPECT_EQ(console_take(), "usage: show buffer <addr>\n");
    vnode* v = make_vnode(VREG, true);
    buf* bp = getblk(v, 1, kIosize, 0, 0);
    bp->b_flags |= B_AGE;
    show->fcn(static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(bp)), true, -1, "");
    std::string out = console_take();
    char want[64];
    snprintf(want, sizeof want, "b_flags = 0x%x<age,", bp->b_flags);
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    EXPECT_NE(out.find("b_bufsize = 8192, b_bcount = 8192, b_resid = 0\nb_dev = (-1,-1)"), std::string::npos) << out;
    EXPECT_NE(out.find("b_npages = 2, pages(OBJ, IDX, PA): ("), std::string::npos) << out;
    EXPECT_NE(out.find("),("), std::string::npos) << "the pages are separated by commas: " << out;
    bp->b_flags |= B_INVAL;
    brelse(bp);

    const db_command_entry* locked = db_show_command("lockedvnodes");
    ASSERT_NE(locked, nullptr);
    locked->fcn(0, false, -1, "");
    EXPECT_EQ(console_take().rfind("Locked vnodes\n", 0), 0u);
    EXPECT_EQ(db_show_command("nosuch"), nullptr);
}

}  // namespace
}  // namespace rk::host
