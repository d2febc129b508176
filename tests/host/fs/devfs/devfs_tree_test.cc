// The device file system's name tree: devices made and destroyed through the device layer's
// hooks reach every plane; planes copied and freed; link counts, directory sizes and the
// rings checked against a recount after every step of a seeded random run; names, aliases,
// auto-create handlers, 16-bit owners and allocation failures. Leak-checked per test.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs/devfs/devfs.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

constexpr int kMajor = 61;  // this test's own
cdevsw test_sw = {nullopen, nullclose, noread, nowrite, noioctl, seltrue, nommap, nostrategy,
                  "dvt",    kMajor,    nodump, nopsize, 0,       -1};

struct Counts {
    uint32_t node, name, mnt;
    bool operator==(const Counts&) const = default;
};
Counts counts() { return {M_DEVFSNODE->ks_inuse, M_DEVFSNAME->ks_inuse, M_DEVFSMNT->ks_inuse}; }

class Devfs : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = counts();
        dev_root = nullptr;
        devfs_up_and_going = 0;
        devfs_sinit(nullptr);
        EXPECT_NE(host::console_take().find("DEVFS: ready for devices"), std::string::npos);
    }
    void TearDown() override {
        for (devfs_mntdata* dvm : planes_) {
            devfs_free_plane(dvm);
            delete dvm;
        }
        for (specinfo* dev : devs_) dev->si_devfs = nullptr;
        free_handlers(dev_root->dnp);
        devfs_mntdata* back = dev_root->dnp->dvm;
        dev_free_hier(dev_root);
        EXPECT_EQ(dev_free_name(dev_root), 0);
        free(back, M_DEVFSMNT);
        dev_root = nullptr;
        devfs_up_and_going = 0;
        devfs_create_hook = nullptr;
        devfs_remove_hook = nullptr;
        if (limit_ != 0) M_DEVFSNAME->ks_limit = limit_;
        EXPECT_EQ(counts(), base_) << "devfs records leaked";
        host::console_take();
    }
    static void free_handlers(devfs_node* dir) {
        for (devfs_auto_handler* h = dir->auto_handlers; h != nullptr;) {
            devfs_auto_handler* next = h->next;
            free(h, M_DEVFSNODE);
            h = next;
        }
        dir->auto_handlers = nullptr;
        for (devfs_name* e = dir->by.Dir.dirlist; e != nullptr; e = e->next)
            if (e->dnp->type == DEV_DIR) free_handlers(e->dnp);
    }
    devfs_mntdata* plane() {
        auto* dvm = new devfs_mntdata{};
        EXPECT_EQ(dev_dup_plane(dvm), 0);
        planes_.push_back(dvm);
        return dvm;
    }
    specinfo* mk(int minor, const char* name, uid_t uid = 0, gid_t gid = 0, int perms = 0600) {
        specinfo* dev = make_dev(&test_sw, minor, uid, gid, perms, "%s", name);
        devs_.push_back(dev);
        return dev;
    }
    static devfs_name* lookup(devfs_name* root, const std::string& path) {
        devfs_node* dir = root->dnp;
        size_t at = 0;
        for (;;) {
            size_t slash = path.find('/', at);
            devfs_name* nm = dev_findname(dir, path.substr(at, slash - at).c_str());
            if (nm == nullptr || slash == std::string::npos) return nm;
            dir = nm->dnp;
            at = slash + 1;
        }
    }
    // Every name under a root with its type, mode, owner, links and size; file ids apart.
    static std::string dump(devfs_name* root) {
        std::string out;
        dump_dir(root->dnp, "", &out);
        return out;
    }
    static void dump_dir(devfs_node* dir, const std::string& prefix, std::string* out) {
        for (devfs_name* e = dir->by.Dir.dirlist; e != nullptr; e = e->next) {
            devfs_node* d = e->dnp;
            *out += prefix + e->name + " t" + std::to_string(d->type) + " m" + std::to_string(d->mode) + " u" +
                    std::to_string(d->uid) + " l" + std::to_string(d->links) + " s" + std::to_string(d->len) + "\n";
            if (d->type == DEV_DIR) dump_dir(d, prefix + e->name + "/", out);
        }
    }
    Counts base_{};
    int32_t limit_ = 0;  // the name type's limit, when a test lowers it
    std::vector<devfs_mntdata*> planes_;
    std::vector<specinfo*> devs_;
};

