// The device file system as a file system: mounts with planes of their own, lookup of nested
// names and "..", readdir resumed at every offset, attributes and their privilege rules from
// uid 1000, links, symbolic links, renames and removes, device nodes opened through two
// planes (the driver sees only the last close), and a device destroyed while open. Every test
// releases its vnodes: the unmount without force is the reference-leak check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cred_fixture.h"
#include "fs/devfs/devfs.h"
#include "fs/specfs/specfs.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/support/malloc.h"
#include "vfs/mount/mount.h"
#include "memtree_fixture.h"

namespace rk {
namespace {

constexpr int kMajor = 64;
constexpr int32_t kUser = 1000, kStaff = 20;

struct Drv {
    static inline int opens, closes, reads;
    static int open(specinfo*, int, int, proc*) {
        opens++;
        return 0;
    }
    static int close(specinfo*, int, int, proc*) {
        closes++;
        return 0;
    }
    static int read(specinfo*, uio*, int) {
        reads++;
        return 0;
    }
};
cdevsw drv_sw = {Drv::open, Drv::close, Drv::read, nowrite, noioctl, seltrue, nommap, nostrategy,
                 "dvv",     kMajor,     nodump,    nopsize, 0,       -1};
cdevsw disk_sw = {nullopen, nullclose, noread, nowrite, noioctl, seltrue, nommap, nostrategy,
                  "dvd",    kMajor + 1, nodump, nopsize, D_DISK,  -1};

struct Entry {
    uint32_t fileno;
    uint8_t type;
    std::string name;
    off_t at;  // its starting position
    bool operator==(const Entry& o) const { return fileno == o.fileno && type == o.type && name == o.name; }
};

class DevfsVn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        memtree_start();
        devfs_vfs_start();
        static bool added;
        if (!added) {
            ASSERT_EQ(cdevsw_add(&drv_sw), 0);
            ASSERT_EQ(cdevsw_add(&disk_sw), 0);
            added = true;
        }
    }
    void SetUp() override {
        dev_root = nullptr;
        devfs_up_and_going = 0;
        devfs_sinit(nullptr);
        Drv::opens = Drv::closes = Drv::reads = 0;
        mp_ = mount_plane();
        host::console_take();
    }
    void TearDown() override {
        for (mount* mp : mounts_) EXPECT_EQ(devfs_unmount_at(mp, 0), 0) << "a vnode reference leaked";
        for (specinfo* dev : devs_) destroy_dev(dev);
        devfs_mntdata* back = dev_root->dnp->dvm;
        dev_free_hier(dev_root);
        EXPECT_EQ(dev_free_name(dev_root), 0);
        free(back, M_DEVFSMNT);
        dev_root = nullptr;
        devfs_up_and_going = 0;
        devfs_create_hook = nullptr;
        devfs_remove_hook = nullptr;
        securelevel = 0;
        EXPECT_EQ(M_DEVFSNODE->ks_inuse, 0u);
        EXPECT_EQ(M_DEVFSNAME->ks_inuse, 0u);
        host::console_take();
    }
    mount* mount_plane() {
        mount* mp;
        EXPECT_EQ(devfs_mount_at(nullptr, "/dev", &mp), 0);
        mounts_.push_back(mp);
        return mp;
    }
    specinfo* mk(const char* name, int minor, int perms = 0600, uid_t uid = 0, gid_t gid = 0, cdevsw* sw = &drv_sw) {
        specinfo* dev = make_dev(sw, minor, uid, gid, perms, "%s", name);
        devs_.push_back(dev);
        return dev;
    }
    static vnode* root(mount* mp) {
        vnode* vp = nullptr;
        EXPECT_EQ(VFS_ROOT(mp, &vp), 0);
        return vp;
    }
    // comp must outlive the record: a literal or a caller's string.
    static componentname cn(const char* comp, uint32_t op, uint32_t flags, proc* p) {
        componentname c{};
        c.cn_nameiop = op;
        c.cn_flags = flags;
        c.cn_proc = p;
        c.cn_cred = p != nullptr ? proc_ucred(p) : nullptr;
        c.cn_nameptr = comp;
        c.cn_namelen = static_cast<int32_t>(strlen(comp));
        return c;
    }
    // Walks path component by component from the plane's root; the last one with op.
    static int walk(mount* mp, const std::string& path, vnode** vpp, uint32_t op = LOOKUP, proc* p = nullptr,
                    vnode** dvpp = nullptr) {
        vnode* dvp = root(mp);
        size_t at = 0;
        std::vector<std::string> comps;
        while (at <= path.size()) {
            size_t slash = path.find('/', at);
            if (slash == std::string::npos) slash = path.size();
            comps.push_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        for (size_t i = 0; i < comps.size(); i++) {
            bool last = i + 1 == comps.size();
            componentname c = cn(comps[i].c_str(), last ? op : LOOKUP, last ? ISLASTCN | LOCKPARENT : 0, p);
            vnode* vp = nullptr;
            int error = VOP_LOOKUP(dvp, &vp, &c);
            if (error != 0 || last) {
                if (dvpp != nullptr && (error == 0 || error == EJUSTRETURN))
                    *dvpp = dvp;
                else
                    vrele(dvp);
                *vpp = vp;
                return error;
            }
            vrele(dvp);
            dvp = vp;
        }
        return EINVAL;
    }
    static vnode* get(mount* mp, const std::string& path) {
        vnode* vp = nullptr;
        EXPECT_EQ(walk(mp, path, &vp), 0) << path;
        return vp;
    }
    static std::vector<Entry> readdir(vnode* dvp, off_t* off, int room, int* error) {
        std::vector<char> b(static_cast<size_t>(room));
        iovec iov = {b.data(), b.size()};
        uio u = {&iov, 1, *off, room, UIO_SYSSPACE, UIO_READ, nullptr};
        off_t start = *off;
        int eof = 0;
        *error = VOP_READDIR(dvp, &u, nullptr, &eof, nullptr, nullptr);
        std::vector<Entry> out;
        for (int at = 0; at < room - u.uio_resid;) {
            uint32_t fileno;
            uint16_t reclen;
            memcpy(&fileno, &b[static_cast<size_t>(at)], 4);
            memcpy(&reclen, &b[static_cast<size_t>(at) + 4], 2);
            auto type = static_cast<uint8_t>(b[static_cast<size_t>(at) + 6]);
            auto namlen = static_cast<uint8_t>(b[static_cast<size_t>(at) + 7]);
            out.push_back({fileno, type, std::string(&b[static_cast<size_t>(at) + 8], namlen), start + at});
            EXPECT_EQ(b[static_cast<size_t>(at) + 8 + namlen], '\0');
            at += reclen;
        }
        *off = u.uio_offset;
        return out;
    }
    mount* mp_ = nullptr;
    std::vector<mount*> mounts_;
    std::vector<specinfo*> devs_;
};

TEST_F(DevfsVn, LookupOfNestedNames) {
    specinfo* dev = mk("dvv/a/b/c", 1);
    vnode* c = get(mp_, "dvv/a/b/c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->v_type, VCHR);
    EXPECT_EQ(c->v_rdev, dev);
    EXPECT_EQ(c->v_tag, VT_DEVFS);
    vnode* again = get(mp_, "dvv/a/b/c");
    EXPECT_EQ(again, c) << "a node keeps its vnode while it lives";
    vrele(again);
    vnode* b = get(mp_, "dvv/a/b");
    vnode* up = get(mp_, "dvv/a/b/..");
    vnode* a = get(mp_, "dvv/a");
    EXPECT_EQ(up, a);
    vnode* dot = get(mp_, "dvv/a/.");
    EXPECT_EQ(dot, a);
    vnode* r = root(mp_);
    EXPECT_TRUE(r->v_flag & VROOT);
    vnode* rootup = get(mp_, "..");
    EXPECT_EQ(rootup, r) << "the plane's root is its own parent";
    for (vnode* v : {c, b, up, a, dot, r, rootup}) vrele(v);

    struct Case {
        std::string path;
        uint32_t op;
        int error;
        const char* what;
    } cases[] = {
        {"dvv/nothere", LOOKUP, ENOENT, "a missing last name"},
        {"dvv/nothere", CREATE, EJUSTRETURN, "a missing last name to create"},
        {"dvv/nothere/x", CREATE, ENOENT, "a missing directory on the way"},
        {"dvv/a/b/c/d", LOOKUP, ENOTDIR, "a device is no directory"},
        {std::string(40, 'x'), LOOKUP, ENOENT, "a name longer than any node's"},
        {std::string(40, 'x'), CREATE, ENAMETOOLONG, "and too long to create"},
    };
    for (const Case& k : cases) {
        vnode* vp = nullptr;
        vnode* dvp = nullptr;
        EXPECT_EQ(walk(mp_, k.path, &vp, k.op, nullptr, &dvp), k.error) << k.what;
        EXPECT_EQ(vp, nullptr) << k.what;
        if (dvp != nullptr) vrele(dvp);
    }
}

TEST_F(DevfsVn, ReaddirResumesAtEveryOffset) {
    mk("dvv/one", 1);
    mk("dvv/twotwo", 2);
    mk("dvv/sub/three", 3);
    vnode* dir = get(mp_, "dvv");
    off_t off = 0;
    int error;
    std::vector<Entry> all = readdir(dir, &off, 4096, &error);
    ASSERT_EQ(error, 0);
    std::vector<std::string> names;
    for (const Entry& e : all) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "one", "twotwo", "sub"}));
    EXPECT_EQ(all[2].type, 2);
    EXPECT_EQ(all[4].type, 4);
    vnode* parent = root(mp_);
    vattr va;
    ASSERT_EQ(VOP_GETATTR(parent, &va, nullptr, nullptr), 0);
    EXPECT_EQ(all[1].fileno, static_cast<uint32_t>(va.va_fileid)) << "\"..\" is the parent";
    vrele(parent);
    for (size_t i = 0; i < all.size(); i++) {
        off_t at = all[i].at;
        std::vector<Entry> rest = readdir(dir, &at, 4096, &error);
        EXPECT_EQ(rest, std::vector<Entry>(all.begin() + static_cast<long>(i), all.end())) << "from " << all[i].at;
    }
    // One small buffer after another meets every record once, in order.
    std::vector<Entry> stepped;
    off = 0;
    for (int n = 0; n < 20; n++) {
        std::vector<Entry> got = readdir(dir, &off, 20, &error);
        if (got.empty()) break;
        stepped.insert(stepped.end(), got.begin(), got.end());
    }
    EXPECT_EQ(stepped, all);
    off = 0;
    EXPECT_TRUE(readdir(dir, &off, 8, &error).empty()) << "no room for a record";
    EXPECT_EQ(off, 0);
    off = -1;
    readdir(dir, &off, 64, &error);
    EXPECT_EQ(error, EINVAL);
    vrele(dir);
}

