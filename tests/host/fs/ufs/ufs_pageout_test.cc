// A file's indirect blocks while memory is short, as the page-out daemon's write-backs of mapped
// stores meet them: buffers released clean and made again from their pages.
#include "ufs_fixture.h"

#include "fs/ufs/ffs_softdep.h"
#include "vm/page/vm_page.h"

namespace rk::ufst {
namespace {

constexpr int kBsize = UfsDirImageTest::kBsize;
constexpr int64_t kSingle = 12 * int64_t{kBsize};  // first block behind the single indirect

class UfsPageoutTest : public UfsDirImageTest {
protected:
    void SetUp() override {
        UfsDirImageTest::SetUp();
        saved_free_min_ = cnt.v_free_min;
    }

    void TearDown() override {
        cnt.v_free_min = saved_free_min_;
        UfsDirImageTest::TearDown();
    }

    void memory_short(bool on) { cnt.v_free_min = on ? cnt.v_free_count + cnt.v_cache_count + 1000 : saved_free_min_; }

    u_int saved_free_min_ = 0;
};

// A clean indirect block released while memory is short keeps its pages, valid; the next
// look-up makes the buffer again from them without a read. Its address must still be the
// indirect block's: the allocations of a later write-back go into it, and its write must reach
// that block (it went to the disk's block 0, the stores gone after a remount).
TEST_P(UfsPageoutTest, AnIndirectBlockMadeAgainFromItsPagesKeepsItsAddress) {
    vnode* vp = open_new("sparse");
    ASSERT_NE(vp, nullptr);
    ASSERT_EQ(pwrite(vp, kSingle, std::vector<uint8_t>(kBsize, 9)), kBsize);
    ASSERT_EQ(ftruncate(vp, kSingle + 64 * int64_t{kBsize}), 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
    ASSERT_EQ(VOP_FSYNC(vp, nullptr, MNT_WAIT, curproc), 0);
    if (GetParam()) ASSERT_EQ(softdep_flush_all(mp_), 0);
    inode* ip = VTOI(vp);
    const daddr_t ind = ip->i_din.di_ib[0];
    const int64_t sector = fsbtodb(ip->i_fs, ind);
    indir a[FFS_NIADDR + 1];
    int num = 0;
    ASSERT_EQ(ufs_getlbns(ip->i_fs, 13, a, &num), 0);
    ASSERT_EQ(num, 1);
    const daddr_t lbn = a[0].in_lbn;

    memory_short(true);
    buf* bp = nullptr;
    ASSERT_EQ(ufs_read_indirect(vp, lbn, ind, &bp), 0);
    ASSERT_FALSE(bp->b_flags & B_DELWRI);
    brelse(bp);  // clean, memory short: the buffer goes, its pages stay
    ASSERT_EQ(incore(vp, lbn), nullptr);
    size_t reads = ImageDisk::reads.size();
    ASSERT_EQ(ufs_read_indirect(vp, lbn, ind, &bp), 0);
    EXPECT_EQ(ImageDisk::reads.size(), reads) << "made from its pages, not read";
    EXPECT_EQ(bp->b_blkno, sector);
    bdwrite(bp);  // as an allocation behind it does
    memory_short(false);
    size_t writes = ImageDisk::writes.size();
    ASSERT_EQ(VOP_FSYNC(vp, nullptr, MNT_WAIT, curproc), 0);
    (void)VOP_UNLOCK(vp, 0, nullptr);
    bool wrote_it = false;
    for (size_t i = writes; i < ImageDisk::writes.size(); i++) {
        EXPECT_NE(ImageDisk::writes[i].first, 0) << "a write to the disk's block 0";
        wrote_it |= ImageDisk::writes[i].first == sector;
    }
    EXPECT_TRUE(wrote_it) << "the indirect block not written";
    unmount_and_check();
}

INSTANTIATE_TEST_SUITE_P(Modes, UfsPageoutTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "softdep" : "plain"; });

}  // namespace
}  // namespace rk::ufst