// Recounts a plane from its structure: links, sizes, entry counts, the rings and the plane
// each node says it is in.
void check_plane(devfs_name* root, devfs_mntdata* dvm) {
    std::map<devfs_node*, int> names, dotdots;
    std::vector<devfs_node*> dirs = {root->dnp};
    names[root->dnp] = 1;
    dotdots[root->dnp] = 1;  // a root is its own parent
    for (size_t i = 0; i < dirs.size(); i++) {
        devfs_node* dir = dirs[i];
        int32_t len = 0, count = 0;
        devfs_name** link = &dir->by.Dir.dirlist;
        for (devfs_name* e = dir->by.Dir.dirlist; e != nullptr; e = e->next) {
            ASSERT_EQ(e->prevp, link);
            ASSERT_EQ(e->parent, dir);
            link = &e->next;
            len += static_cast<int32_t>(strlen(e->name)) + 8;
            count++;
            if (names[e->dnp]++ == 0 && e->dnp->type == DEV_DIR) {
                dirs.push_back(e->dnp);
                dotdots[dir]++;
            }
        }
        EXPECT_EQ(dir->by.Dir.dirlast, link);
        EXPECT_EQ(dir->len, len);
        EXPECT_EQ(dir->by.Dir.entrycount, count);
    }
    for (auto& [dnp, n] : names) {
        int ring = 0;
        devfs_name* nm = dnp->linklist;
        do {
            ASSERT_EQ(nm->dnp, dnp);
            ASSERT_EQ(*nm->prevlinkp, nm);
            ring++;
            nm = nm->nextlink;
        } while (nm != dnp->linklist && ring <= n);
        EXPECT_EQ(ring, n) << "names of " << dnp->linklist->name;
        int expect = n + (dnp->type == DEV_DIR ? 1 + dotdots[dnp] : 0);
        EXPECT_EQ(dnp->links, expect) << dnp->linklist->name;
        EXPECT_EQ(dnp->dvm, dvm) << dnp->linklist->name;
        EXPECT_EQ(*dnp->prev_siblingp, dnp);
    }
}

TEST_F(Devfs, DeepNameMakesDirectoriesAndNodeInEveryPlane) {
    devfs_mntdata* a = plane();
    devfs_mntdata* b = plane();
    specinfo* dev = mk(1, "x/y/z", 3, 5, 0640);
    for (devfs_name* root : {dev_root, a->plane_root, b->plane_root}) {
        devfs_name* nm = lookup(root, "x/y/z");
        ASSERT_NE(nm, nullptr);
        EXPECT_EQ(nm->dnp->type, DEV_CDEV);
        EXPECT_EQ(nm->dnp->by.Dev.dev, dev);
        EXPECT_EQ(nm->dnp->mode, 0640);
        EXPECT_EQ(nm->dnp->uid, 3);
        EXPECT_EQ(nm->dnp->gid, 5);
        EXPECT_EQ(lookup(root, "x")->dnp->links, 3) << "name, '.', y's '..'";
        EXPECT_EQ(lookup(root, "x")->dnp->mode, 0555);
    }
    EXPECT_EQ(dump(a->plane_root), dump(dev_root));
    EXPECT_EQ(dump(b->plane_root), dump(dev_root));
    check_plane(dev_root, dev_root->dnp->dvm);
    check_plane(a->plane_root, a);
    check_plane(b->plane_root, b);
    devfs_node* z = lookup(dev_root, "x/y/z")->dnp;
    std::set<devfs_mntdata*> seen;
    devfs_node* n = z;
    do {
        seen.insert(n->dvm);
        n = n->next_sibling;
    } while (n != z);
    EXPECT_EQ(seen.size(), 3u) << "one node per plane on the sibling ring";
    EXPECT_EQ(static_cast<devfs_name*>(dev->si_devfs), lookup(dev_root, "x/y/z"));
}