TEST_F(DevfsVn, AccessFromUid1000) {
    mk("priv", 1, 0600);
    mk("grp", 2, 0060, 0, kStaff);
    mk("pub", 3, 0666);
    credt::TestProc user({kUser, kUser, kUser}, {kUser, kUser, kUser});
    credt::TestProc staff({kUser, kUser, kUser}, {kStaff, kStaff, kStaff});
    credt::TestProc root0({0, 0, 0}, {0, 0, 0});
    struct Case {
        const char* name;
        proc* p;
        int mode, error;
    } cases[] = {
        {"priv", &user.p, VREAD, EACCES}, {"priv", &user.p, VWRITE, EACCES}, {"priv", &root0.p, VWRITE, 0},
        {"grp", &user.p, VREAD, EACCES},  {"grp", &staff.p, VREAD | VWRITE, 0}, {"pub", &user.p, VWRITE, 0},
    };
    for (const Case& c : cases) {
        vnode* vp = get(mp_, c.name);
        EXPECT_EQ(VOP_ACCESS(vp, c.mode, proc_ucred(c.p), c.p), c.error) << c.name << " " << c.mode;
        vrele(vp);
    }
    // A directory the user may not search is not passed through.
    mk("closed/inner", 4, 0666);
    vnode* closed = get(mp_, "closed");
    vattr va;
    vattr_null(&va);
    va.va_mode = 0700;
    ASSERT_EQ(VOP_SETATTR(closed, &va, proc_ucred(&root0.p), &root0.p), 0);
    vrele(closed);
    vnode* vp = nullptr;
    EXPECT_EQ(walk(mp_, "closed/inner", &vp, LOOKUP, &user.p), EACCES);
}

