// Quotas on a mounted image: the soft/hard limit and grace rules of the records, their life
// in the quota file, the allocation paths held to them, and who may ask quotactl for what.
#include "cred_fixture.h"
#include "ufs_fixture.h"
#include "fs/specfs/specfs.h"
#include "fs/ufs/ufs_quota.h"
#include "kern/fd/fcntl.h"
#include "kern/time/time.h"

namespace rk::ufst {
namespace {

class UfsQuotaTest : public UfsTest {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        std::vector<TreeEntry> tree = {{"quota.user", 'f', 0, ""}, {"quota.group", 'f', 0, ""},
                                       {"short.user", 'f', 40, ""}, {"d", 'd', 0, ""}};
        std::string img = make_image(dir_, tree, {8192, 1024, "4m"});
        ASSERT_FALSE(img.empty());
        load(img);
        ASSERT_EQ(mount_disk(false), 0);
        uihashinit();
        root_ = std::make_unique<credt::TestProc>(credt::Ids{0, 0, 0}, credt::Ids{0, 0, 0});
        saved_time_ = time_second;
        time_second = 1700000000;  // deadlines need a clock
        user_.cr_ref = 1;
        user_.cr_uid = 1000;
        user_.cr_ngroups = 1;
        user_.cr_groups[0] = 100;
    }

    void TearDown() override {
        if (mp_ != nullptr) {
            for (int t = 0; t < MAXQUOTAS; t++) (void)quotaoff(&root_->p, mp_, t);
        }
        UfsTest::TearDown();
        root_.reset();
        time_second = saved_time_;
    }

    int on(int type, const std::string& path) {
        vnode* vp;
        if (int error = walk(path, &vp); error != 0) return error;
        EXPECT_EQ(VOP_OPEN(vp, FREAD | FWRITE, nullptr, nullptr), 0);
        vp->v_writecount++;
        (void)VOP_UNLOCK(vp, 0, nullptr);
        return quotaon_vnode(&root_->p, mp_, type, vp);
    }

    // A file of owner uid and group gid, with its records attached; the caller vputs it.
    vnode* file_of(const std::string& path, uint32_t uid, uint32_t gid) {
        vnode* vp = nullptr;
        EXPECT_EQ(make(path, false, &vp), 0);
        if (vp == nullptr) return nullptr;
        ufs_quota_chown(VTOI(vp), uid, gid);
        EXPECT_EQ(getinoquota(VTOI(vp)), 0);
        return vp;
    }

    dqblk get(uint32_t id, int type = USRQUOTA) {
        dqblk b{};
        EXPECT_EQ(getquota(mp_, id, type, reinterpret_cast<caddr_t>(&b)), 0);
        return b;
    }

    void set(uint32_t id, dqblk b, int type = USRQUOTA) {
        ASSERT_EQ(setquota(mp_, id, type, reinterpret_cast<caddr_t>(&b)), 0);
    }

    void use(uint32_t id, uint32_t blocks, uint32_t inodes, int type = USRQUOTA) {
        dqblk b{};
        b.dqb_curblocks = blocks;
        b.dqb_curinodes = inodes;
        ASSERT_EQ(setuse(mp_, id, type, reinterpret_cast<caddr_t>(&b)), 0);
    }