TEST_F(Devfs, PlaneCopiedLaterMatchesAndFreesWhole) {
    mk(1, "null");
    mk(2, "fd/0");
    mk(3, "fd/1");
    devfs_name* base = lookup(dev_root, "null");
    ASSERT_NE(devfs_makelink(base, "alias/%s", "bitbucket"), nullptr);
    devfs_typeinfo target{};
    char text[] = "fd/0";
    target.Slnk = {text, 4};
    devfs_name* link;
    ASSERT_EQ(dev_add_entry("stdin", dev_root->dnp, DEV_SLNK, &target, nullptr, nullptr, &link), 0);
    devfs_mntdata* a = plane();
    EXPECT_EQ(dump(a->plane_root), dump(dev_root));
    check_plane(a->plane_root, a);
    devfs_name* copy = lookup(a->plane_root, "stdin");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->dnp->by.Slnk.name, "fd/0");
    EXPECT_NE(copy->dnp->by.Slnk.name, link->dnp->by.Slnk.name) << "each plane owns its link target";
    EXPECT_EQ(lookup(a->plane_root, "alias/bitbucket")->dnp, lookup(a->plane_root, "null")->dnp)
        << "an alias stays one node in the copy";
    EXPECT_EQ(lookup(a->plane_root, "null")->dnp->links, 2);
    Counts before = counts();
    devfs_free_plane(a);
    EXPECT_EQ(a->plane_root, nullptr);
    EXPECT_LT(counts().node, before.node);
    check_plane(dev_root, dev_root->dnp->dvm);
}

TEST_F(Devfs, DestroyRemovesEveryNameInEveryPlane) {
    devfs_mntdata* a = plane();
    specinfo* dev = mk(4, "disk/ad0");
    devfs_node* dir;
    ASSERT_EQ(dev_finddir("disk", nullptr, false, &dir), 0);
    ASSERT_NE(devfs_makelink(lookup(dev_root, "disk/ad0"), "ad0s1"), nullptr);
    EXPECT_EQ(lookup(a->plane_root, "ad0s1")->dnp, lookup(a->plane_root, "disk/ad0")->dnp);
    destroy_dev(dev);
    EXPECT_EQ(dev->si_devfs, nullptr);
    for (devfs_name* root : {dev_root, a->plane_root}) {
        EXPECT_EQ(lookup(root, "disk/ad0"), nullptr);
        EXPECT_EQ(lookup(root, "ad0s1"), nullptr);
        EXPECT_NE(lookup(root, "disk"), nullptr) << "directories stay";
    }
    check_plane(dev_root, dev_root->dnp->dvm);
    check_plane(a->plane_root, a);
}

TEST_F(Devfs, NamesAndPathsHaveTheirLimits) {
    std::string n31(31, 'n'), n32(32, 'n');
    EXPECT_NE(devfs_add_devswf(&test_sw, 5, DV_CHR, 0, 0, 0600, "%s", n31.c_str()), nullptr);
    EXPECT_EQ(devfs_add_devswf(&test_sw, 6, DV_CHR, 0, 0, 0600, "%s", n32.c_str()), nullptr);
    devfs_name* nm;
    EXPECT_EQ(dev_add_entry(n32.c_str(), dev_root->dnp, DEV_DIR, nullptr, nullptr, nullptr, &nm), ENAMETOOLONG);
    EXPECT_EQ(dev_add_entry("", dev_root->dnp, DEV_DIR, nullptr, nullptr, nullptr, &nm), ENAMETOOLONG);
    EXPECT_EQ(dev_add_entry(n31.c_str(), dev_root->dnp, DEV_DIR, nullptr, nullptr, nullptr, &nm), EEXIST);
    devfs_node* dir;
    std::string p127 = std::string(31, 'p') + "/" + std::string(31, 'q');
    p127 += std::string(127 - p127.size(), '/');
    EXPECT_EQ(dev_finddir(p127.c_str(), nullptr, true, &dir), 0);
    EXPECT_EQ(dev_finddir((p127 + "/").c_str(), nullptr, true, &dir), ENAMETOOLONG);
    EXPECT_EQ(dev_finddir((n31 + "/x").c_str(), nullptr, true, &dir), ENOTDIR) << "a device in the path";
    EXPECT_EQ(dev_finddir("nothing/here", nullptr, false, &dir), ENOENT);
    EXPECT_EQ(lookup(dev_root, "nothing"), nullptr) << "a walk without create makes nothing";
    std::string long_path(300, 'd');
    EXPECT_EQ(devfs_add_devswf(&test_sw, 7, DV_CHR, 0, 0, 0600, "a/%s", long_path.c_str()), nullptr);
    EXPECT_EQ(lookup(dev_root, "a"), nullptr) << "a path past the format buffer is refused whole";
    EXPECT_EQ(devfs_add_devswf(&test_sw, 7, DV_BLK, 0, 0, 0600, "blk"), nullptr) << "no block major";
    EXPECT_EQ(devfs_add_devswf(&test_sw, 7, 2, 0, 0, 0600, "other"), nullptr);
    EXPECT_EQ(dev_findname(dev_root->dnp, "."), dev_root);
    EXPECT_EQ(dev_findname(dev_root->dnp, ".."), dev_root) << "a root's parent is itself";
    EXPECT_EQ(dev_findname(lookup(dev_root, n31)->dnp, "x"), nullptr) << "a device has no entries";
    EXPECT_PANIC((void)devfs_add_devswf(nullptr, 0, DV_CHR, 0, 0, 0, "x"), "null devsw");
    check_plane(dev_root, dev_root->dnp->dvm);
}