TEST_F(DevfsVn, SetattrRulesFromUid1000) {
    credt::TestProc user({kUser, kUser, kUser}, {kUser, kUser, kUser});
    credt::TestProc other({kUser + 1, kUser + 1, kUser + 1}, {kUser + 1, kUser + 1, kUser + 1});
    credt::TestProc root0({0, 0, 0}, {0, 0, 0});
    mk("mine", 1, 0600, kUser, kUser);
    vnode* vp = get(mp_, "mine");
    struct Case {
        proc* p;
        int32_t mode, uid, gid, flags;
        int error;
        const char* what;
    } cases[] = {
        {&other.p, 0666, -1, -1, VNOVAL, EPERM, "chmod by another user"},
        {&user.p, 0640, -1, -1, VNOVAL, 0, "chmod by the owner"},
        {&user.p, -1, 0, -1, VNOVAL, EPERM, "the owner gives the node away"},
        {&user.p, -1, -1, kStaff, VNOVAL, EPERM, "the owner picks a group he is not in"},
        {&user.p, -1, -1, kUser, VNOVAL, 0, "the owner picks his own group"},
        {&root0.p, -1, 65536, -1, VNOVAL, EINVAL, "an owner wider than 16 bits is refused, not cut to 0"},
        {&root0.p, -1, -1, 0x10005, VNOVAL, EINVAL, "so is a group"},
        {&root0.p, -1, -1, -1, 0x2, EOPNOTSUPP, "file flags"},
        {&root0.p, 04640 | 010000, kUser, kStaff, VNOVAL, 0, "the superuser sets anything; the type bits go"},
    };
    for (const Case& c : cases) {
        vattr va;
        vattr_null(&va);
        va.va_mode = static_cast<uint32_t>(c.mode);
        va.va_uid = static_cast<uid_t>(c.uid);
        va.va_gid = static_cast<gid_t>(c.gid);
        va.va_flags = static_cast<uint32_t>(c.flags);
        EXPECT_EQ(VOP_SETATTR(vp, &va, proc_ucred(c.p), c.p), c.error) << c.what;
    }
    vattr got;
    ASSERT_EQ(VOP_GETATTR(vp, &got, nullptr, nullptr), 0);
    EXPECT_EQ(got.va_mode & 07777, 04640u);
    EXPECT_EQ(got.va_uid, static_cast<uid_t>(kUser));
    EXPECT_EQ(got.va_gid, static_cast<gid_t>(kStaff));

    vattr va;
    vattr_null(&va);
    va.va_fileid = 7;
    EXPECT_EQ(VOP_SETATTR(vp, &va, proc_ucred(&root0.p), &root0.p), EINVAL) << "a file id cannot be set";
    vattr_null(&va);
    va.va_mtime = {1000, 0};
    EXPECT_EQ(VOP_SETATTR(vp, &va, proc_ucred(&other.p), &other.p), EPERM) << "times by another user";
    va.va_vaflags = 0x1;  // utimes(path, NULL)
    EXPECT_EQ(VOP_SETATTR(vp, &va, proc_ucred(&other.p), &other.p), EACCES) << "... who may not write it";
    EXPECT_EQ(VOP_SETATTR(vp, &va, proc_ucred(&user.p), &user.p), 0) << "the owner";
    vrele(vp);
}

