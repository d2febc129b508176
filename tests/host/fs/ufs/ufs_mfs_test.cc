// The memory file system's pseudo device over memory the test owns (served in place): FFS
// mounts on it, its changes land in that memory and read back through the independent
// reader, and requests outside the memory fail instead of reaching past it.
#include "ufs_fixture.h"
#include "fs/ufs/mfs.h"
#include "kern/conf/conf.h"

namespace rk::ufst {
namespace {

class MfsTest : public UfsTest {
protected:
    static void SetUpTestSuite() {
        UfsTest::SetUpTestSuite();
        mfs_start_type();
    }

    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        std::vector<TreeEntry> tree = {{"hello.txt", 'f', 300, ""}, {"big", 'f', 70000, ""}, {"d", 'd', 0, ""}};
        img_ = make_image(dir_, tree, {8192, 1024, "2m"});
        ASSERT_FALSE(img_.empty());
        std::ifstream f(img_, std::ios::binary);
        mem_.assign(std::istreambuf_iterator<char>(f), {});
    }

    // Mounts memory's first size bytes (or the device vp); the pseudo device's vnode is devvp_.
    int mount_mem(size_t size, vnode* vp = nullptr) {
        devvp_ = vp;
        if (vp == nullptr)
            EXPECT_EQ(mfs_newdev(reinterpret_cast<caddr_t>(mem_.data()), static_cast<long>(size), nullptr, &devvp_), 0);
        mount* mp;
        EXPECT_EQ(vfs_rootmountalloc("mfs", "mfs:test", &mp), 0);
        mp->mnt_flag &= ~MNT_RDONLY;
        strlcpy(mp->mnt_stat.f_mntonname, "/mfs", MNAMELEN);
        int error = ffs_mountfs(devvp_, mp, nullptr);
        if (error != 0) {
            mp->mnt_vfc->vfc_refcount--;
            vfs_unbusy(mp, nullptr);
            free(mp, M_MOUNT);
            vrele(devvp_);
            devvp_ = nullptr;
            drop_buffers();
            return error;
        }
        (void)VFS_STATFS(mp, &mp->mnt_stat, nullptr);
        vfs_unbusy(mp, nullptr);
        mountlist.insert_tail(mp);
        mp_ = mp;
        return 0;
    }

    std::string img_;
    std::vector<uint8_t> mem_;
};

TEST_F(MfsTest, AMountInMemoryKeepsItsChangesThere) {
    ASSERT_EQ(mount_mem(mem_.size()), 0);
    EXPECT_GT(mfs_devices, 0);
    EXPECT_EQ(major(devvp_->v_rdev), MFS_MAJOR);
    std::vector<uint8_t> data = file_bytes("new", 20000);
    ASSERT_EQ(make("d/new", false), 0);
    ASSERT_EQ(write_at("d/new", 0, data), 0);
    ASSERT_EQ(make("e", true), 0);
    ASSERT_EQ(unlink("hello.txt", false), 0);
    ASSERT_EQ(unmount(false), 0);

    std::string out = dir_ + "/after.img";
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(mem_.data()),
                                               static_cast<std::streamsize>(mem_.size()));
    std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + out + "' 2>&1; echo rc=$?");
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
    std::map<std::string, uint32_t> paths = tsk_paths(out);
    EXPECT_EQ(paths.count("hello.txt"), 0u);
    ASSERT_EQ(paths.count("d/new"), 1u);
    EXPECT_EQ(paths.count("e"), 1u);
    std::string got = run("icat -f ufs '" + out + "' " + std::to_string(paths["d/new"]));
    EXPECT_TRUE(got.size() == data.size() && memcmp(got.data(), data.data(), data.size()) == 0);
}