TEST_F(Devfs, OwnersThatDoNotFitSixteenBitsAreRefused) {
    struct Case {
        uid_t uid;
        gid_t gid;
        bool made;
    };
    const Case cases[] = {{65535, 65535, true}, {65536, 0, false}, {0, 65536, false}, {0xffffffff, 0, false}};
    int minor = 10;
    for (const Case& c : cases) {
        std::string name = "own" + std::to_string(minor);
        specinfo* dev = mk(minor++, name.c_str(), c.uid, c.gid);
        devfs_name* nm = lookup(dev_root, name);
        EXPECT_EQ(nm != nullptr, c.made) << c.uid << ":" << c.gid;
        if (nm != nullptr) EXPECT_EQ(nm->dnp->uid, 65535);
        if (!c.made) EXPECT_EQ(dev->si_devfs, nullptr);
    }
    EXPECT_NE(host::console_take().find("does not fit"), std::string::npos);
}

TEST_F(Devfs, FileIdsAreSmallDistinctNumbers) {
    devfs_mntdata* a = plane();
    mk(1, "one");
    mk(2, "sub/two");
    std::set<uint32_t> ids;
    int nodes = 0;
    for (devfs_name* root : {dev_root, a->plane_root})
        for (const char* p : {"one", "sub", "sub/two"}) {
            devfs_node* d = lookup(root, p)->dnp;
            ids.insert(d->fileid);
            nodes++;
            EXPECT_NE(d->fileid, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)));
            EXPECT_LT(d->fileid, 0x01000000u) << "not a kernel address";
        }
    EXPECT_EQ(static_cast<int>(ids.size()), nodes);
}

devfs_name* make_on_demand(devfs_node* dir, const char* name) {
    if (strncmp(name, "pty", 3) != 0 || name[3] < '0' || name[3] > '9' || name[4] != '\0') return nullptr;
    (void)make_dev(&test_sw, 100 + (name[3] - '0'), 0, 0, 0600, "auto/%s", name);
    return dev_findname(dir, name);
}
int catch_all_calls;
devfs_name* catch_all(devfs_node*, const char*) {
    catch_all_calls++;
    return nullptr;
}

TEST_F(Devfs, AutoCreateHandlersAnswerMissingNames) {
    devfs_mntdata* a = plane();
    devfs_add_auto_handler("auto", nullptr, catch_all);
    devfs_add_auto_handler("auto", "pty", make_on_demand);
    devfs_node* back_dir;
    ASSERT_EQ(dev_finddir("auto", nullptr, false, &back_dir), 0);
    devfs_node* plane_dir = lookup(a->plane_root, "auto")->dnp;
    EXPECT_EQ(plane_dir->auto_handlers, nullptr) << "the directory was made before the handlers";
    catch_all_calls = 0;
    devfs_name* made = devfs_autocreate(plane_dir, "pty3");
    ASSERT_NE(made, nullptr) << "the plane's directory reaches the back plane's handlers";
    EXPECT_EQ(catch_all_calls, 0) << "the newest handler answered first";
    EXPECT_NE(lookup(a->plane_root, "auto/pty3"), nullptr) << "the new device reached the plane";
    EXPECT_EQ(devfs_autocreate(plane_dir, "tty1"), nullptr);
    EXPECT_EQ(devfs_autocreate(back_dir, "ptyx"), nullptr);
    EXPECT_EQ(catch_all_calls, 2) << "a handler without prefix sees every missing name";
    EXPECT_EQ(devfs_autocreate(dev_root->dnp, "pty3"), nullptr) << "no handlers on the root";
    devs_.push_back(makedev(kMajor, 103));
    check_plane(a->plane_root, a);
}

TEST_F(Devfs, LinkToAbsentNameCreatesNothing) {
    mk(1, "real");
    std::string before = dump(dev_root);
    EXPECT_EQ(devfs_linktoname("absent", "alias"), -1);
    EXPECT_EQ(dump(dev_root), before);
    EXPECT_EQ(devfs_linktoname("real", "again/alias"), 0);
    EXPECT_EQ(lookup(dev_root, "again/alias")->dnp, lookup(dev_root, "real")->dnp);
    EXPECT_EQ(devfs_makelink(lookup(dev_root, "real"), "real"), nullptr) << "the name is taken";
}

