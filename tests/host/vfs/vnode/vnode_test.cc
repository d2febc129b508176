// Vnode life: use and hold counts against the free list, recycling thresholds, flushing a
// mount's vnodes, and cleaning a vnode into a dead one whose every operation answers as the
// dead vector says.
#include "kern/event/select.h"
#include "vfs_fixture.h"

namespace rk::vfst {
namespace {

using VnodeLife = VfsTest;

TEST_F(VnodeLife, LastUseGoesToTheFreeListAndInactiveRunsOnce) {
    FixNode* f = root_.add("f", VREG);
    vnode* vp = get(f);
    int free_before = freevnodes;
    EXPECT_EQ(vp->v_usecount, 1);
    vref(vp);
    vrele(vp);
    EXPECT_EQ(f->inactives, 0) << "not the last reference";
    vrele(vp);
    EXPECT_EQ(f->inactives, 1);
    EXPECT_TRUE(vp->v_flag & VFREE);
    EXPECT_EQ(freevnodes, free_before + 1);
    EXPECT_EQ(vnode_free_list.last(), vp) << "a plain free goes to the tail";
    vnode* again = get(f);
    EXPECT_EQ(again, vp) << "a free vnode keeps its identity and is revived";
    EXPECT_FALSE(vp->v_flag & VFREE);
    EXPECT_EQ(freevnodes, free_before);
    vrele(vp);
}

TEST_F(VnodeLife, ActiveVnodesAreReportedOnlyWhenAsked) {
    FixNode* f = root_.add("f", VREG);
    vnode* vp = get(f);
    for (int on : {0, 1}) {
        prtactive = on;
        (void)host::console_take();
        vreport_active("x_reclaim: pushing active", vp);
        EXPECT_EQ(host::console_take().find("x_reclaim: pushing active") != std::string::npos, on == 1);
    }
    vrele(vp);
    (void)host::console_take();
    vreport_active("x_inactive: pushing active", vp);
    prtactive = 0;
    EXPECT_EQ(host::console_take(), "") << "a vnode no longer in use is not reported";
}

TEST_F(VnodeLife, HoldsKeepAVnodeOffTheFreeList) {
    FixNode* f = root_.add("f", VREG);
    vnode* vp = get(f);
    vhold(vp);
    vrele(vp);
    EXPECT_FALSE(vp->v_flag & VFREE) << "held: not free";
    vhold(vp);
    vdrop(vp);
    EXPECT_FALSE(vp->v_flag & VFREE);
    vdrop(vp);
    EXPECT_TRUE(vp->v_flag & VFREE) << "the last hold frees it";
    vhold(vp);
    EXPECT_FALSE(vp->v_flag & VFREE) << "a hold on a free vnode takes it off";
    vdrop(vp);
    EXPECT_PANIC(vdrop(vp), "vdrop: holdcnt");
    EXPECT_EQ(vp->v_holdcnt, 0);
}

TEST_F(VnodeLife, ReleasingAnUnusedVnodePanics) {
    vnode* vp = get(root_.add("f", VREG));
    vrele(vp);
    EXPECT_PANIC(vrele(vp), "vrele: negative use cnt");
    EXPECT_EQ(vp->v_usecount, 0);
}

TEST_F(VnodeLife, AgedVnodesGoToTheHead) {
    vnode* a = get(root_.add("a", VREG));
    vnode* b = get(root_.add("b", VREG));
    vrele(a);
    b->v_flag |= VAGED;
    vrele(b);
    EXPECT_EQ(vnode_free_list.first(), b);
    EXPECT_FALSE(b->v_flag & VAGED) << "the mark is spent";
}

// With wantfreevnodes free vnodes kept back, a new vnode is allocated until that many are
// free, then the head of the free list is recycled: cleaned out of its file system first.
TEST_F(VnodeLife, RecyclingStartsAtWantfreevnodes) {
    FixNode* a = root_.add("a", VREG);
    vnode* va = get(a);
    va->v_flag |= VAGED;
    vrele(va);  // the head of the free list
    wantfreevnodes = freevnodes + 1;  // one short
    int allocated = numvnodes;
    vnode* fresh;
    ASSERT_EQ(getnewvnode(VT_NON, nullptr, dead_vnodeop_p, &fresh), 0);
    EXPECT_EQ(numvnodes, allocated + 1) << "below the mark: a new vnode";
    EXPECT_NE(fresh, va);
    wantfreevnodes = freevnodes;
    vnode* reused;
    ASSERT_EQ(getnewvnode(VT_NON, nullptr, dead_vnodeop_p, &reused), 0);
    EXPECT_EQ(numvnodes, allocated + 1) << "at the mark: none allocated";
    EXPECT_EQ(reused, va) << "the head was recycled";
    EXPECT_EQ(a->reclaims, 1);
    EXPECT_EQ(a->vp, nullptr);
    EXPECT_EQ(reused->v_usecount, 1);
    EXPECT_EQ(reused->v_type, VNON);
    EXPECT_EQ(reused->v_mount, nullptr);
    EXPECT_EQ(reused->v_flag, 0u);
    vrele(fresh);
    vrele(reused);
}

TEST_F(VnodeLife, WithoutAMarkRecyclingStartsPastDesiredvnodes) {
    vnode* va = get(root_.add("a", VREG));
    va->v_flag |= VAGED;
    vrele(va);
    wantfreevnodes = 0;
    desiredvnodes = freevnodes;
    int allocated = numvnodes;
    vnode* fresh;
    ASSERT_EQ(getnewvnode(VT_NON, nullptr, dead_vnodeop_p, &fresh), 0);
    EXPECT_EQ(numvnodes, allocated + 1) << "free vnodes not above desiredvnodes: allocate";
    desiredvnodes = freevnodes - 1;
    vnode* reused;
    ASSERT_EQ(getnewvnode(VT_NON, nullptr, dead_vnodeop_p, &reused), 0);
    EXPECT_EQ(reused, va);
    vrele(fresh);
    vrele(reused);
}

TEST_F(VnodeLife, AVnodeTheNameCacheUsesAsADirectoryIsPassedOver) {
    vnode* dir = get(root_.add("d", VDIR));
    vnode* file = get(root_.add("f", VREG));
    dir->v_flag |= VAGED;
    vrele(file);
    vrele(dir);  // head: dir, then file
    ASSERT_EQ(vnode_free_list.first(), dir);
    dir->v_cache_src = reinterpret_cast<namecache*>(dir);  // any entry will do: only looked at
    wantfreevnodes = freevnodes;
    vnode* reused;
    ASSERT_EQ(getnewvnode(VT_NON, nullptr, dead_vnodeop_p, &reused), 0);
    dir->v_cache_src = nullptr;
    EXPECT_NE(reused, dir);
    EXPECT_EQ(dir->v_type, VDIR) << "left alone";
    vrele(reused);
}

// flush flags, vnodes (busy or not), and what must be left.
TEST_F(VnodeLife, FlushRefusesBusyVnodesUnlessForced) {
    struct Case {
        int flags;
        uint32_t vflag;
        int32_t writecount;
        int error;
        bool busy_survives;
        const char* what;
    };
    const Case cases[] = {
        {0, 0, 0, EBUSY, true, "a busy vnode: EBUSY, left in place"},
        {FORCECLOSE, 0, 0, 0, false, "forced: the busy vnode goes dead"},
        {SKIPSYSTEM, VSYSTEM, 0, 0, true, "a system vnode is skipped"},
        {WRITECLOSE, 0, 0, 0, true, "only files open for writing: a reader is skipped"},
        {WRITECLOSE, 0, 1, EBUSY, true, "and a writer is busy"},
    };
    for (const Case& c : cases) {
        FixNode dir;
        dir.name = "/";
        dir.type = VDIR;
        FixNode* busy = dir.add("busy", VREG);
        FixNode* idle = dir.add("idle", VREG);
        mount* mp = mount_on(&dir, nullptr);
        vnode* vb;
        vnode* vi;
        ASSERT_EQ(fix_vnode(mp, busy, &vb), 0);
        ASSERT_EQ(fix_vnode(mp, idle, &vi), 0);
        vb->v_flag |= c.vflag;
        vb->v_writecount = c.writecount;
        vrele(vi);
        EXPECT_EQ(vflush(mp, nullptr, c.flags), c.error) << c.what;
        EXPECT_EQ(vb->v_mount == mp, c.busy_survives) << c.what;
        if (c.flags != WRITECLOSE) {
            EXPECT_EQ(idle->reclaims, 1) << c.what << ": an unused vnode always goes";
            EXPECT_EQ(vi->v_type, VBAD) << c.what;
        }
        if (!c.busy_survives) {
            EXPECT_EQ(vb->v_op, dead_vnodeop_p) << c.what;
            EXPECT_EQ(vb->v_usecount, 1) << c.what << ": the holder keeps its reference";
        }
        vb->v_flag &= ~c.vflag;
        vb->v_writecount = 0;
        vrele(vb);
        unmount(mp);
        std::erase(extra_, mp);
        EXPECT_EQ(busy->vp, nullptr) << c.what;
        EXPECT_EQ(busy->reclaims, 1) << c.what << ": reclaimed exactly once";
    }
}

TEST_F(VnodeLife, VgoneLeavesADeadVnodeThatAnswersEveryOperation) {
    FixNode* f = root_.add("f", VREG);
    vnode* vp = get(f);
    vgone(vp);
    EXPECT_EQ(f->reclaims, 1);
    EXPECT_EQ(f->inactives, 1) << "an active vnode is made inactive first";
    EXPECT_EQ(vp->v_type, VBAD);
    EXPECT_EQ(vp->v_tag, VT_NON);
    EXPECT_EQ(vp->v_mount, nullptr);
    EXPECT_EQ(vp->v_op, dead_vnodeop_p);
    EXPECT_EQ(vp->v_usecount, 1) << "the reference held stays valid";

    char byte;
    iovec iov = {&byte, 1};
    uio u = {&iov, 1, 0, 1, UIO_SYSSPACE, UIO_READ, nullptr};
    vattr va;
    int32_t value;
    vnode* out = vp;
    componentname cn = {LOOKUP, 0, nullptr, nullptr, nullptr, "x", 1};
    daddr_t bn;
    struct Case {
        int got, want;
        const char* what;
    };
    const Case cases[] = {
        {VOP_READ(vp, &u, 0, nullptr), EIO, "read"},
        {VOP_WRITE(vp, &u, 0, nullptr), EIO, "write"},
        {VOP_IOCTL(vp, 0, nullptr, 0, nullptr, nullptr), ENOTTY, "ioctl"},
        {VOP_LOCK(vp, LK_EXCLUSIVE | LK_INTERLOCK, nullptr), 0, "lock: at once"},
        {VOP_POLL(vp, POLLIN, nullptr, nullptr), POLLHUP, "poll: hang-up"},
        {VOP_OPEN(vp, 0, nullptr, nullptr), ENXIO, "open"},
        {VOP_LOOKUP(vp, &out, &cn), ENOTDIR, "lookup"},
        {VOP_GETATTR(vp, &va, nullptr, nullptr), EBADF, "getattr"},
        {VOP_SETATTR(vp, &va, nullptr, nullptr), EBADF, "setattr"},
        {VOP_ACCESS(vp, VREAD, nullptr, nullptr), EBADF, "access"},
        {VOP_ADVLOCK(vp, nullptr, 0, nullptr, 0), EBADF, "advlock"},
        {VOP_PATHCONF(vp, 1, &value), EBADF, "pathconf"},
        {VOP_READDIR(vp, &u, nullptr, nullptr, nullptr, nullptr), EBADF, "readdir"},
        {VOP_READLINK(vp, &u, nullptr), EBADF, "readlink"},
        {VOP_MMAP(vp, 0, nullptr, nullptr), EBADF, "mmap: an error, not a panic"},
        {VOP_BMAP(vp, 0, nullptr, &bn, nullptr, nullptr), EIO, "bmap"},
        {VOP_INACTIVE(vp, nullptr), 0, "inactive"},
        {VOP_RECLAIM(vp, nullptr), 0, "reclaim"},
        {VOP_FSYNC(vp, nullptr, MNT_WAIT, nullptr), 0, "fsync: the default"},
        {VOP_GETACL(vp, 0, nullptr, nullptr, nullptr), EOPNOTSUPP, "what only the default vector names"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(out, nullptr) << "lookup gives no vnode";
    EXPECT_PANIC(VOP_REMOVE(vp, vp, &cn), "dead_badop called");

    vp->v_flag |= VISTTY;
    EXPECT_EQ(VOP_READ(vp, &u, 0, nullptr), 0) << "a revoked terminal reads end of file";
    vp->v_flag &= ~VISTTY;
    vrele(vp);
    EXPECT_TRUE(vp->v_flag & VFREE) << "an unused dead vnode is free for reuse";
    EXPECT_EQ(f->reclaims, 1) << "nothing reached the old file system again";
}

TEST_F(VnodeLife, VgoneOfAnUnusedVnodePutsItAtTheHead) {
    vnode* a = get(root_.add("a", VREG));
    vnode* b = get(root_.add("b", VREG));
    vrele(a);
    vrele(b);
    vgone(b);
    EXPECT_EQ(vnode_free_list.first(), b);
    EXPECT_EQ(vrecycle(a, nullptr, nullptr), 1);
    vnode* c = get(root_.add("c", VREG));
    EXPECT_EQ(vrecycle(c, nullptr, nullptr), 0) << "in use: left alone";
    vrele(c);
}

TEST_F(VnodeLife, DeviceAliases) {
    specinfo dev{};
    vnode* vp;
    EXPECT_EQ(bdevvp(NODEV, &vp), ENXIO);
    EXPECT_EQ(vp, nullptr);
    ASSERT_EQ(bdevvp(&dev, &vp), 0);
    EXPECT_EQ(vp->v_type, VBLK);
    EXPECT_EQ(vp->v_rdev, &dev);
    vnode* second;
    ASSERT_EQ(bdevvp(&dev, &second), 0);
    vref(second);
    EXPECT_EQ(vcount(vp), 3) << "the use counts of both aliases";
    EXPECT_EQ(count_dev(&dev), 3);
    vnode* found = nullptr;
    EXPECT_EQ(vfinddev(&dev, VBLK, &found), 1);
    EXPECT_EQ(found, second) << "the newest alias first";
    EXPECT_EQ(vfinddev(&dev, VCHR, &found), 0);
    EXPECT_EQ(VOP_REVOKE(vp, 0), 0);
    EXPECT_EQ(dev.si_hlist, nullptr) << "revoke eliminates every alias";
    EXPECT_EQ(vp->v_type, VBAD);
    EXPECT_EQ(second->v_type, VBAD);
    EXPECT_EQ(count_dev(&dev), 0);
    vrele(vp);
    vrele(second);
    vrele(second);
    vnode* plain = get(root_.add("f", VREG));
    EXPECT_PANIC(addalias(plain, &dev), "addalias on non-special vnode");
    vrele(plain);
}

TEST_F(VnodeLife, AttributeRecordAndTimestamps) {
    vattr va;
    memset(&va, 0, sizeof va);
    va.va_filerev = 7;
    vattr_null(&va);
    EXPECT_EQ(va.va_type, VNON);
    EXPECT_EQ(va.va_size, static_cast<uint64_t>(VNOVAL));
    EXPECT_EQ(va.va_uid, static_cast<uid_t>(VNOVAL));
    EXPECT_EQ(va.va_vaflags, 0u);
    EXPECT_EQ(va.va_filerev, 7u) << "left as it was";
    timespec ts = {1, 1};
    vfs_timestamp(&ts);
    EXPECT_EQ(ts.tv_nsec, 0) << "whole seconds by default";
}

TEST_F(VnodeLife, PollRecords) {
    vnode* vp = get(root_.add("f", VREG));
    proc p{};
    p.p_pid = 5;
    EXPECT_EQ(vn_pollrecord(vp, &p, POLLIN), 0) << "nothing yet: recorded";
    vn_pollevent(vp, POLLOUT);
    EXPECT_EQ(vn_pollrecord(vp, &p, POLLOUT), 0) << "an event nobody wanted is not kept";
    vn_pollevent(vp, POLLOUT);
    EXPECT_EQ(vn_pollrecord(vp, &p, POLLOUT | POLLIN), POLLOUT);
    EXPECT_EQ(vn_pollrecord(vp, &p, POLLOUT), 0) << "collected once";
    vrele(vp);
}

TEST(VnodeSysctl, SizeOfTheRecord) {
    register_sysctls();
    for (const char* name : {"debug.vnsize", "debug.sizeof.vnode"}) {
        int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
        size_t len = sizeof oid;
        ASSERT_EQ(kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len), 0) << name;
        int32_t value = 0;
        size_t vlen = sizeof value;
        ASSERT_EQ(kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), &value, &vlen, nullptr, 0, &vlen), 0);
        EXPECT_EQ(value, static_cast<int32_t>(sizeof(vnode))) << name;
    }
}

}  // namespace
}  // namespace rk::vfst