TEST_F(MfsTest, RequestsOutsideTheMemoryFail) {
    EXPECT_EQ(mount_mem(4096), EINVAL) << "no room for the superblock";
    EXPECT_NE(mfs_newdev(reinterpret_cast<caddr_t>(mem_.data()), 0, nullptr, &devvp_), 0) << "no memory at all";
    devvp_ = nullptr;

    // The file system claims more than the memory holds: blocks past the end give errors.
    uint32_t big = tsk_paths(img_)["big"];
    BlockList blocks = tsk_blocks(img_, big);
    ASSERT_FALSE(blocks.direct.empty());
    size_t cut = static_cast<size_t>(blocks.direct.back()) * 1024;
    ASSERT_EQ(mount_mem(cut), 0);
    vnode* vp;
    ASSERT_EQ(walk("big", &vp), 0);
    std::vector<uint8_t> bytes(70000);
    iovec iov = {bytes.data(), bytes.size()};
    uio u{};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_resid = static_cast<int>(bytes.size());
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_rw = UIO_READ;
    EXPECT_NE(VOP_READ(vp, &u, 0, nullptr), 0) << "the last block lies past the memory";
    vput(vp);

    for (int64_t blkno : {int64_t{-2}, static_cast<int64_t>(cut / 512)}) {
        buf* bp = geteblk(1024);
        bp->b_blkno = blkno;
        bp->b_flags |= B_READ;
        bp->b_dev = devvp_->v_rdev;
        mfs_doio(bp, static_cast<mfs_node*>(devvp_->v_data));
        EXPECT_NE(bp->b_flags & B_ERROR, 0) << blkno;
        EXPECT_EQ(bp->b_error, EINVAL);
        bp->b_flags |= B_INVAL;
        brelse(bp);
    }
    ASSERT_EQ(unmount(true), 0);
}

TEST_F(MfsTest, ADeviceWithAnotherUserIsNotMounted) {
    vnode* vp;
    ASSERT_EQ(mfs_newdev(reinterpret_cast<caddr_t>(mem_.data()), static_cast<long>(mem_.size()), nullptr, &vp), 0);
    vref(vp);  // as an open descriptor of the device would
    mount* mp;
    ASSERT_EQ(vfs_rootmountalloc("mfs", "mfs:busy", &mp), 0);
    EXPECT_EQ(ffs_mountfs(vp, mp, nullptr), EBUSY);
    EXPECT_EQ(mp->mnt_data, nullptr);
    mp->mnt_vfc->vfc_refcount--;
    vfs_unbusy(mp, nullptr);
    free(mp, M_MOUNT);
    vrele(vp);
    ASSERT_EQ(mount_mem(0, vp), 0) << "with the other user gone it mounts";
}

// A device gives its record and its unit back when its node goes: mounts and unmounts past
// the records the kernel keeps at hand take no more of them, and once the device is gone its
// number finds no record, even while an alias (an open device node) still holds the old one.
TEST_F(MfsTest, AnUnmountGivesTheDeviceBack) {
    const int devices = mfs_devices;
    int unit = -1;
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(mount_mem(mem_.size()), 0) << i;
        EXPECT_EQ(mfs_devices, devices + 1);
        const int m = minor(devvp_->v_rdev);
        if (unit < 0) unit = m;
        EXPECT_EQ(m, unit) << "mount " << i << " took a new unit";
        ASSERT_EQ(unmount(false), 0);
        EXPECT_EQ(dev_lookup(MFS_MAJOR, m), nullptr) << "mount " << i << " left its record";
        EXPECT_EQ(mfs_devices, devices);
    }

    ASSERT_EQ(mount_mem(mem_.size()), 0);
    specinfo* old = devvp_->v_rdev;
    vnode* alias;
    ASSERT_EQ(bdevvp(old, &alias), 0);
    ASSERT_EQ(unmount(false), 0);
    EXPECT_NE(old->si_flags & SI_ORPHAN, 0u) << "the alias holds the record";
    EXPECT_EQ(old->si_devsw, nullptr);
    EXPECT_EQ(dev_lookup(MFS_MAJOR, unit), nullptr) << "but the number no longer finds it";
    ASSERT_EQ(mount_mem(mem_.size()), 0);
    EXPECT_NE(devvp_->v_rdev, old) << "the next device of the unit has a record of its own";
    EXPECT_EQ(minor(devvp_->v_rdev), unit);
    EXPECT_EQ(alias->v_rdev, old);
    vgone(alias);  // the record goes with its last alias (poisoned: a later use is a report)
    std::vector<uint8_t> data = file_bytes("after", 5000);
    ASSERT_EQ(make("after", false), 0);
    ASSERT_EQ(write_at("after", 0, data), 0);
    ASSERT_EQ(unmount(false), 0);
    EXPECT_EQ(mfs_devices, devices);
}

}  // namespace
}  // namespace rk::ufst
