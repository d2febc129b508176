// The whole-file-system calls over fixture mounts: getfsstat's count and its cap at the
// array's room, statfs's fsid shown only to the superuser, and dounmount's sync rule (a sync
// failure keeps the mount unless forced) with the mount usable again after a refusal.
#include "../support/fd_fixture.h"
#include "kern/sysargs.h"
#include "vfs/vfs_sync.h"
#include "vfs_fixture.h"

namespace rk {
int getfsstat(proc* p, getfsstat_args* uap);
int statfs(proc* p, statfs_args* uap);
}  // namespace rk

namespace rk::vfst {
namespace {

int sync_error = 0;  // what the failing type's sync answers
int unmount_calls = 0;

int failing_sync(mount*, int, cred*, proc*) { return sync_error; }
int counted_unmount(mount* mp, int flags, proc*) {
    unmount_calls++;
    return vflush(mp, nullptr, (static_cast<uint32_t>(flags) & MNT_FORCE) ? FORCECLOSE : 0);
}
int fix_statfs(mount*, struct statfs*, proc*) { return 0; }

vfsops failing_vfsops = {
    vfs_stdmount, vfs_stdstart, counted_unmount, fix_root, vfs_stdquotactl, fix_statfs, failing_sync,
    vfs_stdvget, vfs_stdfhtovp, vfs_stdcheckexp, fix_vptofh, vfs_stdinit, vfs_stduninit, vfs_stdextattrctl,
};
vfsconf failing_conf = {&failing_vfsops, "failfs", 0, 0, 0, nullptr};

class MountCallsTest : public VfsTest {
protected:
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        if (vfs_byname("failfs") == nullptr) ASSERT_EQ(vfs_register(&failing_conf), 0);
    }

    void SetUp() override {
        VfsTest::SetUp();
        p_ = std::make_unique<fdt::FdProc>(proc_, 10, std::initializer_list<malloc_type*>{});
        sync_error = 0;
        unmount_calls = 0;
    }

    void TearDown() override {
        p_.reset();
        VfsTest::TearDown();
    }

    // A mount of the failing type over a root node of its own, not covering anything.
    mount* failing_mount(FixNode* root) {
        mount* mp;
        EXPECT_EQ(vfs_rootmountalloc("failfs", "failing", &mp), 0);
        mp->mnt_flag &= ~MNT_RDONLY;
        mp->mnt_data = root;
        vfs_getnewfsid(mp);
        mountlist.insert_tail(mp);
        vfs_unbusy(mp, nullptr);
        return mp;
    }

    static bool listed(mount* mp) {
        for (mount* m : mountlist)
            if (m == mp) return true;
        return false;
    }

    int count_mounts() {
        getfsstat_args a{nullptr, 0, 0};
        EXPECT_EQ(getfsstat(&proc_, &a), 0);
        return proc_.p_retval[0];
    }

    proc proc_{};
    std::unique_ptr<fdt::FdProc> p_;
};

TEST_F(MountCallsTest, GetfsstatCountsAndFillsNoMoreThanFits) {
    int before = count_mounts();
    EXPECT_GE(before, 2) << "the root and the fixture";
    FixNode roots[3];
    std::vector<mount*> more;
    for (FixNode& r : roots) {
        r.name = "/";
        r.type = VDIR;
        more.push_back(failing_mount(&r));
    }
    EXPECT_EQ(count_mounts(), before + 3);
    struct statfs recs[3];
    memset(recs, 0x5a, sizeof recs);
    getfsstat_args a{recs, 2 * sizeof(struct statfs), 0};
    ASSERT_EQ(getfsstat(&proc_, &a), 0);
    EXPECT_EQ(proc_.p_retval[0], 2) << "the array's room, not the count";
    EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<char*>(&recs[2])[0]), 0x5a) << "nothing past the room";
    getfsstat_args partial{recs, sizeof(struct statfs) + 100, 0};
    ASSERT_EQ(getfsstat(&proc_, &partial), 0);
    EXPECT_EQ(proc_.p_retval[0], 1) << "a partial record is no room";
    for (mount* mp : more) EXPECT_EQ(dounmount(mp, 0, &proc_), 0);
    EXPECT_EQ(count_mounts(), before);
    EXPECT_EQ(unmount_calls, 3);
}

TEST_F(MountCallsTest, StatfsShowsTheFsidToTheSuperuserOnly) {
    struct statfs sf;
    statfs_args a{"/", &sf};
    ASSERT_EQ(statfs(&proc_, &a), 0);
    EXPECT_TRUE(sf.f_fsid.val[0] != 0 || sf.f_fsid.val[1] != 0);
    EXPECT_STREQ(sf.f_fstypename, "rootstandin");
    cred* cr = p_->pcred.pc_ucred;
    cr->cr_uid = 1000;
    ASSERT_EQ(statfs(&proc_, &a), 0);
    EXPECT_EQ(sf.f_fsid.val[0], 0);
    EXPECT_EQ(sf.f_fsid.val[1], 0);
    cr->cr_uid = 0;
}

TEST_F(MountCallsTest, AFailedSyncKeepsTheMountUnlessForced) {
    FixNode root;
    root.name = "/";
    root.type = VDIR;
    mount* mp = failing_mount(&root);
    sync_error = EIO;
    EXPECT_EQ(dounmount(mp, 0, &proc_), EIO) << "the sync's error";
    EXPECT_EQ(unmount_calls, 0) << "the type's unmount never ran";
    EXPECT_TRUE(listed(mp));
    EXPECT_EQ(mp->mnt_kern_flag & MNTK_UNMOUNT, 0u);
    ASSERT_EQ(vfs_busy(mp, LK_NOWAIT_BUSY, nullptr, &proc_), 0) << "the mount is usable again";
    vfs_unbusy(mp, &proc_);
    // A vnode in use refuses a plain unmount, and the refusal leaves things as they were.
    sync_error = 0;
    vnode* vp;
    ASSERT_EQ(fix_vnode(mp, &root, &vp), 0);
    EXPECT_EQ(dounmount(mp, 0, &proc_), EBUSY);
    EXPECT_TRUE(listed(mp));
    vrele(vp);
    sync_error = EIO;
    EXPECT_EQ(dounmount(mp, MNT_FORCE, &proc_), 0) << "forced: the type's unmount runs anyway";
    EXPECT_EQ(unmount_calls, 2);
    EXPECT_FALSE(listed(mp));
    EXPECT_EQ(root.vp, nullptr);
}

}  // namespace
}  // namespace rk::vfst
