// File handles of UFS files: a handle names its file again; a handle from outside with an
// inode number off the table, a free inode or an old generation names nothing (ESTALE).
#include "ufs_fixture.h"

#include "ipc/socket/socket.h"
#include "vm/page/vm_page.h"

namespace rk::ufst {
namespace {

class UfsHandleTest : public UfsTest {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        std::vector<TreeEntry> tree = {{"a", 'f', 3000, ""}, {"d", 'd', 0, ""}, {"d/b", 'f', 10, ""}};
        img_ = make_image(dir_, tree, Geometry{8192, 1024, "4m"});
        ASSERT_FALSE(img_.empty());
        load(img_);
        ASSERT_EQ(mount_disk(false), 0);
    }
    fid handle(const std::string& path) {
        fid f{};
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0);
        if (vp == nullptr) return f;
        EXPECT_EQ(VFS_VPTOFH(vp, &f), 0);
        vput(vp);
        return f;
    }
    // The inode number a handle leads to, or the error.
    int follow(fid f, uint32_t* ino) {
        vnode* vp = nullptr;
        int error = VFS_FHTOVP(mp_, &f, &vp);
        if (error == 0) {
            EXPECT_NE(vp, nullptr);
            EXPECT_TRUE(VOP_ISLOCKED(vp, nullptr)) << "the vnode comes back locked";
            *ino = VTOI(vp)->i_number;
            vput(vp);
        } else {
            EXPECT_EQ(vp, nullptr);
        }
        return error;
    }
    static ufs_fid parts(const fid& f) {
        ufs_fid u;
        memcpy(&u, &f, sizeof u);
        return u;
    }
    static fid with(ufs_fid u) {
        fid f{};
        memcpy(&f, &u, sizeof u);
        return f;
    }
    std::string img_;
};

TEST_F(UfsHandleTest, AHandleNamesItsFileUntilTheInodeIsFreedOrReused) {
    fid fa = handle("a"), fb = handle("d/b"), fr = handle("");
    ufs_fid ua = parts(fa);
    EXPECT_EQ(ua.ufid_len, 12);
    EXPECT_EQ(ua.ufid_pad, 0);
    for (size_t i = sizeof(ufs_fid); i < sizeof fa; i++) EXPECT_EQ(reinterpret_cast<uint8_t*>(&fa)[i], 0);
    uint32_t ino = 0;
    ASSERT_EQ(follow(fa, &ino), 0);
    EXPECT_EQ(ino, ua.ufid_ino);
    ASSERT_EQ(follow(fb, &ino), 0);
    EXPECT_EQ(ino, parts(fb).ufid_ino);
    ASSERT_EQ(follow(fr, &ino), 0);
    EXPECT_EQ(ino, FFS_ROOTINO);

    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    uint32_t ninodes = static_cast<uint32_t>(fs->fs_ncg) * static_cast<uint32_t>(fs->fs_ipg);
    struct Case {
        uint32_t ino;
        int32_t gen_delta;
        const char* what;
    } cases[] = {
        {0, 0, "inode 0"},
        {1, 0, "inode 1"},
        {ninodes, 0, "one past the table"},
        {0xffffffffu, 0, "the largest number"},
        {ua.ufid_ino, 1, "another generation"},
        {ninodes - 1, 0, "a free inode"},
    };
    for (const Case& c : cases) {
        ufs_fid u = ua;
        u.ufid_ino = c.ino;
        u.ufid_gen += c.gen_delta;
        EXPECT_EQ(follow(with(u), &ino), ESTALE) << c.what;
    }
    EXPECT_EQ(host::console_take().find("out of range"), std::string::npos) << "no file-system error is logged";

    ASSERT_EQ(unlink("a", false), 0);
    EXPECT_EQ(follow(fa, &ino), ESTALE) << "the removed file";
    ASSERT_EQ(make("again", false), 0);
    fid fn = handle("again");
    if (parts(fn).ufid_ino == ua.ufid_ino) EXPECT_NE(parts(fn).ufid_gen, ua.ufid_gen);
    EXPECT_EQ(follow(fa, &ino), ESTALE) << "the old handle stays stale when the inode is used again";
    ASSERT_EQ(follow(fn, &ino), 0);
    EXPECT_EQ(ino, parts(fn).ufid_ino);
}

