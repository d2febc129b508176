// Path lookup over the fixture file system: the path table (empty path, "/", slashes, "..",
// process and jail roots, mount points both ways, link chains, length limits, creates), with
// every lookup's references and locks checked against what it returned.
#include <string>

#include "fd_fixture.h"
#include "vfs_fixture.h"

namespace rk::vfst {
namespace {

class NameiTest : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        fix_lock_checks = true;
        a_ = root_.add("a", VDIR);
        af_ = a_->add("f", VREG);
        ab_ = a_->add("b", VDIR);
        f_ = root_.add("f", VREG);
        mnt_ = root_.add("mnt", VDIR);
        r2_.name = "/";
        r2_.type = VDIR;
        x_ = r2_.add("x", VREG);
        // c0 -> c1 -> ... -> c32 -> f: 32 links from c1, 33 from c0.
        for (int i = 0; i <= 32; i++) {
            FixNode* l = root_.add("c" + std::to_string(i), VLNK);
            l->target = i == 32 ? "f" : "c" + std::to_string(i + 1);
            c32_ = l;
        }
        root_.add("abs", VLNK)->target = "/a/f";
        root_.add("dot", VLNK)->target = ".";
        // 1000 bytes of link text: with what follows it, 1024 is too long.
        root_.add("ll", VLNK)->target = std::string(999, '/') + "a";
        mntvp_ = get(mnt_);
        mp2_ = mount_on(&r2_, mntvp_);
        rootvp_ = get(&root_);
        p_ = std::make_unique<fdt::FdProc>(proc_, 10, std::initializer_list<malloc_type*>{});
        set_dirs(rootvp_, rootvp_, nullptr);
    }

    void TearDown() override {
        set_dirs(nullptr, nullptr, nullptr);
        p_.reset();
        vrele(rootvp_);
        mntvp_->v_mountedhere = nullptr;
        mp2_->mnt_vnodecovered = nullptr;
        vrele(mntvp_);
        expect_unlocked(&root_);
        expect_unlocked(&r2_);
        fix_lock_checks = false;
        VfsTest::TearDown();
    }

    // The process's current, root and jail directories, each with a reference of its own.
    void set_dirs(vnode* cdir, vnode* rdir, vnode* jdir) {
        filedesc* fdp = proc_.p_fd;
        for (vnode** slot : {&fdp->fd_cdir, &fdp->fd_rdir, &fdp->fd_jdir}) {
            if (*slot != nullptr) vrele(*slot);
            *slot = nullptr;
        }
        fdp->fd_cdir = cdir;
        fdp->fd_rdir = rdir;
        fdp->fd_jdir = jdir;
        for (vnode* vp : {cdir, rdir, jdir})
            if (vp != nullptr) vref(vp);
    }

    static void expect_unlocked(FixNode* n) {
        EXPECT_EQ(n->locks, 0) << n->name << " left locked";
        for (auto& k : n->kids) expect_unlocked(k.get());
    }

    // References held on both mounts' vnodes.
    int refs() const {
        int n = 0;
        for (mount* mp : {mp_, mp2_})
            for (vnode* vp : mp->mnt_vnodelist) n += vp->v_usecount;
        return n;
    }

