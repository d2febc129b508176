// Rename, symbolic links, device nodes and FIFOs, and the attribute changes beside the size, on
// makefs images: each run ends with the image checked by ufscheck --strict and read back by
// sleuthkit (names and types by fls, bytes by icat).
#include "ufs_fixture.h"

#include <functional>
#include <set>

#include "fs/ufs/ufs_vnops.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "vfs/lookup/vfs_cache.h"

namespace rk::ufst {
namespace {

class UfsNamesTest : public UfsTest, public ::testing::WithParamInterface<Geometry> {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        std::vector<TreeEntry> tree = {
            {"a", 'f', 3000, ""},      {"b", 'f', 700, ""},       {"d1", 'd', 0, ""},     {"d1/f", 'f', 10, ""},
            {"d2", 'd', 0, ""},        {"d2/sub", 'd', 0, ""},    {"d2/sub/s", 'f', 5, ""}, {"empty", 'd', 0, ""},
            {"full", 'd', 0, ""},      {"full/x", 'f', 5, ""},    {"pinned", 'f', 5, ""}, {"sticky", 'd', 0, ""},
            {"sticky/theirs", 'f', 5, ""}, {"pub", 'd', 0, ""},
        };
        img_ = make_image(dir_, tree, GetParam());
        ASSERT_FALSE(img_.empty());
        load(img_);
        ASSERT_EQ(mount_disk(false), 0);
        user_.cr_ref = 1;
        user_.cr_uid = 1000;
        user_.cr_ngroups = 1;
        user_.cr_groups[0] = 1000;
    }

    int setattr(const std::string& path, const vattr& va, cred* cr = nullptr) {
        vnode* vp;
        if (int error = walk(path, &vp); error != 0) return error;
        vattr copy = va;
        int error = VOP_SETATTR(vp, &copy, cr, nullptr);
        vput(vp);
        return error;
    }

    vattr getattr(const std::string& path) {
        vattr va;
        vattr_null(&va);
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        if (vp == nullptr) return va;
        EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, nullptr), 0);
        vput(vp);
        return va;
    }

    static vattr attrs() {
        vattr va;
        vattr_null(&va);
        return va;
    }

    int symlink(const std::string& path, std::string target) {
        std::string name;
        vnode* dvp = parent(path, &name);
        componentname cn = cn_for(name, CREATE);
        vnode* vp = nullptr;
        int error = VOP_LOOKUP(dvp, &vp, &cn);
        if (error == EJUSTRETURN) {
            vattr va = attrs();
            va.va_type = VLNK;
            va.va_mode = 0755;
            error = VOP_SYMLINK(dvp, &vp, &cn, &va, target.data());
            if (error == 0) vput(vp);
        } else if (error == 0) {
            vput(vp);
            error = EEXIST;
        }
        vput(dvp);
        return error;
    }

    // A node made by mknod; its vnode comes back locked in *vpp when asked.
    int mknod(const std::string& path, vtype type, uint32_t rdev, vnode** vpp = nullptr) {
        std::string name;
        vnode* dvp = parent(path, &name);
        componentname cn = cn_for(name, CREATE);
        vnode* vp = nullptr;
        int error = VOP_LOOKUP(dvp, &vp, &cn);
        if (error == EJUSTRETURN) {
            vattr va = attrs();
            va.va_type = type;
            va.va_mode = 0640;
            va.va_rdev = rdev;
            error = VOP_MKNOD(dvp, &vp, &cn, &va);
            if (error == 0 && vpp != nullptr) *vpp = vp;
            else if (error == 0) vput(vp);
        } else if (error == 0) {
            vput(vp);
            error = EEXIST;
        }
        vput(dvp);
        return error;
    }

    std::string readlink(const std::string& path) {
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        if (vp == nullptr) return {};
        std::string out(2048, '\0');
        iovec iov = {out.data(), out.size()};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_resid = static_cast<int>(out.size());
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = UIO_READ;
        EXPECT_EQ(VOP_READLINK(vp, &u, nullptr), 0);
        vput(vp);
        out.resize(out.size() - static_cast<size_t>(u.uio_resid));
        return out;
    }

    // Unmounts, then ufscheck --strict must find nothing; sleuthkit's paths with their types.
    std::map<std::string, std::string> reread_checked() {
        EXPECT_EQ(unmount(false), 0);
        save(img_);
        std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
        std::map<std::string, std::string> out;
        std::istringstream in(run("fls -f ufs -r -u -p '" + img_ + "' 2>/dev/null"));
        for (std::string line; std::getline(in, line);) {
            size_t colon = line.find(":\t");
            if (colon == std::string::npos || line.find("$OrphanFiles") != std::string::npos) continue;
            out[line.substr(colon + 2)] = line.substr(0, line.find(' '));
        }
        return out;
    }

    std::string icat(const std::string& path) {
        uint32_t ino = tsk_paths(img_).at(path);
        return run("icat -f ufs '" + img_ + "' " + std::to_string(ino) + " 2>/dev/null");
    }

    static std::string bytes_of(const std::string& staged, size_t n) {
        std::vector<uint8_t> b = file_bytes(staged, n);
        return {b.begin(), b.end()};
    }

    std::string img_;
    cred user_{};
};

