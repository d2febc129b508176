// The name cache over the fixture file system: entries entered, found and zapped, negative
// entries and their bound, purges of a vnode and of a mount with their capability ids, and
// the getcwd result and error table. Every test leaves the cache empty and nothing held.
#include <string>

#include "fd_fixture.h"
#include "kern/syscall/sysargs.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs_fixture.h"

namespace rk::vfst {
namespace {

class NameCacheTest : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        a_ = root_.add("a", VDIR);
        b_ = a_->add("b", VDIR);
        f_ = a_->add("f", VREG);
        root_vp_ = get(&root_);
        a_vp_ = get(a_);
        b_vp_ = get(b_);
        f_vp_ = get(f_);
        p_ = std::make_unique<fdt::FdProc>(proc_, 10, std::initializer_list<malloc_type*>{M_VFSCACHE});
        saved_factor_ = ncnegfactor;
    }

    void TearDown() override {
        ncnegfactor = saved_factor_;
        disablecwd = 0;
        cache_purgevfs(mp_);
        EXPECT_EQ(numcache, 0) << "purging the mount empties the cache";
        EXPECT_EQ(numneg, 0);
        set_cwd(nullptr, nullptr);
        p_.reset();
        for (vnode* vp : {f_vp_, b_vp_, a_vp_, root_vp_}) {
            EXPECT_EQ(vp->v_holdcnt, 0) << "an emptied directory is dropped";
            vrele(vp);
        }
        VfsTest::TearDown();
    }

    // A component record for name, as lookup passes it.
    componentname cn(const std::string& name, uint32_t op = LOOKUP, uint32_t flags = MAKEENTRY) {
        name_ = name;
        componentname c{};
        c.cn_nameiop = op;
        c.cn_flags = flags | (name == ".." ? ISDOTDOT : 0);
        c.cn_nameptr = name_.c_str();
        c.cn_namelen = static_cast<int32_t>(name_.size());
        return c;
    }

    // cache_lookup's answer: the vnode on a hit, nullptr on a miss; *error -1, 0 or ENOENT.
    vnode* look(vnode* dvp, const std::string& name, int* result, uint32_t op = LOOKUP, uint32_t flags = MAKEENTRY) {
        componentname c = cn(name, op, flags);
        vnode* vp = nullptr;
        *result = cache_lookup(dvp, &vp, &c);
        return *result == -1 ? vp : nullptr;
    }

    void enter(vnode* dvp, vnode* vp, const std::string& name) {
        componentname c = cn(name);
        cache_enter(dvp, vp, &c);
    }

    void set_cwd(vnode* cdir, vnode* rdir) {
        filedesc* fdp = proc_.p_fd;
        for (vnode** slot : {&fdp->fd_cdir, &fdp->fd_rdir})
            if (*slot != nullptr) vrele(*slot);
        fdp->fd_cdir = cdir;
        fdp->fd_rdir = rdir;
        for (vnode* vp : {cdir, rdir})
            if (vp != nullptr) vref(vp);
    }

    // getcwd into a buffer of len bytes (len >= 1), NUL-poisoned first with 'x'.
    int getcwd(uint32_t len, std::string* out) {
        std::string buf(std::max<uint32_t>(len, 1) + 16, 'x');
        __getcwd_args a{buf.data(), len};
        int error = __getcwd(&proc_, &a);
        *out = error == 0 ? std::string(buf.c_str()) : buf.substr(0, 1);
        return error;
    }

    proc proc_{};
    std::unique_ptr<fdt::FdProc> p_;
    FixNode *a_, *b_, *f_;
    vnode *root_vp_, *a_vp_, *b_vp_, *f_vp_;
    std::string name_;
    int32_t saved_factor_ = 16;
};

