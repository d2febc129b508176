// The whole-file-system calls over fixture mounts: getfsstat's count and its cap at the
// array's room, statfs's fsid shown only to the superuser, and dounmount's sync rule (a sync
// failure keeps the mount unless forced) with the mount usable again after a refusal.
#include "fd_fixture.h"
#include "kern/syscall/sysargs.h"
#include "vfs/mount/vfs_sync.h"
#include "vfs_fixture.h"

// The handlers named like kernel types, reached through wrappers defined at the end so that
// their names hide no type here.
namespace rk::calls {
int getfsstat(proc* p, getfsstat_args* uap);
int statfs(proc* p, statfs_args* uap);
int mount(proc* p, mount_args* uap);
}  // namespace rk::calls

namespace rk::vfst {
namespace {

int sync_error = 0;  // what the failing type's sync answers
int unmount_calls = 0;

int failing_sync(struct mount*, int, cred*, proc*) { return sync_error; }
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

// A type whose mounts' root cannot be read: mounted through the mount call.
FixNode unreadable_root;
int unreadable_mount(mount* mp, char*, caddr_t, nameidata*, proc*) {
    unreadable_root.name = "/";
    unreadable_root.type = VDIR;
    unreadable_root.unreadable = true;
    mp->mnt_data = &unreadable_root;
    vfs_getnewfsid(mp);
    return 0;
}
vfsops unreadable_vfsops = {
    unreadable_mount, vfs_stdstart, counted_unmount, fix_root, vfs_stdquotactl, fix_statfs, vfs_stdsync,
    vfs_stdvget, vfs_stdfhtovp, vfs_stdcheckexp, fix_vptofh, vfs_stdinit, vfs_stduninit, vfs_stdextattrctl,
};
vfsconf unreadable_conf = {&unreadable_vfsops, "unreadfs", 0, 0, 0, nullptr};

class MountCallsTest : public VfsTest {
protected:
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        if (vfs_byname("failfs") == nullptr) ASSERT_EQ(vfs_register(&failing_conf), 0);
        if (vfs_byname("unreadfs") == nullptr) ASSERT_EQ(vfs_register(&unreadable_conf), 0);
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
        EXPECT_EQ(calls::getfsstat(&proc_, &a), 0);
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
    ASSERT_EQ(calls::getfsstat(&proc_, &a), 0);
    EXPECT_EQ(proc_.p_retval[0], 2) << "the array's room, not the count";
    EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<char*>(&recs[2])[0]), 0x5a) << "nothing past the room";
    getfsstat_args partial{recs, sizeof(struct statfs) + 100, 0};
    ASSERT_EQ(calls::getfsstat(&proc_, &partial), 0);
    EXPECT_EQ(proc_.p_retval[0], 1) << "a partial record is no room";
    for (mount* mp : more) EXPECT_EQ(dounmount(mp, 0, &proc_), 0);
    EXPECT_EQ(count_mounts(), before);
    EXPECT_EQ(unmount_calls, 3);
}

TEST_F(MountCallsTest, StatfsShowsTheFsidToTheSuperuserOnly) {
    struct statfs sf;
    statfs_args a{"/", &sf};
    ASSERT_EQ(calls::statfs(&proc_, &a), 0);
    EXPECT_TRUE(sf.f_fsid.val[0] != 0 || sf.f_fsid.val[1] != 0);
    EXPECT_STREQ(sf.f_fstypename, "memtree");
    cred* cr = p_->pcred.pc_ucred;
    cr->cr_uid = 1000;
    ASSERT_EQ(calls::statfs(&proc_, &a), 0);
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

TEST_F(MountCallsTest, FileHandleCallsCheckTheirFlagsBeforeTheHandle) {
    fhopen_args create{nullptr, 0x200 | 2};
    EXPECT_EQ(fhopen(&proc_, &create), EINVAL) << "create asked: EINVAL before the handle is read";
    fhopen_args neither{nullptr, 3};
    EXPECT_EQ(fhopen(&proc_, &neither), EINVAL) << "both access bits (neither as file flags): EINVAL";
    fhandle_t fh{};
    fhopen_args stale{&fh, 0};
    EXPECT_EQ(fhopen(&proc_, &stale), ESTALE) << "no mount has a zero fsid";
    p_->pcred.pc_ucred->cr_uid = 1000;
    EXPECT_EQ(fhopen(&proc_, &stale), EPERM);
    p_->pcred.pc_ucred->cr_uid = 0;
}

// The processes sitting in the covered directory would move to the new root; a root that
// cannot be read undoes the mount and is its error, never the system's end.
TEST_F(MountCallsTest, ANewMountWhoseRootCannotBeReadIsUndone) {
    int before = count_mounts();
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, "/tmp", &proc_);
    ASSERT_EQ(namei(&nd), 0);
    vnode* tmp = nd.ni_vp;  // held: the covered directory is in use
    mount_args a{"unreadfs", "/tmp", 0, nullptr};
    EXPECT_EQ(calls::mount(&proc_, &a), EIO);
    EXPECT_EQ(tmp->v_mountedhere, nullptr) << "nothing stays mounted";
    EXPECT_EQ(tmp->v_flag & VMOUNT, 0u);
    EXPECT_EQ(count_mounts(), before);
    EXPECT_EQ(unreadable_conf.vfc_refcount, 0);
    int users = tmp->v_usecount;
    vrele(tmp);
    EXPECT_EQ(users, 1) << "the mount kept no reference";
}

}  // namespace
}  // namespace rk::vfst

namespace rk {
int statfs(proc* p, statfs_args* uap);
int mount(proc* p, mount_args* uap);
namespace calls {
int getfsstat(proc* p, getfsstat_args* uap) { return rk::getfsstat(p, uap); }
int statfs(proc* p, statfs_args* uap) { return rk::statfs(p, uap); }
int mount(proc* p, mount_args* uap) { return rk::mount(p, uap); }
}  // namespace calls
}  // namespace rk