    std::unique_ptr<credt::TestProc> root_;
    time_t saved_time_ = 0;
    cred user_{};
};

TEST_F(UfsQuotaTest, BlockLimitsGraceAndWarnings) {
    ASSERT_EQ(on(USRQUOTA, "quota.user"), 0);
    vnode* vp = file_of("f", 1000, 100);
    ASSERT_NE(vp, nullptr);
    inode* ip = VTOI(vp);
    dquot* dq = ip->i_dquot[USRQUOTA];
    ASSERT_NE(dq, nullptr);
    EXPECT_EQ(ip->i_dquot[GRPQUOTA], nullptr) << "group quotas are off";
    EXPECT_EQ(dq->dq_dqb.dqb_curinodes, 1u) << "the new file moved to its owner";

    set(1000, {.dqb_bhardlimit = 200, .dqb_bsoftlimit = 100});
    use(1000, 90, 1);
    EXPECT_EQ(chkdq(ip, 20, &user_, 0), 0) << "soft limit crossed: allowed, grace starts";
    EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 110u);
    EXPECT_GE(dq->dq_dqb.dqb_btime, static_cast<uint32_t>(time_second) + 604800 - 5);
    EXPECT_EQ(chkdq(ip, 5, &user_, 0), 0) << "within the grace period";
    dq->dq_dqb.dqb_btime = static_cast<uint32_t>(time_second) - 1;
    EXPECT_EQ(chkdq(ip, 1, &user_, 0), EDQUOT) << "grace over";
    EXPECT_NE(dq->dq_flags & DQ_BLKS, 0) << "warned once";
    EXPECT_EQ(chkdq(ip, 1, &user_, 0), EDQUOT);
    EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 115u) << "refused changes are not counted";
    EXPECT_EQ(chkdq(ip, -1, &user_, 0), 0);
    EXPECT_EQ(dq->dq_flags & DQ_BLKS, 0) << "any decrease clears the warning";

    use(1000, 150, 1);
    EXPECT_EQ(chkdq(ip, 50, &user_, 0), EDQUOT) << "reaching the hard limit is refused";
    EXPECT_EQ(chkdq(ip, 49, &user_, 0), EDQUOT) << "the soft limit's grace has long begun";
    EXPECT_EQ(chkdq(ip, 50, FSCRED, 0), 0) << "the kernel's own writes";
    EXPECT_EQ(chkdq(ip, 50, &user_, QUOTA_FORCE), 0) << "forced";
    cred rootcr = user_;
    rootcr.cr_uid = 0;
    EXPECT_EQ(chkdq(ip, 1000, &rootcr, 0), 0) << "root";
    EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 1250u);
    EXPECT_EQ(chkdq(ip, -5000, nullptr, 0), 0);
    EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 0u) << "freeing more than recorded stops at 0";
    vput(vp);
}

TEST_F(UfsQuotaTest, InodeLimitsAndSettingLimitsUnderUsage) {
    ASSERT_EQ(on(USRQUOTA, "quota.user"), 0);
    ASSERT_EQ(on(GRPQUOTA, "quota.group"), 0);
    vnode* vp = file_of("f", 1000, 100);
    ASSERT_NE(vp, nullptr);
    inode* ip = VTOI(vp);
    ASSERT_NE(ip->i_dquot[GRPQUOTA], nullptr);
    set(100, {.dqb_ihardlimit = 3}, GRPQUOTA);
    EXPECT_EQ(chkiq(ip, 1, &user_, 0), 0);
    EXPECT_EQ(chkiq(ip, 1, &user_, 0), EDQUOT) << "the group's hard limit holds for every member";
    EXPECT_NE(ip->i_dquot[GRPQUOTA]->dq_flags & DQ_INODS, 0);
    EXPECT_EQ(ip->i_dquot[USRQUOTA]->dq_dqb.dqb_curinodes, 2u) << "a refusal changes no record";

    // Limits set below the usage start the grace period now; usage and deadlines are kept.
    use(1000, 500, 2);
    uint32_t before = static_cast<uint32_t>(time_second);
    set(1000, {.dqb_bsoftlimit = 100, .dqb_curblocks = 7, .dqb_btime = 1});
    dqblk b = get(1000);
    EXPECT_EQ(b.dqb_curblocks, 500u);
    EXPECT_GE(b.dqb_btime, before + 604800);
    EXPECT_EQ(ip->i_dquot[USRQUOTA]->dq_flags & DQ_FAKE, 0);
    set(1000, {});
    EXPECT_NE(ip->i_dquot[USRQUOTA]->dq_flags & DQ_FAKE, 0) << "no limits: a fake record";
    vput(vp);
}