TEST_F(Devfs, FailedCopiesReportAndLeakNothing) {
    devfs_mntdata* a = plane();
    limit_ = M_DEVFSNAME->ks_limit;
    Counts before = counts();
    M_DEVFSNAME->ks_limit = M_DEVFSNAME->ks_memuse;  // the next name cannot be had
    EXPECT_EQ(devfs_add_devswf(&test_sw, 20, DV_CHR, 0, 0, 0600, "starved"), nullptr);
    EXPECT_EQ(counts(), before) << "the node made for the name is freed again";
    M_DEVFSNAME->ks_limit = limit_;
    // Room for the back plane's name only: the copy into the other plane fails and says so.
    M_DEVFSNAME->ks_limit = M_DEVFSNAME->ks_memuse + 1;
    devfs_name* nm = devfs_add_devswf(&test_sw, 21, DV_CHR, 0, 0, 0600, "half");
    M_DEVFSNAME->ks_limit = limit_;
    if (nm != nullptr) {
        EXPECT_NE(host::console_take().find("duplicating half failed"), std::string::npos);
        EXPECT_EQ(lookup(a->plane_root, "half"), nullptr);
        devfs_remove_dev(nm);
    }
    check_plane(a->plane_root, a);
    check_plane(dev_root, dev_root->dnp->dvm);
}

TEST_F(Devfs, ForeignVnodeIsNeverReadAsANode) {
    mk(1, "ours");
    devfs_node* ours = lookup(dev_root, "ours")->dnp;
    int foreign_data = 0;
    struct Case {
        vtagtype tag;
        vtype type;
        void* data;
        int error;
        const char* says;
    };
    const Case cases[] = {
        {VT_UFS, VREG, &foreign_data, EINVAL, "bad-tag2"},
        {VT_PROCFS, VCHR, ours, EINVAL, "bad-tag2"},
        {VT_DEVFS, VBAD, ours, EINVAL, "bad-type2"},
        {VT_DEVFS, VCHR, ours, 0, ""},
    };
    for (const Case& c : cases) {
        vnode vp{};
        vp.v_tag = c.tag;
        vp.v_type = c.type;
        vp.v_data = c.data;
        devfs_node* got = nullptr;
        EXPECT_EQ(devfs_vntodn(&vp, &got), c.error) << c.tag << "/" << c.type;
        EXPECT_EQ(got, c.error == 0 ? ours : nullptr);
        EXPECT_NE(host::console_take().find(c.says), std::string::npos) << c.says;
    }
}

// A seeded random run of devices made, aliased and destroyed with planes mounted before and
// during it: every plane stays a copy of the back plane and every count recounts.
TEST_F(Devfs, RandomRunKeepsPlanesInStep) {
    std::mt19937 rng(23);
    std::vector<devfs_mntdata*> mounted = {plane()};
    std::map<int, specinfo*> live;
    const char* dirs[] = {"", "a/", "a/b/", "c/"};
    for (int step = 0; step < 400; step++) {
        int minor = static_cast<int>(rng() % 40);
        int op = static_cast<int>(rng() % 10);
        if (op < 5 && !live.count(minor)) {
            std::string name = std::string(dirs[rng() % 4]) + "d" + std::to_string(minor);
            live[minor] = mk(minor, name.c_str());
        } else if (op < 8 && live.count(minor)) {
            destroy_dev(live[minor]);
            live.erase(minor);
        } else if (op == 8 && live.count(minor) && live[minor]->si_devfs != nullptr) {
            std::string alias = std::string(dirs[rng() % 4]) + "l" + std::to_string(step);
            (void)devfs_makelink(static_cast<devfs_name*>(live[minor]->si_devfs), "%s", alias.c_str());
        } else if (op == 9 && mounted.size() < 4) {
            mounted.push_back(plane());
        }
        std::string want = dump(dev_root);
        for (devfs_mntdata* dvm : mounted) {
            ASSERT_EQ(dump(dvm->plane_root), want) << "step " << step;
            check_plane(dvm->plane_root, dvm);
        }
        check_plane(dev_root, dev_root->dnp->dvm);
        if (HasFailure()) return;
    }
    for (auto& [m, dev] : live) destroy_dev(dev);
}

}  // namespace
}  // namespace rk