TEST_F(DevfsVn, AttributesShowNoKernelAddresses) {
    specinfo* dev = mk("attr", 1, 0640, 3, 5);
    vnode* vp = get(mp_, "attr");
    vnode* r = root(mp_);
    vattr va, rva;
    ASSERT_EQ(VOP_GETATTR(vp, &va, nullptr, nullptr), 0);
    ASSERT_EQ(VOP_GETATTR(r, &rva, nullptr, nullptr), 0);
    EXPECT_EQ(va.va_type, VCHR);
    EXPECT_EQ(va.va_mode, 0020640u);
    EXPECT_EQ(va.va_uid, 3u);
    EXPECT_EQ(va.va_gid, 5u);
    EXPECT_EQ(va.va_rdev, dev2udev(dev));
    EXPECT_EQ(rva.va_rdev, NOUDEV) << "a directory has no device number, least of all an address";
    EXPECT_LT(static_cast<uint32_t>(va.va_fileid), 1u << 24);
    EXPECT_EQ(va.va_fsid, static_cast<uint32_t>(mp_->mnt_stat.f_fsid.val[0]));
    EXPECT_EQ(rva.va_mode & 0170000, 0040000u);
    statfs sb{};
    ASSERT_EQ(VFS_STATFS(mp_, &sb, nullptr), 0);
    EXPECT_EQ(sb.f_fsid.val[0], mp_->mnt_stat.f_fsid.val[0]);
    EXPECT_STREQ(sb.f_mntfromname, "devfs");
    EXPECT_STREQ(sb.f_fstypename, "devfs");
    vrele(vp);
    vrele(r);
}

