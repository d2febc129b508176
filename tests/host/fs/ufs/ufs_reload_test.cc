// The reload of a read-only mount after the disk changed under it: cached inodes (in use or
// not), their data and the superblock's counts come from the disk again; a writable mount and
// a superblock that is damaged or sized differently are refused, the mount left as it was.
#include "ufs_fixture.h"

namespace rk::ufst {
namespace {

class UfsReloadTest : public UfsTest {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        img_ = make_image(dir_, {{"a", 'f', 3000, ""}, {"b", 'f', 20000, ""}}, {8192, 1024, "4m"});
        ASSERT_FALSE(img_.empty());
        paths_ = tsk_paths(img_);
        load(img_);
    }

    ffs_superblock* disk_sb() { return reinterpret_cast<ffs_superblock*>(ImageDisk::bytes.data() + FFS_SBOFF); }

    ufs_dinode* disk_inode(uint32_t ino) {
        ffs_superblock* fs = disk_sb();
        int64_t off = fsbtodb(fs, ino_to_fsba(fs, ino)) * FFS_SECTOR + ino_to_fsbo(fs, ino) * FFS_DINODE_SIZE;
        return reinterpret_cast<ufs_dinode*>(ImageDisk::bytes.data() + off);
    }

    std::string read_all(vnode* vp, size_t n) {
        std::string out(n, '\0');
        iovec iov = {out.data(), n};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_resid = static_cast<int>(n);
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = UIO_READ;
        EXPECT_EQ(VOP_READ(vp, &u, 0, nullptr), 0);
        out.resize(n - static_cast<size_t>(u.uio_resid));
        return out;
    }

    std::string img_;
    std::map<std::string, uint32_t> paths_;
};

TEST_F(UfsReloadTest, TheDiskChangedUnderAReadOnlyMountIsReadAgain) {
    ASSERT_EQ(mount_disk(true), 0);
    vnode* held;
    ASSERT_EQ(walk("a", &held), 0);
    EXPECT_EQ(read_all(held, 4000).size(), 3000u);
    (void)VOP_UNLOCK(held, 0, nullptr);  // in use through the reload
    vnode* idle;
    ASSERT_EQ(walk("b", &idle), 0);
    EXPECT_EQ(read_all(idle, 30000).size(), 20000u);
    vput(idle);  // cached, not in use

    // Another program rewrites the disk: a shorter a, new bytes in b, other free counts.
    disk_inode(paths_["a"])->di_size = 1000;
    int32_t b0 = disk_inode(paths_["b"])->di_db[0];
    memcpy(ImageDisk::bytes.data() + fsbtodb(disk_sb(), b0) * FFS_SECTOR, "CHANGED", 7);
    disk_sb()->fs_cstotal.cs_nffree += 3;
    int32_t nffree = disk_sb()->fs_cstotal.cs_nffree;

    ASSERT_EQ(ffs_reload(mp_, nullptr, nullptr), 0);
    EXPECT_EQ(VFSTOUFS(mp_)->um_fs->fs_cstotal.cs_nffree, nffree);
    EXPECT_EQ(VFSTOUFS(mp_)->um_fs->fs_ronly, 1);
    EXPECT_STREQ(VFSTOUFS(mp_)->um_fs->fs_fsmnt, "/mnt");
    (void)vn_lock(held, LK_EXCLUSIVE | LK_RETRY, nullptr);
    EXPECT_EQ(VTOI(held)->i_din.di_size, 1000u);
    EXPECT_EQ(read_all(held, 4000).size(), 1000u);
    vput(held);
    vnode* vp;
    ASSERT_EQ(walk("b", &vp), 0);
    EXPECT_EQ(read_all(vp, 7), "CHANGED");
    vput(vp);
}

TEST_F(UfsReloadTest, RefusedReloadsLeaveTheMountAsItWas) {
    ASSERT_EQ(mount_disk(false), 0);
    EXPECT_EQ(ffs_reload(mp_, nullptr, nullptr), EINVAL) << "a writable mount";
    ASSERT_EQ(unmount(false), 0);
    new_disk_vnode();
    ASSERT_EQ(mount_disk(true), 0);
    std::vector<uint8_t> good = ImageDisk::bytes;
    int32_t ncg = VFSTOUFS(mp_)->um_fs->fs_ncg;
    struct Case {
        const char* what;
        int offset;
        int32_t value;
    };
    const Case cases[] = {
        {"more groups than the tables hold", 44, ncg + 1},
        {"no magic", 1372, 0},
        {"fragments per block 3", 56, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageDisk::bytes = good;
        memcpy(ImageDisk::bytes.data() + FFS_SBOFF + c.offset, &c.value, sizeof c.value);
        host::console_take();
        EXPECT_EQ(ffs_reload(mp_, nullptr, nullptr), EIO);
        EXPECT_NE(host::console_take().find("ffs_reload: superblock refused"), std::string::npos);
        EXPECT_EQ(VFSTOUFS(mp_)->um_fs->fs_ncg, ncg);
    }
    ImageDisk::bytes = good;
    ASSERT_EQ(ffs_reload(mp_, nullptr, nullptr), 0);
    vnode* vp;
    EXPECT_EQ(walk("a", &vp), 0);
    vput(vp);
}

}  // namespace
}  // namespace rk::ufst