    // A lookup; what it found (null on error), with the result and parent released after.
    struct Result {
        int error;
        FixNode* vp;
        FixNode* dvp;
    };
    Result lookup_path(const std::string& path, uint32_t op = LOOKUP, uint32_t flags = FOLLOW | LOCKLEAF) {
        int before = refs();
        nameidata nd;
        NDINIT(&nd, op, flags, UIO_SYSSPACE, path.c_str(), &proc_);
        int error = namei(&nd);
        Result r = {error, nd.ni_vp != nullptr ? VTOFN(nd.ni_vp) : nullptr,
                    nd.ni_dvp != nullptr ? VTOFN(nd.ni_dvp) : nullptr};
        if (error != 0) {
            EXPECT_EQ(nd.ni_vp, nullptr) << path;
            EXPECT_EQ(refs(), before) << path << ": a failed lookup keeps nothing";
            expect_unlocked(&root_);
            expect_unlocked(&r2_);
            return r;
        }
        if (r.vp != nullptr) EXPECT_EQ(r.vp->locks, (flags & LOCKLEAF) ? 1 : 0) << path;
        if (r.dvp != nullptr && r.dvp != r.vp) EXPECT_EQ(r.dvp->locks, (flags & LOCKPARENT) ? 1 : 0) << path;
        NDFREE(&nd, 0);
        EXPECT_EQ(refs(), before) << path << ": NDFREE releases what namei returned";
        expect_unlocked(&root_);
        expect_unlocked(&r2_);
        return r;
    }

    proc proc_{};
    std::unique_ptr<fdt::FdProc> p_;
    FixNode r2_;
    FixNode *a_, *af_, *ab_, *f_, *mnt_, *x_, *c32_;
    vnode *mntvp_, *rootvp_;
    mount* mp2_;
};

TEST_F(NameiTest, PathTable) {
    const std::string long_name(COMPONENT_MAX, 'n');
    struct Case {
        std::string path;
        uint32_t op, flags;
        int error;
        FixNode* want;
    };
    const Case cases[] = {
        {"", LOOKUP, FOLLOW, ENOENT, nullptr},
        {"/", LOOKUP, LOCKLEAF, 0, &root_},
        {"/", CREATE, LOCKPARENT, EISDIR, nullptr},
        {"//a///f", LOOKUP, LOCKLEAF, 0, af_},
        {"a//f///", LOOKUP, LOCKLEAF, ENOTDIR, nullptr},
        {"a//b///", LOOKUP, LOCKLEAF, 0, ab_},
        {"f/", LOOKUP, LOCKLEAF, ENOTDIR, nullptr},
        {"a/missing/f", LOOKUP, 0, ENOENT, nullptr},
        {"f/x", LOOKUP, 0, ENOTDIR, nullptr},
        {"..", LOOKUP, LOCKLEAF, 0, &root_},
        {"/../../a/./b/..", LOOKUP, LOCKLEAF, 0, a_},
        {"mnt", LOOKUP, LOCKLEAF, 0, &r2_},
        {"mnt/x", LOOKUP, LOCKLEAF | WANTPARENT, 0, x_},
        {"mnt/..", LOOKUP, LOCKLEAF, 0, &root_},
        {"mnt/../a/f", LOOKUP, LOCKLEAF, 0, af_},
        {"mnt", LOOKUP, LOCKLEAF | NOCROSSMOUNT, 0, mnt_},
        {"c1", LOOKUP, FOLLOW | LOCKLEAF, 0, f_},
        {"c0", LOOKUP, FOLLOW | LOCKLEAF, ELOOP, nullptr},
        {"c32", LOOKUP, LOCKLEAF, 0, c32_},  // not followed without FOLLOW
        {"c31/", LOOKUP, LOCKLEAF, 0, c32_},  // the slash follows c31 only
        {"abs", LOOKUP, FOLLOW | LOCKLEAF | LOCKPARENT, 0, af_},
        {"dot/dot/a", LOOKUP, FOLLOW | LOCKLEAF, 0, a_},
        {"ll/" + std::string(21, 'x'), LOOKUP, FOLLOW, ENOENT, nullptr},
        {"ll/" + std::string(22, 'x'), LOOKUP, FOLLOW, ENAMETOOLONG, nullptr},
        {std::string(1022, '/') + "f", LOOKUP, LOCKLEAF, 0, f_},
        {std::string(1023, '/') + "f", LOOKUP, LOCKLEAF, ENAMETOOLONG, nullptr},
        {"a/" + long_name, LOOKUP, 0, ENOENT, nullptr},
        {"a/" + long_name + "n", LOOKUP, 0, ENAMETOOLONG, nullptr},
        {"new/", CREATE, LOCKPARENT, ENOENT, nullptr},
        {"new/", CREATE, LOCKPARENT | WILLBEDIR, 0, nullptr},
        {"a/new", CREATE, LOCKPARENT | SAVESTART, 0, nullptr},
        {"a/f", CREATE, LOCKPARENT | LOCKLEAF, 0, af_},
        {"a/new", LOOKUP, LOCKPARENT, ENOENT, nullptr},
        {"a/new", CREATE, LOCKPARENT | RDONLY, EROFS, nullptr},
        {"a/f", DELETE, LOCKPARENT | LOCKLEAF | RDONLY, EROFS, nullptr},
    };
    for (const Case& c : cases) {
        Result r = lookup_path(c.path, c.op, c.flags);
        EXPECT_EQ(r.error, c.error) << c.path.substr(0, 40) << " op " << c.op;
        EXPECT_EQ(r.vp, c.want) << c.path.substr(0, 40) << " op " << c.op;
    }
}

