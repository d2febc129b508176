// Turning a writable mount read-only: refused with EBUSY while a file is open for writing (the
// mount stays writable and usable), done once it is closed, after which the disk is clean for
// ufscheck --strict at once (inode changes made during the flush included) and writes give
// EROFS; a file open for writing revoked, or its mount forced off. With and without soft updates.
#include "ufs_fixture.h"

namespace rk::ufst {
namespace {

class UfsUpdateTest : public UfsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        img_ = make_image(dir_, {{"keep", 'f', 3000, ""}, {"d", 'd', 0, ""}}, {8192, 1024, "4m"});
        ASSERT_FALSE(img_.empty());
        load(img_);
        if (GetParam()) ImageDisk::bytes[FFS_SBOFF + 211] |= FS_DOSOFTDEP;
        ASSERT_EQ(mount_disk(false), 0);
    }

    // A mount update to read-only without a device, as the mount call makes it; the flags
    // are put back on failure as the vnode layer does.
    int to_read_only() {
        struct {
            char* fspec;
            uint8_t export_args[108];
        } args{};
        uint32_t saved = mp_->mnt_flag;
        mp_->mnt_flag |= MNT_UPDATE | MNT_RDONLY;
        int error = VFS_MOUNT(mp_, const_cast<char*>("/mnt"), reinterpret_cast<caddr_t>(&args), nullptr, nullptr);
        mp_->mnt_flag = error != 0 ? saved : mp_->mnt_flag & ~MNT_UPDATE;
        return error;
    }

    std::string img_;
};

TEST_P(UfsUpdateTest, ReadOnlyWaitsForWritersToClose) {
    ASSERT_EQ(make("w", false), 0);
    ASSERT_EQ(make("d/gone", false), 0);
    ASSERT_EQ(write_at("w", 0, file_bytes("w", 20000)), 0);
    ASSERT_EQ(unlink("d/gone", false), 0);
    vnode* vp;
    ASSERT_EQ(walk("w", &vp), 0);
    vp->v_writecount++;  // open for writing, as an open descriptor holds it
    (void)VOP_UNLOCK(vp, 0, nullptr);

    EXPECT_EQ(to_read_only(), EBUSY);
    EXPECT_FALSE(VFSTOUFS(mp_)->um_ronly);
    EXPECT_EQ(mp_->mnt_flag & MNT_RDONLY, 0u);
    EXPECT_EQ(write_at("w", 20000, file_bytes("tail", 100)), 0) << "the refused update left the mount writable";

    // Closed for writing but still open: the inode changes of the last write are still only
    // in memory when the change to read-only starts, and must reach the disk with it.
    vp->v_writecount--;
    ASSERT_EQ(to_read_only(), 0);
    EXPECT_TRUE(VFSTOUFS(mp_)->um_ronly);
    EXPECT_EQ(write_at("w", 0, file_bytes("x", 10)), EROFS);
    EXPECT_EQ(make("new", false), EROFS);

    // Everything reached the disk with the change: it checks clean while still mounted.
    auto* dfs = reinterpret_cast<ffs_superblock*>(ImageDisk::bytes.data() + FFS_SBOFF);
    EXPECT_EQ(dfs->fs_clean, 1);
    save(img_);
    std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
    std::map<std::string, uint32_t> names = tsk_paths(img_);
    EXPECT_EQ(names.count("d/gone"), 0u);
    ASSERT_EQ(names.count("w"), 1u);
    std::string got = run("icat -f ufs '" + img_ + "' " + std::to_string(names.at("w")) + " 2>/dev/null");
    EXPECT_EQ(got.size(), 20100u) << "the size the last write gave";
    vrele(vp);
}

// A file open for writing revoked (vgone), or its mount forced off: the holder's close and last
// release come after its inode is gone, and the disk holds what was written, clean.
TEST_P(UfsUpdateTest, OpenFileRevokedOrForcedOff) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced unmount" : "revoke");
        if (mp_ == nullptr) {
            load(img_);
            ASSERT_EQ(mount_disk(false), 0);
        }
        std::string name = force ? "forced" : "revoked";
        std::vector<uint8_t> want = file_bytes(name, 20000);
        ASSERT_EQ(make(name, false), 0);
        ASSERT_EQ(write_at(name, 0, want), 0);
        vnode* vp;
        ASSERT_EQ(walk(name, &vp), 0);
        vp->v_writecount++;
        (void)VOP_UNLOCK(vp, 0, nullptr);
        if (force) ASSERT_EQ(unmount(true), 0);
        else vgone(vp);
        EXPECT_EQ(vp->v_type, VBAD);
        EXPECT_EQ(vp->v_data, nullptr);
        vp->v_writecount--;
        vrele(vp);
        if (!force) ASSERT_EQ(unmount(false), 0);
        save(img_);
        std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
        std::map<std::string, uint32_t> names = tsk_paths(img_);
        ASSERT_EQ(names.count(name), 1u);
        std::string got = run("icat -f ufs '" + img_ + "' " + std::to_string(names.at(name)) + " 2>/dev/null");
        EXPECT_TRUE(got == std::string(want.begin(), want.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, UfsUpdateTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "softdep" : "plain"; });

}  // namespace
}  // namespace rk::ufst