TEST_F(DevfsVn, TwoPlanesShareTheDevice) {
    mount* second = mount_plane();
    EXPECT_NE(second->mnt_stat.f_fsid.val[0], mp_->mnt_stat.f_fsid.val[0]);
    specinfo* dev = mk("late", 1, 0666);  // made after both mounts
    vnode* a = get(mp_, "late");
    vnode* b = get(second, "late");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(count_dev(dev), 2) << "both planes' vnodes alias the device";
    ASSERT_EQ(VOP_OPEN(a, FREAD, nullptr, nullptr), 0);
    ASSERT_EQ(VOP_OPEN(b, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(VOP_CLOSE(a, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(Drv::closes, 0) << "the other plane's open remains";
    vrele(a);
    EXPECT_EQ(VOP_CLOSE(b, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(Drv::closes, 1);
    vrele(b);
    // Unmounting one plane leaves the other whole.
    mounts_.pop_back();
    ASSERT_EQ(devfs_unmount_at(second, 0), 0);
    vnode* still = get(mp_, "late");
    EXPECT_NE(still, nullptr);
    vrele(still);
}

TEST_F(DevfsVn, UnmountBusyUnlessForced) {
    mount* second = mount_plane();
    specinfo* dev = mk("held", 1, 0666);
    vnode* vp = get(second, "held");
    EXPECT_EQ(devfs_unmount_at(second, 0), EBUSY);
    mounts_.pop_back();
    ASSERT_EQ(devfs_unmount_at(second, MNT_FORCE), 0);
    EXPECT_EQ(vp->v_op, spec_vnodeop_p) << "an open device stays usable as a special-device vnode";
    EXPECT_EQ(vp->v_rdev, dev);
    EXPECT_EQ(vp->v_mount, nullptr);
    vgone(vp);
    vrele(vp);
}

TEST_F(DevfsVn, DestroyedWhileOpenTheVnodeGoesDead) {
    specinfo* dev = mk("gone", 1, 0666);
    vnode* vp = get(mp_, "gone");
    ASSERT_EQ(VOP_OPEN(vp, FREAD, nullptr, nullptr), 0);
    devs_.clear();
    destroy_dev(dev);
    EXPECT_EQ(Drv::closes, 1) << "the device is closed as its vnode is cleaned";
    char b[4];
    iovec iov = {b, 4};
    uio u = {&iov, 1, 0, 4, UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(VOP_READ(vp, &u, 0, nullptr), EIO);
    EXPECT_EQ(Drv::reads, 0);
    EXPECT_EQ(vp->v_type, VBAD);
    vrele(vp);
    vnode* again = nullptr;
    EXPECT_EQ(walk(mp_, "gone", &again), ENOENT);
}

TEST_F(DevfsVn, RevokeClosesEveryAlias) {
    mount* second = mount_plane();
    mk("rv", 1, 0666);
    vnode* a = get(mp_, "rv");
    vnode* b = get(second, "rv");
    ASSERT_EQ(VOP_OPEN(a, FREAD, nullptr, nullptr), 0);
    ASSERT_EQ(VOP_OPEN(b, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(VOP_REVOKE(a, 0), 0);
    EXPECT_EQ(a->v_type, VBAD);
    EXPECT_EQ(b->v_type, VBAD);
    EXPECT_GE(Drv::closes, 1);
    vrele(a);
    vrele(b);
    vnode* fresh = get(mp_, "rv");
    EXPECT_EQ(fresh->v_type, VCHR) << "the node gets a new vnode";
    vrele(fresh);
}

TEST_F(DevfsVn, TheKernelOpensADeviceByItsBackPlanePath) {
    specinfo* kdev = mk("kdev", 3);
    specinfo* deep = mk("kd/sub/deep", 4);
    struct {
        const char* path;
        int kind;
        specinfo* dev;  // null: a directory
        bool found;
    } cases[] = {
        {"/kdev", DV_CHR, kdev, true},        {"/kdev", 7, kdev, true},
        {"/kd/sub/deep", DV_CHR, deep, true}, {"/kd/sub", 7, nullptr, true},
        {"/kdev", DV_BLK, nullptr, false},    {"/kd/sub", DV_CHR, nullptr, false},
        {"/none", DV_CHR, nullptr, false},    {"/kd/none/deep", DV_CHR, nullptr, false},
        {"/kdev/x", 7, nullptr, false},       {"/", 7, nullptr, false},
        {"/kd/", 7, nullptr, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        vnode* vp = devfs_open_device(c.path, c.kind);
        ASSERT_EQ(vp != nullptr, c.found);
        if (vp == nullptr) continue;
        if (c.dev != nullptr) {
            EXPECT_EQ(vp->v_rdev, c.dev);
        } else {
            EXPECT_EQ(vp->v_type, VDIR);
        }
        devfs_close_device(vp);
    }
    EXPECT_EQ(host::console_take(), "");
    EXPECT_EQ(devfs_open_device("kdev", DV_CHR), nullptr);
    EXPECT_EQ(devfs_open_device(nullptr, DV_CHR), nullptr);
    EXPECT_EQ(host::console_take(), "devfs_open_device: caller supplied bad path\n"
                                    "devfs_open_device: caller supplied bad path\n");
    EXPECT_EQ(devfs_open_device(("/" + std::string(200, 'k')).c_str(), 7), nullptr) << "longer than a path";
    // The same node twice: the live vnode, and the device opens through it.
    vnode* a = devfs_open_device("/kdev", DV_CHR);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(VOP_OPEN(a, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(Drv::opens, 1);
    EXPECT_EQ(VOP_CLOSE(a, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(Drv::closes, 1);
    devfs_close_device(a);
}

TEST_F(DevfsVn, LinksSymlinksRenamesAndRemoves) {
    credt::TestProc root0({0, 0, 0}, {0, 0, 0});
    proc* p = &root0.p;
    mk("ln/dev", 1, 0666);
    mk("ln/sub/deep", 2, 0666);
    mk("ln/sub/inner/x", 3, 0666);
    vnode* dir = get(mp_, "ln");
    vnode* dev = get(mp_, "ln/dev");
    componentname c = cn("alias", CREATE, ISLASTCN, p);
    ASSERT_EQ(VOP_LINK(dir, dev, &c), 0);
    vattr va;
    ASSERT_EQ(VOP_GETATTR(dev, &va, nullptr, nullptr), 0);
    EXPECT_EQ(va.va_nlink, 2);
    vnode* alias = get(mp_, "ln/alias");
    EXPECT_EQ(alias, dev);
    vrele(alias);
    componentname dup = cn("alias", CREATE, ISLASTCN, p);
    EXPECT_EQ(VOP_LINK(dir, dev, &dup), EEXIST);

    vattr sva;
    vattr_null(&sva);
    sva.va_mode = 0755;
    componentname s = cn("sl", CREATE, ISLASTCN, p);
    vnode* sl = nullptr;
    char target[] = "sub/deep";
    ASSERT_EQ(VOP_SYMLINK(dir, &sl, &s, &sva, target), 0);
    EXPECT_EQ(sl->v_type, VLNK);
    char buf[32] = {};
    iovec iov = {buf, sizeof buf};
    uio u = {&iov, 1, 0, sizeof buf, UIO_SYSSPACE, UIO_READ, nullptr};
    ASSERT_EQ(VOP_READLINK(sl, &u, nullptr), 0);
    EXPECT_STREQ(buf, "sub/deep");
    vrele(sl);

    // A directory into its own subdirectory; then a plain rename. Rename releases all four.
    vnode* sub = get(mp_, "ln/sub");
    vnode* inner = get(mp_, "ln/sub/inner");
    vref(dir);
    componentname f = cn("sub", RENAME, ISLASTCN, p), t = cn("loop", RENAME, ISLASTCN, p);
    EXPECT_EQ(VOP_RENAME(dir, sub, &f, inner, nullptr, &t), EINVAL);
    vnode* sub2 = get(mp_, "ln/sub");
    vref(dir);
    vref(dir);
    componentname f2 = cn("sub", RENAME, ISLASTCN, p), t2 = cn("moved", RENAME, ISLASTCN, p);
    ASSERT_EQ(VOP_RENAME(dir, sub2, &f2, dir, nullptr, &t2), 0);
    vnode* gone = nullptr;
    EXPECT_EQ(walk(mp_, "ln/sub", &gone), ENOENT);
    vnode* deep = get(mp_, "ln/moved/deep");
    EXPECT_NE(deep, nullptr) << "a renamed directory keeps its entries";
    vrele(deep);

    // A directory with entries is not removed; a device name is.
    vnode* moved = get(mp_, "ln/moved");
    componentname r = cn("moved", DELETE, ISLASTCN, p);
    EXPECT_EQ(VOP_REMOVE(dir, moved, &r), ENOTEMPTY);
    vrele(moved);
    componentname ra = cn("alias", DELETE, ISLASTCN, p);
    EXPECT_EQ(VOP_REMOVE(dir, dev, &ra), 0);
    ASSERT_EQ(VOP_GETATTR(dev, &va, nullptr, nullptr), 0);
    EXPECT_EQ(va.va_nlink, 1);
    vrele(dev);
    vrele(dir);
}

TEST_F(DevfsVn, ForeignVnodesAreRefused) {
    mount* second = mount_plane();
    mk("fx/dev", 1, 0666);
    vnode* dir = get(mp_, "fx");
    vnode* other = get(second, "fx/dev");
    componentname c = cn("x", CREATE, ISLASTCN, nullptr);
    EXPECT_EQ(VOP_LINK(dir, other, &c), EXDEV) << "a node of another plane";
    vnode* foreign = memtree_add("/devfs_vnops_test_file", nullptr, 0, 0, 0444);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(VOP_LINK(dir, foreign, &c), EXDEV) << "another file system's vnode is never read as a node";
    memtree_remove(foreign);
    vrele(other);
    vrele(dir);
}

TEST_F(DevfsVn, CharacterDiskWriteOpenUnderAWritableMount) {
    specinfo* dev = mk("dsk", 1, 0666, 0, 0, &disk_sw);
    vnode* vp = get(mp_, "dsk");
    mount m{};
    dev->si_un.disk.si_mountpoint = &m;
    EXPECT_EQ(VOP_OPEN(vp, FWRITE, nullptr, nullptr), EBUSY);
    m.mnt_flag = MNT_RDONLY;
    EXPECT_EQ(VOP_OPEN(vp, FWRITE, nullptr, nullptr), 0);
    EXPECT_EQ(VOP_CLOSE(vp, FWRITE, nullptr, nullptr), 0);
    securelevel = 1;
    EXPECT_EQ(VOP_OPEN(vp, FWRITE, nullptr, nullptr), EPERM);
    dev->si_un.disk.si_mountpoint = nullptr;
    EXPECT_EQ(VOP_OPEN(vp, FWRITE, nullptr, nullptr), 0);
    EXPECT_EQ(VOP_CLOSE(vp, FWRITE, nullptr, nullptr), 0);
    securelevel = 2;
    EXPECT_EQ(VOP_OPEN(vp, FWRITE, nullptr, nullptr), EPERM);
    vrele(vp);
}

}  // namespace
}  // namespace rk