TEST_P(UfsNamesTest, RenameMatrix) {
    ASSERT_EQ(link("d1/f", "d1/g"), 0);
    ASSERT_EQ(make("d1/inner", true), 0);
    vattr va = attrs();
    va.va_mode = 01777;
    ASSERT_EQ(setattr("sticky", va), 0);
    va.va_mode = 0777;
    ASSERT_EQ(setattr("pub", va), 0);
    ASSERT_EQ(make("pub/mine", false), 0);
    ASSERT_EQ(make("sticky/own", false), 0);
    va = attrs();
    va.va_uid = 1000;
    ASSERT_EQ(setattr("pub/mine", va), 0);
    ASSERT_EQ(setattr("sticky/own", va), 0);
    va = attrs();
    va.va_flags = UF_IMMUTABLE;
    ASSERT_EQ(setattr("pinned", va), 0);
    int32_t root_links = getattr("").va_nlink;

    struct Step {
        const char* from;
        const char* to;
        int error;
        bool as_user;
    };
    const Step steps[] = {
        {"a", "a2", 0, false},                  // a new name in the same directory
        {"a2", "d1/a3", 0, false},              // into another directory
        {"b", "d1/a3", 0, false},               // over a file, which goes
        {"d1/f", "d1/g", 0, false},             // two names of one file: the source name goes
        {"d2/sub", "d1/sub", 0, false},         // a directory to a new parent
        {"d1/sub", "empty", 0, false},          // over an empty directory in yet another parent
        {"d1", "full", ENOTEMPTY, false},       // over a directory that holds something
        // The rename call refuses these two first with the opposite numbers.
        {"empty", "d1/a3", EISDIR, false},      // a directory over a file
        {"d1/a3", "d2", ENOTDIR, false},        // a file over a directory
        {"d1", "d1/inner/d1", EINVAL, false},   // a directory under itself
        {"d1/g", "pinned", EPERM, false},       // over an immutable file
        {"pinned", "p2", EPERM, false},         // an immutable file
        {"pub/mine", "sticky/theirs", EPERM, true},  // over another's file in a sticky directory
        {"sticky/theirs", "pub/took", EPERM, true},  // another's file out of a sticky directory
        {"pub/mine", "sticky/own", 0, true},    // over one's own file there
    };
    for (const Step& s : steps)
        EXPECT_EQ(rename(s.from, s.to, s.as_user ? &user_ : nullptr), s.error) << s.from << " -> " << s.to;

    // Links: d2 lost its subdirectory, d1 got one and lost it, the root's count is unchanged
    // (empty's ".." was replaced by the moved directory's).
    EXPECT_EQ(getattr("d2").va_nlink, 2);
    EXPECT_EQ(getattr("d1").va_nlink, 3);  // ".", its name, inner's ".."
    EXPECT_EQ(getattr("empty").va_nlink, 2);
    EXPECT_EQ(getattr("").va_nlink, root_links);
    EXPECT_EQ(getattr("d1/g").va_nlink, 1);
    vnode* vp;
    ASSERT_EQ(walk("empty/..", &vp), 0);
    EXPECT_EQ(VTOI(vp)->i_number, FFS_ROOTINO) << "the moved directory's .. names its new parent";
    vput(vp);

    std::map<std::string, std::string> after = reread_checked();
    std::set<std::string> names;
    for (auto& [p, t] : after) names.insert(p);
    std::set<std::string> want = {"d1",     "d1/a3",  "d1/g",          "d1/inner", "d2",         "empty",
                                  "empty/s", "full",  "full/x",        "pinned",   "sticky",     "sticky/theirs",
                                  "sticky/own", "pub"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(icat("d1/a3"), bytes_of("b", 700));
    EXPECT_EQ(icat("d1/g"), bytes_of("d1/f", 10));
    EXPECT_EQ(icat("empty/s"), bytes_of("d2/sub/s", 5));
}

// The source looked up as rename's namei leaves it (the parent only referenced, unlocked by the
// lookup), then its name changed by another process before the file system's rename runs: the
// rename must leave the source's parent unlocked, as the caller's last release of it locks it.
TEST_P(UfsNamesTest, RenameAfterTheSourceNameChangedLeavesNoDirectoryLocked) {
    ASSERT_EQ(link("d1/f", "d1/g"), 0);
    struct Case {
        const char* from;
        const char* to;
        std::function<int()> meanwhile;
        int error;
    };
    const Case cases[] = {
        {"a", "a2", [&] { return unlink("a", false); }, 0},                 // the source name removed
        {"d1/f", "d1/g", [&] { return unlink("d1/f", false); }, ENOENT},   // both names one file's
        {"b", "b2", [&] { return rename("d2/sub/s", "b"); }, 0},           // another file under it
    };
    for (const Case& c : cases) {
        std::string fname, tname;
        vnode* fdvp = parent(c.from, &fname);
        componentname fcn = cn_for(fname, DELETE);
        fcn.cn_flags = (fcn.cn_flags & ~LOCKPARENT) | WANTPARENT | SAVESTART;
        vnode* fvp = nullptr;
        ASSERT_EQ(VOP_LOOKUP(fdvp, &fvp, &fcn), 0) << c.from;
        (void)VOP_UNLOCK(fvp, 0, nullptr);
        if ((fcn.cn_flags & PDIRUNLOCK) == 0) (void)VOP_UNLOCK(fdvp, 0, nullptr);
        ASSERT_EQ(VOP_ISLOCKED(fdvp, nullptr), 0);
        ASSERT_EQ(c.meanwhile(), 0) << c.from;
        vnode* tdvp = parent(c.to, &tname);
        componentname tcn = cn_for(tname, RENAME);
        tcn.cn_flags |= LOCKLEAF | SAVESTART;
        vnode* tvp = nullptr;
        int error = VOP_LOOKUP(tdvp, &tvp, &tcn);
        ASSERT_TRUE(error == 0 || error == EJUSTRETURN) << c.to;
        vref(fdvp);  // the caller's start directory
        EXPECT_EQ(VOP_RENAME(fdvp, fvp, &fcn, tdvp, tvp, &tcn), c.error) << c.from << " -> " << c.to;
        EXPECT_EQ(VOP_ISLOCKED(fdvp, nullptr), 0) << c.from << " -> " << c.to;
        if (VOP_ISLOCKED(fdvp, nullptr) != 0) (void)VOP_UNLOCK(fdvp, 0, nullptr);
        vrele(fdvp);
    }
    EXPECT_EQ(getattr("a2").va_nlink, 1);
    EXPECT_EQ(getattr("d1/g").va_nlink, 1);
    std::map<std::string, std::string> after = reread_checked();
    for (const char* p : {"a2", "d1/g", "b", "b2"}) EXPECT_EQ(after.count(p), 1u) << p;
    for (const char* p : {"a", "d1/f", "d2/sub/s"}) EXPECT_EQ(after.count(p), 0u) << p;
    EXPECT_EQ(icat("a2"), bytes_of("a", 3000));
    EXPECT_EQ(icat("b2"), bytes_of("b", 700));
    EXPECT_EQ(icat("b"), bytes_of("d2/sub/s", 5));
}

TEST_P(UfsNamesTest, ADotDotCycleOnDiskGivesEioNotAHang) {
    // d2/sub's ".." is pointed at d2/sub itself: a rename that climbs from it must stop.
    vnode* vp;
    ASSERT_EQ(walk("d2/sub", &vp), 0);
    uint32_t ino = VTOI(vp)->i_number;
    buf* bp;
    char* at;
    ASSERT_EQ(ffs_blkatoff(vp, 0, &at, &bp), 0);
    reinterpret_cast<ufs_direct*>(at + 12)->d_ino = ino;
    ASSERT_EQ(bwrite(bp), 0);
    vput(vp);
    EXPECT_EQ(rename("d1", "d2/sub/d1"), EIO);
    EXPECT_EQ(getattr("d1").va_nlink, 2) << "the failed rename gave back the link it took";
}

TEST_P(UfsNamesTest, SymlinksDevicesAndFifos) {
    const std::string t59(59, 's'), t60(60, 'x'), tlong(1000, 'y');
    ASSERT_EQ(symlink("l59", t59), 0);
    ASSERT_EQ(symlink("l60", t60), 0);
    ASSERT_EQ(symlink("d1/llong", tlong), 0);
    EXPECT_EQ(symlink("l59", "again"), EEXIST);
    EXPECT_EQ(readlink("l59"), t59);
    EXPECT_EQ(readlink("l60"), t60);
    EXPECT_EQ(readlink("d1/llong"), tlong);
    EXPECT_EQ(getattr("l59").va_bytes, 0u) << "59 bytes fit in the inode";
    EXPECT_GT(getattr("l60").va_bytes, 0u) << "60 bytes take a block";

    udev_t cdev = makeudev(2, 12), bdev = makeudev(4, 1);
    vnode* vp;
    ASSERT_EQ(mknod("cnode", VCHR, cdev, &vp), 0);
    EXPECT_EQ(vp->v_type, VCHR);
    EXPECT_EQ(vp->v_op, ffs_specop_p);
    ASSERT_NE(vp->v_rdev, nullptr);
    EXPECT_EQ(vp->v_rdev->si_udev, cdev);
    vput(vp);
    ASSERT_EQ(mknod("bnode", VBLK, bdev), 0);
    ASSERT_EQ(mknod("d1/pipe", VFIFO, static_cast<uint32_t>(VNOVAL), &vp), 0);
    EXPECT_EQ(vp->v_type, VFIFO);
    EXPECT_EQ(vp->v_op, ffs_fifoop_p);
    host::console_take();
    EXPECT_EQ(VOP_PRINT(vp), 0);
    std::string printed = host::console_take();
    EXPECT_NE(printed.find("tag VT_UFS, ino " + std::to_string(VTOI(vp)->i_number)), std::string::npos) << printed;
    EXPECT_NE(printed.find(", fifo with 0 readers and 0 writers lock type inode: EXCL"), std::string::npos) << printed;
    vput(vp);
    EXPECT_EQ(getattr("cnode").va_rdev, cdev);
    EXPECT_EQ(getattr("bnode").va_rdev, bdev);
    // Truncating a device node keeps its device number (which sits where a block would).
    vattr va = attrs();
    va.va_size = 0;
    EXPECT_EQ(setattr("cnode", va), 0);
    EXPECT_EQ(getattr("cnode").va_rdev, cdev);
    // A renamed node is the same node.
    EXPECT_EQ(rename("bnode", "d1/bnode"), 0);
    EXPECT_EQ(rename("l60", "d1/l60"), 0);

    std::map<std::string, std::string> after = reread_checked();
    EXPECT_EQ(after["l59"], "l/l");
    EXPECT_EQ(after["d1/l60"], "l/l");
    EXPECT_EQ(after["d1/llong"], "l/l");
    EXPECT_EQ(after["cnode"], "c/c");
    EXPECT_EQ(after["d1/bnode"], "b/b");
    EXPECT_EQ(after["d1/pipe"], "p/p");
    EXPECT_EQ(icat("d1/l60"), t60);
    EXPECT_EQ(icat("d1/llong"), tlong);
}

// A device node's number sits where a file's first block would: freeing the node clears it,
// or a file made later on the same inode would take the number for a block it owns.
TEST_P(UfsNamesTest, AFreedDeviceNodeLeavesNoBlockBehind) {
    const udev_t rdev = makeudev(0, 40);  // a fragment number inside the image
    vnode* vp;
    ASSERT_EQ(mknod("d1/dev", VCHR, rdev, &vp), 0);
    uint32_t ino = VTOI(vp)->i_number;
    vput(vp);
    ASSERT_EQ(unlink("d1/dev", false), 0);
    vnode* fvp = nullptr;
    std::string name;
    for (int k = 0; k < 50 && fvp == nullptr; k++) {
        name = "d1/n" + std::to_string(k);
        ASSERT_EQ(make(name, false, &vp), 0);
        if (VTOI(vp)->i_number == ino) fvp = vp;
        else vput(vp);
    }
    ASSERT_NE(fvp, nullptr) << "the freed inode was not given out again";
    EXPECT_EQ(VTOI(fvp)->i_din.di_db[0], 0) << "a new file holds no block";
    vput(fvp);
    std::vector<uint8_t> data(3000, 0x6b);
    ASSERT_EQ(write_at(name, 0, data), 0);
    std::map<std::string, std::string> after = reread_checked();
    EXPECT_EQ(after[name], "r/r");
    EXPECT_EQ(icat(name), std::string(data.begin(), data.end()));
}

// Whiteouts: made in a directory, seen by lookups as absent but marked, removed again by a
// delete lookup that asks for them, and replaced in place by a file of the same name.
TEST_P(UfsNamesTest, Whiteouts) {
    // The lookup of name in d1 for op with extra flags; d1 stays locked and held.
    vnode* dvp = nullptr;
    ASSERT_EQ(walk("d1", &dvp), 0);
    auto lookup = [&](const std::string& name, uint32_t op, uint32_t flags, componentname* cn) {
        *cn = cn_for(name, op);
        cn->cn_flags |= flags;
        vnode* vp = nullptr;
        int error = VOP_LOOKUP(dvp, &vp, cn);
        if (vp != nullptr) vput(vp);
        return error;
    };
    // The names outlive the componentnames that point at them.
    const std::string w = "w", w2 = "w2", f = "f";
    componentname cn;
    ASSERT_EQ(lookup(w, CREATE, 0, &cn), EJUSTRETURN);
    ASSERT_EQ(VOP_WHITEOUT(dvp, &cn, CREATE), 0);
    EXPECT_EQ(lookup(w, LOOKUP, 0, &cn), ENOENT);
    EXPECT_NE(cn.cn_flags & ISWHITEOUT, 0u) << "absent, but marked as whited out";
    EXPECT_EQ(VOP_WHITEOUT(dvp, &cn, LOOKUP), 0) << "the directory format carries whiteouts";
    EXPECT_EQ(lookup(w, DELETE, 0, &cn), ENOENT) << "a plain remove finds nothing to remove";
    ASSERT_EQ(lookup(w, DELETE, DOWHITEOUT, &cn), EJUSTRETURN);
    ASSERT_NE(cn.cn_flags & ISWHITEOUT, 0u);
    ASSERT_EQ(VOP_WHITEOUT(dvp, &cn, DELETE), 0);
    EXPECT_EQ(lookup(w, LOOKUP, 0, &cn), ENOENT);
    EXPECT_EQ(cn.cn_flags & ISWHITEOUT, 0u) << "the whiteout is gone";
    EXPECT_EQ(lookup(f, LOOKUP, 0, &cn), 0) << "and its neighbour is still there";

    ASSERT_EQ(lookup(w2, CREATE, 0, &cn), EJUSTRETURN);
    ASSERT_EQ(VOP_WHITEOUT(dvp, &cn, CREATE), 0);
    vput(dvp);
    ASSERT_EQ(make("d1/w2", false), 0) << "a create takes the whiteout's place";
    vnode* vp = nullptr;
    ASSERT_EQ(walk("d1/w2", &vp), 0);
    EXPECT_EQ(vp->v_type, VREG);
    vput(vp);

    std::map<std::string, std::string> after = reread_checked();
    EXPECT_EQ(after["d1/w2"], "r/r");
    EXPECT_EQ(after.count("d1/w"), 0u);
    EXPECT_EQ(after.count("d1/f"), 1u);
}

TEST_P(UfsNamesTest, AttributeRules) {
    vattr va = attrs();
    // Owner and group: only the superuser gives a file away.
    va.va_uid = 1000;
    va.va_gid = 1000;
    EXPECT_EQ(setattr("a", va, &user_), EPERM);
    EXPECT_EQ(setattr("a", va), 0);
    EXPECT_EQ(getattr("a").va_uid, 1000u);
    EXPECT_EQ(getattr("a").va_gid, 1000u);
    // The owner may set the set-user-id bit; a change of group by him clears it.
    va = attrs();
    va.va_mode = 04755;
    EXPECT_EQ(setattr("a", va, &user_), 0);
    va = attrs();
    va.va_gid = 1000;
    EXPECT_EQ(setattr("a", va, &user_), 0) << "the same group is no change";
    EXPECT_EQ(getattr("a").va_mode & 07777, 04755u);
    va = attrs();
    va.va_gid = 5;
    EXPECT_EQ(setattr("a", va, &user_), EPERM) << "a group he is not in";
    // Mode: the sticky bit on a file and a foreign set-group-id are refused to users.
    va = attrs();
    va.va_mode = 01644;
    EXPECT_EQ(setattr("a", va, &user_), EFTYPE);
    va.va_mode = 02644;
    EXPECT_EQ(setattr("b", va, &user_), EPERM) << "not his file";
    va = attrs();
    va.va_gid = 0;
    EXPECT_EQ(setattr("a", va), 0);
    va = attrs();
    va.va_mode = 02644;
    EXPECT_EQ(setattr("a", va, &user_), EPERM) << "not his group";

    // Times: explicit ones only by the owner or the superuser; "now" by anyone who may write.
    va = attrs();
    va.va_mtime = {123456789, 5};
    va.va_atime = {23456789, 7};
    EXPECT_EQ(setattr("b", va, &user_), EPERM);
    EXPECT_EQ(setattr("b", va), 0);
    EXPECT_EQ(getattr("b").va_mtime.tv_sec, 123456789);
    EXPECT_EQ(getattr("b").va_atime.tv_sec, 23456789);
    va.va_vaflags = VA_UTIMES_NULL;
    EXPECT_EQ(setattr("b", va, &user_), EACCES) << "b is not writable by him";
    vattr mode = attrs();
    mode.va_mode = 0666;
    ASSERT_EQ(setattr("b", mode), 0);
    EXPECT_EQ(setattr("b", va, &user_), 0);

    // Flags: users hold the low half; once immutable, nothing else changes.
    va = attrs();
    va.va_flags = SF_ARCHIVED;
    EXPECT_EQ(setattr("a", va, &user_), EPERM);
    va.va_flags = UF_NODUMP;
    EXPECT_EQ(setattr("a", va, &user_), 0);
    EXPECT_EQ(setattr("b", va, &user_), EPERM) << "not his file";
    va.va_flags = UF_NODUMP | UF_IMMUTABLE;
    EXPECT_EQ(setattr("a", va, &user_), 0);
    va = attrs();
    va.va_mode = 0600;
    EXPECT_EQ(setattr("a", va), EPERM);
    va = attrs();
    va.va_size = 0;
    EXPECT_EQ(setattr("a", va), EPERM);
    va = attrs();
    va.va_uid = 1000;
    ASSERT_EQ(setattr("pinned", va), 0);
    va = attrs();
    va.va_flags = SF_IMMUTABLE;
    EXPECT_EQ(setattr("pinned", va), 0);
    va.va_flags = 0;
    EXPECT_EQ(setattr("pinned", va, &user_), EPERM) << "a system flag stays, even for the owner";
    EXPECT_EQ(setattr("pinned", va), 0);
    va = attrs();
    va.va_nlink = 5;
    EXPECT_EQ(setattr("b", va), EINVAL);

    std::map<std::string, std::string> after = reread_checked();
    EXPECT_EQ(after.count("a"), 1u);
    std::string st = run("istat -f ufs '" + img_ + "' " + std::to_string(tsk_paths(img_).at("a")));
    EXPECT_NE(st.find("uid / gid: 1000 / 0"), std::string::npos) << st;
}

TEST_P(UfsNamesTest, LookupsInAnyOrderAndTheNameCacheStaysTrue) {
    ASSERT_EQ(make("many", true), 0);
    std::vector<uint32_t> inos;
    const int n = 150;
    for (int i = 0; i < n; i++) {
        vnode* vp;
        ASSERT_EQ(make("many/f" + std::to_string(i), false, &vp), 0);
        inos.push_back(VTOI(vp)->i_number);
        vput(vp);
    }
    // Lookups as namei makes them: every component entered in the name cache.
    auto find = [&](const std::string& p, uint32_t* ino) {
        vnode* vp;
        if (int error = walk(p, &vp, MAKEENTRY); error != 0) return error;
        *ino = VTOI(vp)->i_number;
        vput(vp);
        return 0;
    };
    // In directory order, backwards (each search wraps past where the last one ended), by strides.
    std::vector<int> order;
    for (int i = 0; i < n; i++) order.push_back(i);
    for (int i = n - 1; i >= 0; i--) order.push_back(i);
    for (int i = 0; i < n; i++) order.push_back((i * 37) % n);
    for (int i : order) {
        uint32_t ino = 0;
        ASSERT_EQ(find("many/f" + std::to_string(i), &ino), 0) << i;
        EXPECT_EQ(ino, inos[static_cast<size_t>(i)]) << i;
    }
    int32_t hits = nchstats.ncs_goodhits;
    uint32_t ino = 0;
    ASSERT_EQ(find("many/f3", &ino), 0);
    EXPECT_GT(nchstats.ncs_goodhits, hits) << "a name looked up before comes from the cache";

    // Every change of a name shows at once, whatever the cache held.
    EXPECT_EQ(find("many/ghost", &ino), ENOENT);
    EXPECT_EQ(find("many/ghost", &ino), ENOENT);
    vnode* vp;
    ASSERT_EQ(make("many/ghost", false, &vp), 0);
    uint32_t ghost = VTOI(vp)->i_number;
    vput(vp);
    ASSERT_EQ(find("many/ghost", &ino), 0) << "a created name is not hidden by a remembered absence";
    EXPECT_EQ(ino, ghost);
    ASSERT_EQ(find("many/f5", &ino), 0);
    ASSERT_EQ(unlink("many/f5", false), 0);
    EXPECT_EQ(find("many/f5", &ino), ENOENT);
    ASSERT_EQ(find("many/f7", &ino), 0);
    ASSERT_EQ(find("many/f8", &ino), 0);
    ASSERT_EQ(rename("many/f7", "many/f8"), 0);
    EXPECT_EQ(find("many/f7", &ino), ENOENT);
    ASSERT_EQ(find("many/f8", &ino), 0);
    EXPECT_EQ(ino, inos[7]);
    ASSERT_EQ(make("many/sub", true), 0);
    uint32_t many = 0, d1 = 0;
    ASSERT_EQ(find("many", &many), 0);
    ASSERT_EQ(find("d1", &d1), 0);
    ASSERT_EQ(find("many/sub/..", &ino), 0);
    EXPECT_EQ(ino, many);
    ASSERT_EQ(rename("many/sub", "d1/sub"), 0);
    ASSERT_EQ(find("d1/sub/..", &ino), 0);
    EXPECT_EQ(ino, d1) << "a moved directory's parent is its new one";
    EXPECT_EQ(find("many/sub", &ino), ENOENT);
    ASSERT_EQ(unlink("d1/sub", true), 0);
    EXPECT_EQ(find("d1/sub", &ino), ENOENT);
    EXPECT_EQ(find("d1/f", &ino), 0);

    std::map<std::string, std::string> after = reread_checked();
    EXPECT_EQ(after.count("many/f8"), 1u);
    EXPECT_EQ(after.count("many/f7"), 0u);
}

// A removal's search starts where the last lookup or removal ended and wraps: whatever the
// order, each removal takes its own name only, and the others stay findable and sound on disk.
TEST_P(UfsNamesTest, RemovalsInAnyOrderTakeOnlyTheirName) {
    const int n = 120;  // several 512-byte chunks
    std::vector<std::vector<int>> orders(4);  // the names removed, in this order; the rest stay
    for (int i = 0; i < n; i += 2) orders[0].push_back(i);
    for (int i = n - 1; i >= 0; i -= 2) orders[1].push_back(i);
    for (int i = 0; i < n / 2; i++) orders[2].push_back((i * 41) % n);
    for (int i = 0; i < n / 4; i++) {
        orders[3].push_back(i);
        orders[3].push_back(n - 1 - i);
    }
    auto path = [](int i) { return "r/f" + std::to_string(i); };
    auto find = [&](const std::string& p) {
        vnode* vp;
        if (int error = walk(p, &vp, MAKEENTRY); error != 0) return error;
        vput(vp);
        return 0;
    };
    ASSERT_EQ(make("r", true), 0);
    for (int i = 0; i < n; i++) ASSERT_EQ(make(path(i), false), 0);
    for (size_t c = 0; c < orders.size(); c++) {
        const std::vector<int>& order = orders[c];
        for (size_t k = 0; k < order.size(); k++) {
            // Every other time a name elsewhere is looked up first, which moves where the search starts.
            if (k % 2 == 1) (void)find(path((order[k] + n / 2) % n));
            ASSERT_EQ(unlink(path(order[k]), false), 0) << c << " " << order[k];
            EXPECT_EQ(find(path(order[k])), ENOENT) << c << " " << order[k];
            EXPECT_EQ(unlink(path(order[k]), false), ENOENT) << c << " " << order[k];
        }
        std::set<int> gone(order.begin(), order.end());
        for (int i = 0; i < n; i++) EXPECT_EQ(find(path(i)), gone.count(i) ? ENOENT : 0) << c << " " << i;
        if (c + 1 == orders.size()) break;
        for (int i : order) ASSERT_EQ(make(path(i), false), 0) << c << " " << i;
    }
    std::map<std::string, std::string> after = reread_checked();
    std::set<int> gone(orders.back().begin(), orders.back().end());
    for (int i = 0; i < n; i++) EXPECT_EQ(after.count(path(i)), gone.count(i) ? 0u : 1u) << i;
}

INSTANTIATE_TEST_SUITE_P(Geometries, UfsNamesTest,
                         ::testing::Values(Geometry{8192, 1024, "4m"}, Geometry{4096, 512, "4m"}),
                         [](const ::testing::TestParamInfo<Geometry>& i) {
                             return std::to_string(i.param.bsize) + "_" + std::to_string(i.param.fsize);
                         });

}  // namespace
}  // namespace rk::ufst
