// Mounts and file-system types: registration and its errors, the vfs.generic table, the mount
// busy lock, file-system ids, moving processes onto a new mount's root, and exports.
#include "vfs_fixture.h"

namespace rk::vfst {
namespace {

using Mounts = VfsTest;

TEST_F(Mounts, TypeRegistration) {
    vfsconf dup = {&fixfs_vfsops, "fixfs", 0, 0, 0, nullptr};
    EXPECT_EQ(vfs_register(&dup), EEXIST) << "the name of the most recent type";
    vfsconf root_dup = {&fixfs_vfsops, "memtree", 0, 0, 0, nullptr};
    EXPECT_EQ(vfs_register(&root_dup), EEXIST) << "the name of the first type";
    int before = maxvfsconf;
    vfsconf extra = {&fixfs_vfsops, "fixextra", 0, 0, 0, nullptr};
    ASSERT_EQ(vfs_register(&extra), 0);
    EXPECT_EQ(extra.vfc_typenum, before) << "numbers follow registration order";
    EXPECT_EQ(maxvfsconf, before + 1);
    EXPECT_EQ(vfs_byname("fixextra"), &extra);
    EXPECT_EQ(vfs_unregister(&fixfs_conf), EBUSY) << "a type with mounts stays";
    vfsconf unknown = {&fixfs_vfsops, "nosuchfs", 0, 0, 0, nullptr};
    EXPECT_EQ(vfs_unregister(&unknown), EINVAL);
    EXPECT_EQ(vfs_unregister(&extra), 0);
    EXPECT_EQ(maxvfsconf, before) << "one more than the largest number left";
    EXPECT_EQ(vfs_byname("fixextra"), nullptr);
    mount* mp;
    EXPECT_EQ(vfs_rootmountalloc("nosuchfs", "x", &mp), ENODEV);
    EXPECT_EQ(vfs_rootmountalloc(nullptr, "x", &mp), ENODEV);
}

// vfs.generic with a name below it: the error and the bytes given.
int generic(std::vector<int> tail, std::vector<uint8_t>* out) {
    std::vector<int> name = {CTL_VFS, 0};
    name.insert(name.end(), tail.begin(), tail.end());
    out->assign(512, 0);
    size_t len = out->size();
    int error = kernel_sysctl(nullptr, name.data(), static_cast<u_int>(name.size()), out->data(), &len, nullptr, 0, &len);
    out->resize(std::min(len, out->size()));
    return error;
}

TEST_F(Mounts, GenericSysctl) {
    std::vector<uint8_t> out;
    ASSERT_EQ(generic({1}, &out), 0);
    ASSERT_EQ(out.size(), sizeof(int32_t));
    EXPECT_EQ(*reinterpret_cast<int32_t*>(out.data()), maxvfsconf);
    EXPECT_EQ(generic({1, 0}, &out), ENOTDIR);
    EXPECT_EQ(generic({2}, &out), ENOTDIR);
    EXPECT_EQ(generic({2, 99}, &out), EOPNOTSUPP) << "an unknown type";
    EXPECT_EQ(generic({7}, &out), EOPNOTSUPP);
    ASSERT_EQ(generic({2, fixfs_conf.vfc_typenum}, &out), 0);
    ASSERT_EQ(out.size(), sizeof(vfsconf));
    const auto* got = reinterpret_cast<const vfsconf*>(out.data());
    EXPECT_STREQ(got->vfc_name, "fixfs");
    EXPECT_EQ(got->vfc_refcount, 1) << "this test's mount";
    ASSERT_EQ(generic({}, &out), 0);
    EXPECT_EQ(out.size() % 48, 0u) << "the old list: 48 bytes a type";
    EXPECT_GE(out.size(), 2 * 48u);
}

TEST_F(Mounts, BusyLockAndUnmountInProgress) {
    EXPECT_EQ(vfs_busy(mp_, 0, nullptr, nullptr), 0);
    EXPECT_EQ(vfs_busy(mp_, 0, nullptr, nullptr), 0) << "shared: any number of users";
    EXPECT_EQ(lockcount(&mp_->mnt_lock), 2);
    vfs_unbusy(mp_, nullptr);
    vfs_unbusy(mp_, nullptr);
    EXPECT_EQ(lockcount(&mp_->mnt_lock), 0);
    mp_->mnt_kern_flag |= MNTK_UNMOUNT;
    EXPECT_EQ(vfs_busy(mp_, LK_NOWAIT_BUSY, nullptr, nullptr), ENOENT) << "told not to wait: at once";
    EXPECT_FALSE(mp_->mnt_kern_flag & MNTK_MWAIT);
    mp_->mnt_kern_flag &= ~MNTK_UNMOUNT;
}

TEST_F(Mounts, FileSystemIdsDiffer) {
    FixNode other;
    other.type = VDIR;
    mount* second = mount_on(&other, nullptr);
    EXPECT_NE(mp_->mnt_stat.f_fsid.val[0], second->mnt_stat.f_fsid.val[0]);
    EXPECT_EQ(second->mnt_stat.f_fsid.val[1], fixfs_conf.vfc_typenum);
    EXPECT_EQ(vfs_getvfs(&second->mnt_stat.f_fsid), second);
    EXPECT_EQ(umajor(static_cast<udev_t>(second->mnt_stat.f_fsid.val[0])), 255);
    fsid_t none = {{0, 0}};
    EXPECT_EQ(vfs_getvfs(&none), nullptr);
    EXPECT_EQ(fixfs_conf.vfc_refcount, 2);
    EXPECT_STREQ(second->mnt_stat.f_mntonname, "/");
    EXPECT_EQ(second->mnt_iosize_max, 65536u);
}

// A mount whose root cannot be read: checkdirs reports it and moves nobody.
TEST_F(Mounts, CheckdirsOnAnUnreadableRootReturnsTheError) {
    FixNode* dir = root_.add("mnt", VDIR);
    vnode* covered = get(dir);
    vref(covered);  // a second user, as a current directory would be
    FixNode broken;
    broken.type = VDIR;
    broken.unreadable = true;
    mount* mp = mount_on(&broken, covered);
    EXPECT_EQ(checkdirs(covered), EIO);
    EXPECT_EQ(covered->v_usecount, 2) << "references untouched";
    broken.unreadable = false;
    EXPECT_EQ(checkdirs(covered), 0);
    EXPECT_EQ(covered->v_usecount, 2) << "no process sat on it";
    unmount(mp);
    std::erase(extra_, mp);
    vrele(covered);
    vrele(covered);
}

struct sockaddr_fake {
    uint8_t len, family;
    char data[14];
};

TEST_F(Mounts, ExportsKeepOnlyTheDefault) {
    netexport ne{};
    sockaddr_fake sa = {16, 2, {}};
    export_args named{};
    named.ex_flags = static_cast<int32_t>(MNT_EXPORTED);
    named.ex_addr = reinterpret_cast<sockaddr*>(&sa);
    named.ex_addrlen = sizeof sa;
    uint32_t flags = mp_->mnt_flag;
    EXPECT_EQ(vfs_export(mp_, &ne, &named), EOPNOTSUPP) << "an address would be enforced nowhere";
    EXPECT_EQ(mp_->mnt_flag, flags) << "and nothing changed";
    EXPECT_EQ(vfs_export_lookup(mp_, &ne, reinterpret_cast<sockaddr*>(&sa)), nullptr);

    export_args def{};
    def.ex_flags = static_cast<int32_t>(MNT_EXPORTED | MNT_EXRDONLY);
    def.ex_anon.cr_uid = 65534;
    def.ex_anon.cr_ref = 9;
    ASSERT_EQ(vfs_export(mp_, &ne, &def), 0);
    EXPECT_EQ(mp_->mnt_flag & (MNT_EXPORTED | MNT_DEFEXPORTED), MNT_EXPORTED | MNT_DEFEXPORTED);
    netcred* nc = vfs_export_lookup(mp_, &ne, reinterpret_cast<sockaddr*>(&sa));
    ASSERT_EQ(nc, &ne.ne_defexported) << "whatever the address";
    EXPECT_EQ(nc->netc_anon.cr_uid, 65534);
    EXPECT_EQ(nc->netc_anon.cr_ref, 1);
    EXPECT_EQ(nc->netc_exflags, def.ex_flags);

    export_args del{};
    del.ex_flags = static_cast<int32_t>(MNT_DELEXPORT);
    ASSERT_EQ(vfs_export(mp_, &ne, &del), 0);
    EXPECT_EQ(mp_->mnt_flag & (MNT_EXPORTED | MNT_DEFEXPORTED), 0u);
    EXPECT_EQ(vfs_export_lookup(mp_, &ne, nullptr), nullptr);
}

TEST_F(Mounts, PublicHandle) {
    netexport ne{};
    export_args pub{};
    pub.ex_flags = static_cast<int32_t>(MNT_EXPORTED | MNT_EXPUBLIC);
    char bad_index[] = "a/b";
    pub.ex_indexfile = bad_index;
    EXPECT_EQ(vfs_export(mp_, &ne, &pub), EINVAL) << "an index name with a slash";
    EXPECT_EQ(nfs_pub.np_valid, 0);
    EXPECT_EQ(nfs_pub.np_index, nullptr);
    char index[] = "index.html";
    pub.ex_indexfile = index;
    ASSERT_EQ(vfs_export(mp_, &ne, &pub), 0);
    EXPECT_EQ(nfs_pub.np_valid, 1);
    EXPECT_EQ(nfs_pub.np_mount, mp_);
    EXPECT_STREQ(nfs_pub.np_index, "index.html");
    int32_t id;
    memcpy(&id, nfs_pub.np_handle.fh_fid.fid_data, sizeof id);
    EXPECT_EQ(id, root_.fileid) << "the handle names the mount's root";
    FixNode other;
    other.type = VDIR;
    mount* second = mount_on(&other, nullptr);
    netexport ne2{};
    pub.ex_indexfile = nullptr;
    EXPECT_EQ(vfs_export(second, &ne2, &pub), EBUSY) << "one public mount at a time";
    export_args del{};
    del.ex_flags = static_cast<int32_t>(MNT_DELEXPORT);
    ASSERT_EQ(vfs_export(mp_, &ne, &del), 0);
    EXPECT_EQ(nfs_pub.np_valid, 0);
    EXPECT_EQ(nfs_pub.np_index, nullptr);
}

}  // namespace
}  // namespace rk::vfst