TEST_F(NameCacheTest, EnterLookupAndZap) {
    int r;
    EXPECT_EQ(look(a_vp_, "f", &r), nullptr);
    EXPECT_EQ(r, 0) << "a miss sends the caller to the directory";
    enter(a_vp_, f_vp_, "f");
    EXPECT_EQ(numcache, 1);
    EXPECT_EQ(a_vp_->v_holdcnt, 1) << "a directory with entries is held";
    EXPECT_EQ(look(a_vp_, "f", &r), f_vp_);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(look(a_vp_, "g", &r), nullptr) << "another name of the same length misses";
    EXPECT_EQ(look(root_vp_, "f", &r), nullptr) << "the same name in another directory misses";
    // A lookup that will change the name zaps the entry.
    EXPECT_EQ(look(a_vp_, "f", &r, DELETE, 0), nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(numcache, 0);
    EXPECT_EQ(a_vp_->v_holdcnt, 0);
    // "." needs no entry; ".." follows the parent recorded by entering a directory.
    EXPECT_EQ(look(a_vp_, ".", &r), a_vp_);
    EXPECT_EQ(look(b_vp_, "..", &r), nullptr) << "no parent recorded yet";
    enter(a_vp_, b_vp_, "b");
    EXPECT_EQ(look(b_vp_, "..", &r), a_vp_);
    EXPECT_EQ(look(b_vp_, "..", &r, LOOKUP, 0), nullptr) << "\"..\" without MAKEENTRY asks the directory";
}

TEST_F(NameCacheTest, NegativeEntriesAnswerLookupsAndYieldToCreates) {
    int r;
    enter(a_vp_, nullptr, "alone");
    EXPECT_EQ(numneg, 0) << "a negative entry alone is above one in 16: it goes at once";
    for (int i = 0; i < 16; i++) enter(a_vp_, f_vp_, "p" + std::to_string(i));
    enter(a_vp_, nullptr, "gone");
    EXPECT_EQ(numneg, 1);
    EXPECT_EQ(look(a_vp_, "gone", &r), nullptr);
    EXPECT_EQ(r, ENOENT) << "a negative hit";
    EXPECT_EQ(numneg, 1) << "and it stays";
    EXPECT_EQ(look(a_vp_, "gone", &r, CREATE), nullptr);
    EXPECT_EQ(r, 0) << "a create asks the file system";
    EXPECT_EQ(numneg, 0) << "and the entry went";
    EXPECT_EQ(numcache, 16);
}

TEST_F(NameCacheTest, NegativeEntriesAreBoundedOldestFirst) {
    ASSERT_EQ(numcache, 0);
    for (int i = 0; i < 94; i++) enter(a_vp_, f_vp_, "p" + std::to_string(i));
    for (int i = 0; i < 6; i++) enter(a_vp_, nullptr, "n" + std::to_string(i));
    EXPECT_EQ(numcache, 100);
    EXPECT_EQ(numneg, 6) << "6 x 16 = 96 is not above 100";
    int r;
    (void)look(a_vp_, "n0", &r);  // used: it moves behind the others
    EXPECT_EQ(r, ENOENT);
    enter(a_vp_, nullptr, "n6");  // 7 x 16 = 112 > 101: the oldest goes at once
    EXPECT_EQ(numcache, 100);
    EXPECT_EQ(numneg, 6);
    EXPECT_EQ((look(a_vp_, "n1", &r), r), 0) << "the least recently used negative entry went";
    for (const char* kept : {"n0", "n2", "n5", "n6"}) EXPECT_EQ((look(a_vp_, kept, &r), r), ENOENT) << kept;
    ncnegfactor = 1;  // a bound no negative entry is above
    enter(a_vp_, nullptr, "n7");
    EXPECT_EQ(numneg, 7);
}

TEST_F(NameCacheTest, PurgeForgetsBothWaysWithFreshIds) {
    enter(a_vp_, f_vp_, "f");
    enter(a_vp_, b_vp_, "b");
    enter(root_vp_, a_vp_, "a");
    uint32_t id0 = a_vp_->v_id;
    cache_purge(a_vp_);
    uint32_t id1 = a_vp_->v_id;
    cache_purge(a_vp_);
    uint32_t id2 = a_vp_->v_id;
    EXPECT_NE(id1, 0u);
    EXPECT_NE(id2, 0u);
    EXPECT_NE(id1, id0);
    EXPECT_NE(id2, id1) << "each purge gives a new id";
    EXPECT_EQ(numcache, 0) << "entries from and to the vnode went";
    EXPECT_EQ(a_vp_->v_dd, a_vp_);
    EXPECT_EQ(root_vp_->v_holdcnt, 0);
    int r;
    EXPECT_EQ(look(b_vp_, "..", &r), nullptr) << "a child's parent link is stale after the parent's purge";
}

TEST_F(NameCacheTest, PurgeOfAMountKeepsOtherMounts) {
    FixNode r2;
    r2.name = "/";
    r2.type = VDIR;
    FixNode* x = r2.add("x", VREG);
    mount* mp2 = mount_on(&r2, nullptr);
    vnode* r2vp;
    vnode* xvp;
    ASSERT_EQ(fix_vnode(mp2, &r2, &r2vp), 0);
    ASSERT_EQ(fix_vnode(mp2, x, &xvp), 0);
    enter(r2vp, xvp, "x");
    enter(a_vp_, f_vp_, "f");
    cache_purgevfs(mp2);
    int r;
    EXPECT_EQ(look(r2vp, "x", &r), nullptr);
    EXPECT_EQ(look(a_vp_, "f", &r), f_vp_);
    vrele(xvp);
    vrele(r2vp);
    cache_purgevfs(mp_);
    unmount(mp2);
    extra_.clear();
}

TEST_F(NameCacheTest, GetcwdTable) {
    enter(root_vp_, a_vp_, "a");
    enter(a_vp_, b_vp_, "b");
    set_cwd(b_vp_, root_vp_);
    struct Case {
        uint32_t len;
        int error;
        const char* path;
    };
    const Case cases[] = {
        {0, EINVAL, nullptr}, {1, EINVAL, nullptr}, {2, ENOMEM, nullptr}, {4, ENOMEM, nullptr},
        {5, 0, "/a/b"},       {1024, 0, "/a/b"},    {5000, 0, "/a/b"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(getcwd(c.len, &out), c.error) << c.len;
        if (c.path != nullptr) EXPECT_EQ(out, c.path) << c.len;
        else EXPECT_EQ(out, "x") << c.len << ": nothing copied out on an error";
    }
    std::string out;
    set_cwd(root_vp_, root_vp_);
    EXPECT_EQ(getcwd(2, &out), 0);
    EXPECT_EQ(out, "/") << "the root is \"/\"";
    set_cwd(a_vp_, a_vp_);
    EXPECT_EQ((getcwd(64, &out), out), "/") << "a confined process's root is its \"/\"";
    set_cwd(b_vp_, root_vp_);
    disablecwd = 1;
    EXPECT_EQ(getcwd(64, &out), ENODEV);
    disablecwd = 0;
    // A name the cache lost, and a parent that was purged, end in errors, not guesses.
    componentname c = cn("b", DELETE, 0);
    vnode* vp;
    (void)cache_lookup(a_vp_, &vp, &c);
    EXPECT_EQ(getcwd(64, &out), ENOENT);
    enter(a_vp_, b_vp_, "b");
    EXPECT_EQ(getcwd(64, &out), 0);
    cache_purge(a_vp_);
    EXPECT_EQ(getcwd(64, &out), ENOTDIR);
    // A user buffer that faults is the copy's error.
    enter(root_vp_, a_vp_, "a");
    enter(a_vp_, b_vp_, "b");
    host::copy_hook = [](const void*, void*, size_t, bool) -> int { return EFAULT; };
    EXPECT_EQ(getcwd(64, &out), EFAULT);
    host::copy_hook = nullptr;
}

TEST_F(NameCacheTest, ProgramPathFromTheCache) {
    enter(root_vp_, a_vp_, "a");
    enter(a_vp_, f_vp_, "f");
    set_cwd(root_vp_, root_vp_);
    proc_.p_textvp = f_vp_;
    char* path = nullptr;
    char* buf = nullptr;
    ASSERT_EQ(textvp_fullpath(&proc_, &path, &buf), 0);
    EXPECT_STREQ(path, "/a/f");
    free(buf, M_TEMP);
    proc_.p_textvp = nullptr;
    EXPECT_EQ(textvp_fullpath(&proc_, &path, &buf), EINVAL) << "no program file";
}

}  // namespace
}  // namespace rk::vfst