TEST_F(UfsQuotaTest, RecordsLiveInTheQuotaFile) {
    ASSERT_EQ(on(USRQUOTA, "short.user"), 0) << "40 bytes: the record of id 1 is cut short";
    dqblk one = get(1);
    std::vector<uint8_t> bytes = file_bytes("short.user", 40);
    uint32_t first;
    memcpy(&first, bytes.data() + 32, 4);
    EXPECT_EQ(one.dqb_bhardlimit, first) << "what the file holds of it";
    EXPECT_EQ(one.dqb_curblocks, 0u) << "the part past the end reads as zeros";
    EXPECT_EQ(one.dqb_ihardlimit, 0u);
    EXPECT_EQ(get(77).dqb_bsoftlimit, 0u) << "past the end: no limits";
    ASSERT_EQ(quotaoff(&root_->p, mp_, USRQUOTA), 0);

    ASSERT_EQ(on(USRQUOTA, "quota.user"), 0);
    set(0, {.dqb_btime = 3600, .dqb_itime = 7200});
    set(5, {.dqb_bhardlimit = 1234, .dqb_isoftlimit = 9});
    ASSERT_EQ(qsync(mp_), 0);
    ASSERT_EQ(quotaoff(&root_->p, mp_, USRQUOTA), 0);
    EXPECT_EQ(mp_->mnt_flag & MNT_QUOTA, 0u);

    // The file holds the record of id n at n * 32, and id 0's deadlines are the grace periods.
    vnode* qvp;
    ASSERT_EQ(walk("quota.user", &qvp), 0);
    EXPECT_EQ(VTOI(qvp)->i_din.di_size, 6u * sizeof(dqblk));
    dqblk rec{};
    ASSERT_EQ(vn_rdwr(UIO_READ, qvp, &rec, sizeof rec, 5 * sizeof(dqblk), UIO_SYSSPACE, IO_NODELOCKED, nullptr,
                      nullptr, nullptr), 0);
    vput(qvp);
    EXPECT_EQ(rec.dqb_bhardlimit, 1234u);
    EXPECT_EQ(rec.dqb_isoftlimit, 9u);

    ASSERT_EQ(on(USRQUOTA, "quota.user"), 0);
    EXPECT_EQ(VFSTOUFS(mp_)->um_btime[USRQUOTA], 3600);
    EXPECT_EQ(VFSTOUFS(mp_)->um_itime[USRQUOTA], 7200);
    EXPECT_EQ(get(5).dqb_bhardlimit, 1234u);
    EXPECT_EQ(on(GRPQUOTA, "d"), EACCES) << "a directory is no quota file";
}

TEST_F(UfsQuotaTest, AllocationIsHeldToTheLimits) {
    ASSERT_EQ(on(USRQUOTA, "quota.user"), 0);
    vnode* vp = file_of("big", 1000, 100);
    ASSERT_NE(vp, nullptr);
    set(1000, {.dqb_bhardlimit = 40});  // 20 KB
    std::vector<uint8_t> data(16384, 0x5a);
    auto write = [&](off_t off, size_t len) {
        iovec iov = {data.data(), len};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_offset = off;
        u.uio_resid = static_cast<int>(len);
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = UIO_WRITE;
        return VOP_WRITE(vp, &u, 0, &user_);
    };
    EXPECT_EQ(write(0, 16384), 0);
    EXPECT_EQ(get(1000).dqb_curblocks, 32u);
    EXPECT_EQ(write(16384, 8192), EDQUOT) << "a block that reaches the hard limit";
    EXPECT_EQ(VTOI(vp)->i_din.di_blocks, 32) << "nothing allocated past the refusal";
    EXPECT_EQ(ffs_truncate(vp, 0, 0, nullptr), 0);
    EXPECT_EQ(get(1000).dqb_curblocks, 0u) << "truncation gives the blocks back";
    vput(vp);
    EXPECT_EQ(unlink("big", false), 0);
    EXPECT_EQ(get(1000).dqb_curinodes, 0u) << "removal gives the inode back";

    set(1000, {.dqb_ihardlimit = 1});
    vnode* dvp;
    ASSERT_EQ(walk("d", &dvp), 0);
    ufs_quota_chown(VTOI(dvp), 1000, 100);
    vput(dvp);
    EXPECT_EQ(get(1000).dqb_curinodes, 1u);
    std::string name;
    dvp = parent("d/x", &name);
    componentname cn = cn_for(name, CREATE);
    cn.cn_cred = &user_;
    vnode* found = nullptr;
    ASSERT_EQ(VOP_LOOKUP(dvp, &found, &cn), EJUSTRETURN);
    vattr va;
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    EXPECT_EQ(VOP_CREATE(dvp, &found, &cn, &va), EDQUOT) << "the inode limit";
    EXPECT_EQ(VOP_LOOKUP(dvp, &found, &cn), EJUSTRETURN) << "no name was left behind";
    vput(dvp);
    EXPECT_EQ(get(1000).dqb_curinodes, 1u);
}

