// Clustered I/O: read-ahead sized by the mount's largest transfer, clusters cut at locked or
// cached neighbours and at the end of the file, and a 64 KB write built from sequential blocks.
#include "bio_fixture.h"

namespace rk::host {
namespace {

constexpr uint64_t kFileBlocks = 40;
constexpr uint64_t kFileSize = kFileBlocks * kIosize;

class Cluster : public BioTest {
protected:
    void SetUp() override {
        BioTest::SetUp();
        v = make_vnode(VREG, true);
    }
    // Reads lbn with the given wanted bytes and sequential count; the synchronous part is
    // completed as a disk interrupt; the read-ahead is left queued.
    int read(daddr_t lbn, long totread, int seqcount, buf** bpp) {
        DiskInterrupt disk;
        return cluster_read(v, kFileSize, lbn, kIosize, nullptr, totread, seqcount, bpp);
    }
    static void drain() {
        while (!FakeFs::queue.empty()) FakeFs::complete(0);
    }
    vnode* v = nullptr;
};

TEST_F(Cluster, ReadBuildsAClusterAndReadsAhead) {
    buf* bp;
    ASSERT_EQ(read(0, 65536, 16, &bp), 0);
    EXPECT_EQ(bp->b_lblkno, 0);
    EXPECT_NE(bp->b_flags & B_CACHE, 0u);
    ASSERT_EQ(FakeFs::queue.size(), 1u) << "the read-ahead cluster is still running";
    EXPECT_EQ(FakeFs::queue[0].count, 65536);
    EXPECT_EQ(FakeFs::queue[0].blkno, 8 * 16 + 64);
    EXPECT_EQ(FakeFs::requests, 2);
    drain();
    for (daddr_t i = 1; i < 16; i++) {
        buf* c = incore(v, i);
        ASSERT_NE(c, nullptr) << i;
        EXPECT_NE(c->b_flags & B_CACHE, 0u) << i;
        EXPECT_EQ((c->b_flags & B_RAM) != 0, i == 1 || i == 7 || i == 8 || i == 15) << i;
    }
    brelse(bp);
    EXPECT_EQ(v->v_numoutput, 0);
    EXPECT_EQ(pbuf_free_count(), 16);

    // Cached without a read-ahead mark: nothing more is read.
    ASSERT_EQ(read(2, 65536, 16, &bp), 0);
    EXPECT_EQ(FakeFs::requests, 2);
    bqrelse(bp);
}

// The last block of the file is read alone, without read-ahead.
TEST_F(Cluster, LastBlockIsReadAlone) {
    buf* bp;
    ASSERT_EQ(read(kFileBlocks - 1, 65536, 16, &bp), 0);
    EXPECT_EQ(FakeFs::requests, 1);
    EXPECT_TRUE(FakeFs::queue.empty());
    brelse(bp);
}

// A locked neighbour ends the cluster before it and is left alone.
TEST_F(Cluster, LockedNeighbourEndsTheCluster) {
    buf* held = getblk(v, 3, kIosize, 0, 0);
    {
        DiskInterrupt disk;
        buf* bp;
        ASSERT_EQ(cluster_read(v, kFileSize, 0, kIosize, nullptr, 65536, 1, &bp), 0);
        EXPECT_EQ(disk.runs(), 1);
        bqrelse(bp);
    }
    EXPECT_EQ(FakeFs::requests, 1);
    EXPECT_EQ(incore(v, 2)->b_flags & B_CACHE, B_CACHE);
    EXPECT_EQ(held->b_flags & (B_READ | B_ASYNC), 0u);
    held->b_flags |= B_INVAL;
    brelse(held);
}

// A block whose first page is still valid (its buffer gone, as after a write-back given up for
// its other page) joins a read cluster: a placeholder page stands in for the valid one during
// the transfer, and the read must not wait on the placeholder.
TEST_F(Cluster, ValidPageInAReadClusterIsLeftOut) {
    ASSERT_EQ(bogus_page->flags & PG_BUSY, 0) << "a read cluster with a valid page would wait for ever";
    buf* two = getblk(v, 2, kIosize, 0, 0);
    vm_page* kept = two->b_pages[0];
    vm_page_set_validclean(kept, 0, PAGE_SIZE);
    two->b_flags |= B_RELBUF;
    brelse(two);
    ASSERT_EQ(incore(v, 2), nullptr);
    buf* bp;
    ASSERT_EQ(read(0, 65536, 16, &bp), 0);
    drain();
    bqrelse(bp);
    buf* c = incore(v, 2);
    ASSERT_NE(c, nullptr) << "block 2 was not in the cluster";
    EXPECT_NE(c->b_flags & B_CACHE, 0u);
    EXPECT_EQ(c->b_pages[0], kept) << "the placeholder was left in the buffer";
    EXPECT_EQ(kept->busy, 0);
}

// Blocks 0..7 written in order at the end of a growing file are delayed and go out as one
// 64 KB transfer when the run is complete.
TEST_F(Cluster, SequentialBlocksAreWrittenAsOneCluster) {
    for (daddr_t lbn = 0; lbn < 8; lbn++) {
        buf* bp = getblk(v, lbn, kIosize, 0, 0);
        vfs_bio_clrbuf(bp);
        bp->b_blkno = lbn * 16 + 64;  // as the file system's allocation maps it
        bp->b_flags |= B_CLUSTEROK;
        cluster_write(bp, static_cast<uint64_t>(lbn + 1) * kIosize, lbn + 1);
        if (lbn < 7) EXPECT_EQ(FakeFs::requests, 0) << lbn;
    }
    ASSERT_EQ(FakeFs::queue.size(), 1u);
    EXPECT_EQ(FakeFs::queue[0].count, 65536);
    EXPECT_EQ(FakeFs::queue[0].blkno, 64);
    EXPECT_FALSE(FakeFs::queue[0].read);
    EXPECT_EQ(numdirtybuffers, 0);
    EXPECT_EQ(v->v_numoutput, 9);
    drain();
    EXPECT_EQ(v->v_numoutput, 0);
    EXPECT_EQ(runningbufspace, 0);
    for (daddr_t lbn = 0; lbn < 8; lbn++) EXPECT_EQ(incore(v, lbn)->b_qindex, QUEUE_CLEAN);
    EXPECT_EQ(pbuf_free_count(), 16);
}

// cluster_wbuild over one block writes it alone; the buffer daemon clusters dirty neighbours.
TEST_F(Cluster, WbuildOfOneBlockAndDaemonClustering) {
    for (daddr_t lbn = 0; lbn < 4; lbn++) {
        buf* bp = getblk(v, lbn, kIosize, 0, 0);
        vfs_bio_clrbuf(bp);
        bp->b_flags |= B_CLUSTEROK;
        bdwrite(bp);
    }
    EXPECT_EQ(cluster_wbuild(v, kIosize, 3, 1), kIosize);
    ASSERT_EQ(FakeFs::queue.size(), 1u);
    EXPECT_EQ(FakeFs::queue[0].count, kIosize);
    drain();
    EXPECT_EQ(flushbufqueues(), 1);
    ASSERT_EQ(FakeFs::queue.size(), 1u);
    EXPECT_EQ(FakeFs::queue[0].count, 3 * kIosize) << "blocks 0-2 in one transfer";
    drain();
    EXPECT_EQ(numdirtybuffers, 0);
}

}  // namespace
}  // namespace rk::host
