// fsync of FFS files, read back from the device's write log: a waiting fsync writes a file's
// data before the indirect blocks that point at it and the inode after both; without waiting,
// a block soft updates would write rolled back is put off once; the mount device's flush
// writes the cylinder groups that allocations wait for and nothing else.
#include "ufs_fixture.h"

#include "fs/ufs/ffs_softdep.h"

namespace rk::ufst {
namespace {

class UfsFsyncTest : public UfsKeepTest {
protected:
    int fsync(const std::string& path, int waitfor) {
        vnode* vp;
        if (int error = walk(path, &vp); error != 0) return error;
        int error = VOP_FSYNC(vp, nullptr, waitfor, curproc);
        vput(vp);
        return error;
    }

    // The device sectors of a set of fragments.
    std::set<int64_t> sectors(const std::vector<int32_t>& frags) {
        ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
        std::set<int64_t> out;
        for (int32_t f : frags)
            for (int64_t s = fsbtodb(fs, f); s < fsbtodb(fs, f + 1); s++) out.insert(s);
        return out;
    }

    // Positions in the write log of the writes touching any of the sectors.
    static std::vector<int> writes_to(const std::set<int64_t>& secs) {
        std::vector<int> out;
        for (size_t i = 0; i < ImageDisk::writes.size(); i++) {
            auto [sec, bytes] = ImageDisk::writes[i];
            auto it = secs.lower_bound(sec);
            if (it != secs.end() && *it < sec + bytes / FFS_SECTOR) out.push_back(static_cast<int>(i));
        }
        return out;
    }

    void check_image() {
        ASSERT_EQ(unmount(false), 0);
        save(img_);
        std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
    }
};

TEST_P(UfsFsyncTest, AWaitingFsyncWritesDataThenIndirectBlocksThenTheInode) {
    ASSERT_EQ(make("f", false), 0);
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    size_t size = static_cast<size_t>(FFS_NDADDR + 6) * static_cast<size_t>(fs->fs_bsize) + 100;
    ASSERT_EQ(write_at("f", 0, file_bytes("f", size)), 0);
    vnode* vp;
    ASSERT_EQ(walk("f", &vp), 0);
    BlockList blocks = our_blocks(vp);
    uint32_t ino = VTOI(vp)->i_number;
    vput(vp);
    ASSERT_FALSE(blocks.indirect.empty());
    ImageDisk::writes.clear();
    ASSERT_EQ(fsync("f", MNT_WAIT), 0);
    std::vector<int> data = writes_to(sectors(blocks.direct));
    std::vector<int> indirect = writes_to(sectors({blocks.indirect.begin(), blocks.indirect.end()}));
    std::vector<int> inode = writes_to(sectors({static_cast<int32_t>(ino_to_fsba(fs, ino))}));
    ASSERT_FALSE(data.empty());
    ASSERT_FALSE(indirect.empty());
    ASSERT_FALSE(inode.empty());
    EXPECT_LT(data.back(), indirect.front()) << "an indirect block went out before the data it points at";
    EXPECT_GT(inode.back(), indirect.back()) << "the inode was not written last";
    ASSERT_EQ(walk("f", &vp), 0);
    EXPECT_TRUE(vp->v_dirtyblkhd.empty());
    vput(vp);
    check_image();
}

// A name whose inode is not on the disk yet: its directory block would be written with the
// name rolled back, so a non-waiting fsync leaves it for later, but only once.
TEST_P(UfsFsyncTest, WithoutWaitingABlockThatWouldBeRolledBackIsPutOffOnce) {
    if (!GetParam().softdep) GTEST_SKIP() << "soft updates only";
    ASSERT_EQ(make("d", true), 0);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(make("d/x", false), 0);
    vnode* dvp;
    ASSERT_EQ(walk("d", &dvp), 0);
    std::set<int64_t> dirblock = sectors(our_blocks(dvp).direct);
    vput(dvp);
    ImageDisk::writes.clear();
    ASSERT_EQ(fsync("d", MNT_NOWAIT), 0);
    EXPECT_TRUE(writes_to(dirblock).empty()) << "the block was written with its name rolled back";
    ASSERT_EQ(fsync("d", MNT_NOWAIT), 0);
    EXPECT_FALSE(writes_to(dirblock).empty()) << "the block was put off twice";
    ASSERT_EQ(fsync("d", MNT_WAIT), 0);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    check_image();
}

// The device flush writes the cylinder-group blocks that new allocations wait for, not the
// inode blocks beside them.
TEST_P(UfsFsyncTest, TheMountDeviceFlushWritesTheCylinderGroupsAllocationsWaitFor) {
    if (!GetParam().softdep) GTEST_SKIP() << "soft updates only";
    for (int i = 0; i < 4; i++) {
        std::string n = "n" + std::to_string(i);
        ASSERT_EQ(make(n, false), 0);
        ASSERT_EQ(write_at(n, 0, file_bytes(n, static_cast<size_t>(3000 + i * 5000))), 0);
    }
    auto bitmap_bufs = [&] {
        std::set<int64_t> out;
        for (buf* bp : devvp_->v_dirtyblkhd) {
            auto* wk = static_cast<workitem*>(bp->b_dep);
            if (wk != nullptr && wk->wk_type == D_BMSAFEMAP) out.insert(bp->b_blkno);
        }
        return out;
    };
    std::set<int64_t> cgs = bitmap_bufs();
    ASSERT_FALSE(cgs.empty());
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    std::set<int64_t> cg_sectors;
    for (int c = 0; c < fs->fs_ncg; c++) cg_sectors.insert(fsbtodb(fs, cgtod(fs, c)));
    for (int64_t s : cgs) EXPECT_EQ(cg_sectors.count(s), 1u) << "sector " << s;
    size_t dirty_before = 0;
    for (buf* bp : devvp_->v_dirtyblkhd) dirty_before += bp != nullptr;
    ImageDisk::writes.clear();
    softdep_fsync_mountdev(devvp_);
    EXPECT_TRUE(bitmap_bufs().empty());
    std::set<int64_t> written;
    for (const auto& [sec, bytes] : ImageDisk::writes) written.insert(sec);
    EXPECT_EQ(written, cgs);
    size_t dirty_after = 0;
    for (buf* bp : devvp_->v_dirtyblkhd) dirty_after += bp != nullptr;
    EXPECT_EQ(dirty_after, dirty_before - cgs.size()) << "other device blocks were written too";
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    check_image();
}

INSTANTIATE_TEST_SUITE_P(Cases, UfsFsyncTest, geo_cases(), geo_case_name);

}  // namespace
}  // namespace rk::ufst