TEST_F(NameiTest, ParentOfCreateAndLastComponent) {
    Result r = lookup_path("a/b/new", CREATE, LOCKPARENT);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.dvp, ab_);
    r = lookup_path("new/", CREATE, WANTPARENT | WILLBEDIR);
    EXPECT_EQ(r.dvp, &root_);
    r = lookup_path("mnt/x", DELETE, LOCKPARENT | LOCKLEAF);
    EXPECT_EQ(r.dvp, &r2_) << "the parent is the mounted root, not the covered directory";
}

// The process root and the jail directory stop "..", and an absolute link starts at the
// process root.
TEST_F(NameiTest, ConfinedRoots) {
    vnode* avp = get(a_);
    vnode* abvp = get(ab_);
    set_dirs(abvp, avp, avp);
    EXPECT_EQ(lookup_path("/..").vp, a_);
    EXPECT_EQ(lookup_path("../../../f").vp, af_);
    EXPECT_EQ(lookup_path("/f").vp, af_);
    EXPECT_EQ(lookup_path("/abs").error, ENOENT) << "/a/f inside the root is a/a/f";
    // A jail directory above the process root also stops "..".
    set_dirs(abvp, rootvp_, avp);
    EXPECT_EQ(lookup_path("../..").vp, a_);
    EXPECT_EQ(lookup_path("/a/b/../../f").vp, af_) << "the jail directory stops \"..\" on the way down too";
    set_dirs(rootvp_, rootvp_, nullptr);
    vrele(avp);
    vrele(abvp);
}

TEST_F(NameiTest, UnreadableMountRootFailsCleanly) {
    r2_.unreadable = true;
    EXPECT_EQ(lookup_path("mnt/x").error, EIO);
    EXPECT_EQ(lookup_path("mnt", LOOKUP, LOCKLEAF | LOCKPARENT).error, EIO);
    r2_.unreadable = false;
}