TEST_F(UfsQuotaTest, QuotactlRequests) {
    ASSERT_EQ(on(USRQUOTA, "quota.user"), 0);
    ASSERT_EQ(on(GRPQUOTA, "quota.group"), 0);
    set(1000, {.dqb_bhardlimit = 11});
    credt::TestProc owner{{1000, 1000, 1000}, {100, 100, 100}};
    credt::TestProc other{{2000, 2000, 2000}, {200, 200, 200}};
    dqblk b{};
    auto arg = reinterpret_cast<caddr_t>(&b);
    struct Case {
        const char* what;
        proc* p;
        int cmd, type;
        uid_t id;
        int want;
    };
    const Case cases[] = {
        {"owner reads its own", &owner.p, Q_GETQUOTA, USRQUOTA, 1000, 0},
        {"another user's record", &other.p, Q_GETQUOTA, USRQUOTA, 1000, EPERM},
        {"root reads any", &root_->p, Q_GETQUOTA, USRQUOTA, 1000, 0},
        {"a member reads its group", &owner.p, Q_GETQUOTA, GRPQUOTA, 100, 0},
        {"a stranger's group", &other.p, Q_GETQUOTA, GRPQUOTA, 100, EPERM},
        {"owner sets its limits", &owner.p, Q_SETQUOTA, USRQUOTA, 1000, EPERM},
        {"owner sets its usage", &owner.p, Q_SETUSE, USRQUOTA, 1000, EPERM},
        {"a user switches off", &owner.p, Q_QUOTAOFF, USRQUOTA, 0, EPERM},
        {"a user switches on", &owner.p, Q_QUOTAON, USRQUOTA, 0, EPERM},
        {"anyone syncs", &other.p, Q_SYNC, USRQUOTA, 0, 0},
        {"no such type", &root_->p, Q_GETQUOTA, 2, 0, EINVAL},
        {"no such command", &root_->p, 0x7700, USRQUOTA, 0, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b = {};
        EXPECT_EQ(ufs_quotactl(mp_, QCMD(c.cmd, c.type), c.id, arg, c.p), c.want);
        if (c.want == 0 && c.cmd == Q_GETQUOTA && c.type == USRQUOTA) EXPECT_EQ(b.dqb_bhardlimit, 11u);
    }
    b = {.dqb_bhardlimit = 99};
    EXPECT_EQ(ufs_quotactl(mp_, QCMD(Q_SETQUOTA, USRQUOTA), 1000, arg, &root_->p), 0);
    b = {.dqb_curblocks = 3};
    EXPECT_EQ(ufs_quotactl(mp_, QCMD(Q_SETUSE, USRQUOTA), 1000, arg, &root_->p), 0);
    dqblk got = get(1000);
    EXPECT_EQ(got.dqb_bhardlimit, 99u);
    EXPECT_EQ(got.dqb_curblocks, 3u);
    EXPECT_EQ(ufs_quotactl(mp_, QCMD(Q_QUOTAOFF, GRPQUOTA), 0, nullptr, &root_->p), 0);
    EXPECT_EQ(ufs_quotactl(mp_, QCMD(Q_GETQUOTA, GRPQUOTA), 100, arg, &root_->p), EINVAL) << "switched off";
}

TEST_F(UfsQuotaTest, UnmountClosesTheQuotaFiles) {
    ASSERT_EQ(on(USRQUOTA, "quota.user"), 0);
    set(3, {.dqb_bsoftlimit = 42});
    ASSERT_EQ(unmount(false), 0);
    EXPECT_EQ(ImageDisk::opens, 0);
    std::string img = dir_ + "/after.img";
    save(img);
    std::string out = run("icat -f ufs '" + img + "' " + std::to_string(tsk_paths(img)["quota.user"]) + " | od -An -tu4 -v");
    std::istringstream words(out);
    std::vector<uint32_t> v;
    for (uint32_t w; words >> w;) v.push_back(w);
    ASSERT_EQ(v.size(), 4u * 8u);
    EXPECT_EQ(v[3 * 8 + 1], 42u) << "the record of id 3 reached the disk";
    std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img + "' 2>&1; echo rc=$?");
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
}

}  // namespace
}  // namespace rk::ufst