// An inode written without a generation (by another tool) gets one when it is loaded, so
// that its handles still tell it from its reuse; it is kept on the disk when the mount can
// write and left alone on a read-only one.
TEST_F(UfsHandleTest, AnInodeWithoutGenerationGetsOneWhenLoaded) {
    const uint32_t ino = parts(handle("a")).ufid_ino;
    ASSERT_EQ(unmount(false), 0);
    ffs_superblock sb;
    memcpy(&sb, &ImageDisk::bytes[FFS_SBOFF], sizeof sb);
    const size_t at = static_cast<size_t>(fsbtodb(&sb, ino_to_fsba(&sb, ino))) * DEV_BSIZE +
                      static_cast<size_t>(ino_to_fsbo(&sb, ino)) * FFS_DINODE_SIZE + offsetof(ufs_dinode, di_gen);
    auto disk_gen = [&] {
        int32_t g;
        memcpy(&g, &ImageDisk::bytes[at], sizeof g);
        return g;
    };
    for (bool rdonly : {true, false}) {
        const int32_t zero = 0;
        memcpy(&ImageDisk::bytes[at], &zero, sizeof zero);
        new_disk_vnode();
        ASSERT_EQ(mount_disk(rdonly), 0);
        fid f = handle("a");
        EXPECT_GT(parts(f).ufid_gen, 0u) << "read-only " << rdonly;
        uint32_t got = 0;
        EXPECT_EQ(follow(f, &got), 0) << "read-only " << rdonly;
        ASSERT_EQ(unmount(false), 0);
        EXPECT_EQ(disk_gen(), rdonly ? 0 : static_cast<int32_t>(parts(f).ufid_gen)) << "read-only " << rdonly;
    }
}

// Export changes arrive as a mount update without a device; what a client may do is then
// answered by the export check. Steps run in order, each building on the last.
TEST_F(UfsHandleTest, ExportUpdatesDecideWhatTheExportCheckAnswers) {
    char index_bad[] = "a/b.html", index_good[] = "index.html";
    sockaddr addr{};
    struct Step {
        const char* what;
        uint32_t flags;
        int32_t anon_uid;
        bool with_addr;
        char* index;
        int mount_error, check_error;
    } steps[] = {
        {"nothing exported yet", 0, 0, false, nullptr, 0, EACCES},
        {"exported read-only to everyone", MNT_EXPORTED | MNT_EXRDONLY, 65534, false, nullptr, 0, 0},
        {"an address list is not kept, so it is refused", MNT_EXPORTED, 7, true, nullptr, EOPNOTSUPP, 0},
        {"withdrawn", MNT_DELEXPORT, 0, false, nullptr, 0, EACCES},
        {"public with an index file that names a path", MNT_EXPORTED | MNT_EXPUBLIC, 0, false, index_bad, EINVAL,
         EACCES},
        {"public", MNT_EXPORTED | MNT_EXPUBLIC, 3, false, index_good, 0, 0},
        {"replaced by a plain export", MNT_DELEXPORT | MNT_EXPORTED, 5, false, nullptr, 0, 0},
        {"withdrawn again", MNT_DELEXPORT, 0, false, nullptr, 0, EACCES},
    };
    uint32_t want_flags = 0;
    int32_t want_uid = 0;
    for (const Step& st : steps) {
        struct {
            char* fspec;
            export_args ea;
        } args{};
        static_assert(sizeof args == 112);
        args.ea.ex_flags = static_cast<int32_t>(st.flags);
        args.ea.ex_anon.cr_uid = st.anon_uid;
        args.ea.ex_anon.cr_ngroups = 1;
        args.ea.ex_indexfile = st.index;
        if (st.with_addr) {
            args.ea.ex_addr = &addr;
            args.ea.ex_addrlen = sizeof addr;
        }
        mp_->mnt_flag |= MNT_UPDATE;
        EXPECT_EQ(VFS_MOUNT(mp_, const_cast<char*>("/mnt"), reinterpret_cast<caddr_t>(&args), nullptr, nullptr),
                  st.mount_error)
            << st.what;
        mp_->mnt_flag &= ~MNT_UPDATE;
        if (st.mount_error == 0 && (st.flags & MNT_EXPORTED)) {
            want_flags = st.flags;
            want_uid = st.anon_uid;
        }
        int exflags = -1;
        cred* anon = nullptr;
        EXPECT_EQ(mp_->mnt_op->vfs_checkexp(mp_, &addr, &exflags, &anon), st.check_error) << st.what;
        if (st.check_error == 0 && anon != nullptr) {
            EXPECT_EQ(static_cast<uint32_t>(exflags), want_flags) << st.what;
            EXPECT_EQ(anon->cr_uid, want_uid) << st.what;
        }
        EXPECT_EQ((mp_->mnt_flag & MNT_EXPUBLIC) != 0, nfs_pub.np_valid != 0 && nfs_pub.np_mount == mp_) << st.what;
    }
    EXPECT_EQ(nfs_pub.np_valid, 0) << "the public handle went with the export";
    EXPECT_EQ(mp_->mnt_flag & (MNT_EXPORTED | MNT_DEFEXPORTED | MNT_EXPUBLIC), 0u);
}

}  // namespace
}  // namespace rk::ufst