// Each keep flag of NDFREE keeps exactly its holding (a kept lock with the reference that
// goes with it: the last reference of a locked vnode is released with vput).
TEST_F(NameiTest, NdfreeKeepFlags) {
    const uint32_t flags = LOCKLEAF | LOCKPARENT | SAVESTART;
    struct Case {
        uint32_t keep;
        int refs;
        bool vp_locked, dvp_locked;
    };
    const Case cases[] = {
        {NDF_NO_DVP_RELE, 1, false, false},
        {NDF_NO_VP_RELE, 1, false, false},
        {NDF_NO_STARTDIR_RELE, 1, false, false},
        {NDF_NO_DVP_UNLOCK | NDF_NO_STARTDIR_RELE, 1, false, true},
        {NDF_NO_VP_UNLOCK | NDF_NO_VP_RELE, 1, true, false},
        {NDF_NO_FREE_PNBUF, 0, false, false},
        {0, 0, false, false},
    };
    for (const Case& c : cases) {
        int before = refs();
        nameidata nd;
        NDINIT(&nd, LOOKUP, flags, UIO_SYSSPACE, "a/b", &proc_);
        ASSERT_EQ(namei(&nd), 0);
        EXPECT_NE(nd.ni_cnd.cn_flags & HASBUF, 0u) << "SAVESTART keeps the path";
        vnode* vp = nd.ni_vp;
        vnode* dvp = nd.ni_dvp;
        vnode* sdvp = nd.ni_startdir;
        EXPECT_EQ(sdvp, dvp);
        EXPECT_EQ(refs(), before + 3);
        NDFREE(&nd, c.keep);
        EXPECT_EQ(refs(), before + c.refs) << c.keep;
        EXPECT_EQ(VTOFN(vp)->locks, c.vp_locked ? 1 : 0) << c.keep;
        EXPECT_EQ(VTOFN(dvp)->locks, c.dvp_locked ? 1 : 0) << c.keep;
        EXPECT_EQ((nd.ni_cnd.cn_flags & HASBUF) != 0, c.keep == NDF_NO_FREE_PNBUF) << c.keep;
        if (c.keep & NDF_NO_VP_RELE) c.vp_locked ? vput(vp) : vrele(vp);
        if (c.keep & NDF_NO_DVP_RELE) vrele(dvp);
        if (c.keep & NDF_NO_STARTDIR_RELE) c.dvp_locked ? vput(sdvp) : vrele(sdvp);
        if (c.keep == NDF_NO_FREE_PNBUF) NDFREE(&nd, NDF_ONLY_PNBUF);
        EXPECT_EQ(nd.ni_cnd.cn_flags & HASBUF, 0u);
        EXPECT_EQ(refs(), before);
    }
}

TEST_F(NameiTest, RelookupRepeatsTheLastComponent) {
    nameidata nd;
    NDINIT(&nd, DELETE, LOCKPARENT | LOCKLEAF | SAVESTART, UIO_SYSSPACE, "a/f", &proc_);
    ASSERT_EQ(namei(&nd), 0);
    int before = refs();
    vnode* dvp = nd.ni_dvp;
    VOP_UNLOCK(nd.ni_vp, 0, nullptr);
    vrele(nd.ni_vp);
    VOP_UNLOCK(dvp, 0, nullptr);
    vnode* vp = nullptr;
    // The directory's reference goes to relookup, which gives it back locked with the name.
    ASSERT_EQ(relookup(dvp, &vp, &nd.ni_cnd), 0);
    EXPECT_EQ(VTOFN(vp), af_);
    EXPECT_EQ(VTOFN(dvp)->locks, 1);
    EXPECT_EQ(refs(), before + 1) << "SAVESTART takes one more on the directory";
    vput(vp);
    vput(dvp);
    nd.ni_vp = nd.ni_dvp = nullptr;
    NDFREE(&nd, 0);
    EXPECT_EQ(refs(), before - 2);
}

TEST_F(NameiTest, UserPathsAreCopiedIn) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, 0, UIO_USERSPACE, "a/f", &proc_);
    ASSERT_EQ(namei(&nd), 0);
    EXPECT_EQ(VTOFN(nd.ni_vp), af_);
    NDFREE(&nd, 0);
    host::copy_hook = [](const void*, void*, size_t, bool) -> int { return EFAULT; };
    NDINIT(&nd, LOOKUP, 0, UIO_USERSPACE, "a/f", &proc_);
    EXPECT_EQ(namei(&nd), EFAULT);
    host::copy_hook = nullptr;
    EXPECT_EQ(nd.ni_vp, nullptr);
    EXPECT_EQ(nd.ni_cnd.cn_flags & HASBUF, 0u);
}

}  // namespace
}  // namespace rk::vfst
