// Operation vectors: slots handed out at run time and never moved or reused, vectors rebuilt
// under live vnodes, a table removed while its vnodes live, and the default operations.
#include "kern/event/select.h"
#include "vfs_fixture.h"

namespace rk::vfst {
namespace {

const int no_vnodes[] = {-1};
vop_desc extra_desc = {0, "vop_fixture_extra", 0, no_vnodes, -1, -1, -1, -1, nullptr};
vop_desc extra2_desc = {0, "vop_fixture_extra2", 0, no_vnodes, -1, -1, -1, -1, nullptr};

int extra_impl(void*) { return 4242; }

vop_t** extra_p;
const vnodeopv_entry_desc extra_entries[] = {
    {&vop_default_desc, vop_defaultop}, {&extra_desc, extra_impl}, {nullptr, nullptr}};
vnodeopv_desc extra_opv = {&extra_p, extra_entries};

vop_t** extra2_p;
const vnodeopv_entry_desc extra2_entries[] = {
    {&vop_default_desc, vop_defaultop}, {&extra2_desc, extra_impl}, {nullptr, nullptr}};
vnodeopv_desc extra2_opv = {&extra2_p, extra2_entries};

// Calls a descriptor through a vector as the VOP_ calls do.
int call(vop_t** vec, vop_desc* desc) {
    struct {
        vop_desc* a_desc;
    } a = {desc};
    return vop_call(vec, &a);
}

using OpVectors = VfsTest;

TEST_F(OpVectors, NewDescriptorsTakeTheNextSlotAndOldSlotsStay) {
    vnode* vp = get(root_.add("f", VREG));
    vop_t** before = vp->v_op;
    int getattr_slot = vop_getattr_desc.vdesc_offset;
    int n = vfs_opv_numops;
    vfs_add_vnodeops(&extra_opv);
    int slot = extra_desc.vdesc_offset;
    EXPECT_EQ(slot, n) << "the next free slot";
    EXPECT_EQ(vfs_opv_numops, n + 1) << "every vector one longer";
    EXPECT_EQ(vop_getattr_desc.vdesc_offset, getattr_slot);
    EXPECT_EQ(vp->v_op, fixfs_vnodeop_p) << "the live vnode moved to its rebuilt vector";
    EXPECT_NE(vp->v_op, before) << "the old one was freed";
    vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, nullptr), 0) << "and works through it";
    EXPECT_EQ(call(extra_p, &extra_desc), 4242);
    EXPECT_EQ(call(fixfs_vnodeop_p, &extra_desc), EOPNOTSUPP) << "a table that does not name it: the default";

    vfs_rm_vnodeops(&extra_opv);
    EXPECT_EQ(extra_desc.vdesc_offset, slot) << "a removed descriptor keeps its slot";
    EXPECT_EQ(extra_p, nullptr);
    vfs_add_vnodeops(&extra2_opv);
    EXPECT_NE(extra2_desc.vdesc_offset, slot) << "and its slot is never handed to another";
    EXPECT_GT(extra2_desc.vdesc_offset, slot);
    vfs_add_vnodeops(&extra_opv);
    EXPECT_EQ(extra_desc.vdesc_offset, slot) << "naming it again reuses its slot";
    EXPECT_EQ(call(extra_p, &extra_desc), 4242);
    EXPECT_EQ(call(extra2_p, &extra2_desc), 4242);
    EXPECT_EQ(call(extra_p, &extra2_desc), EOPNOTSUPP);
    vfs_rm_vnodeops(&extra_opv);
    vfs_rm_vnodeops(&extra2_opv);
    EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, nullptr), 0);
    vrele(vp);
}

int doomed_reclaims;
int doomed_reclaim(void* v) {
    doomed_reclaims++;
    static_cast<vop_reclaim_args*>(v)->a_vp->v_data = nullptr;
    return 0;
}
vop_t** doomed_p;
const vnodeopv_entry_desc doomed_entries[] = {
    {&vop_default_desc, vop_defaultop}, {&vop_reclaim_desc, doomed_reclaim}, {&vop_getattr_desc, vop_null},
    {nullptr, nullptr}};
vnodeopv_desc doomed_opv = {&doomed_p, doomed_entries};

TEST_F(OpVectors, RemovingATableKillsItsLiveVnodesFirst) {
    vfs_add_vnodeops(&doomed_opv);
    vnode* used;
    vnode* unused;
    ASSERT_EQ(getnewvnode(VT_NON, nullptr, doomed_p, &used), 0);
    ASSERT_EQ(getnewvnode(VT_NON, nullptr, doomed_p, &unused), 0);
    vrele(unused);
    vattr va;
    EXPECT_EQ(VOP_GETATTR(used, &va, nullptr, nullptr), 0);
    doomed_reclaims = 0;
    vfs_rm_vnodeops(&doomed_opv);
    EXPECT_EQ(doomed_reclaims, 2) << "both left through their own reclaim";
    EXPECT_EQ(doomed_p, nullptr);
    EXPECT_EQ(used->v_op, dead_vnodeop_p) << "no vnode keeps the freed vector";
    EXPECT_EQ(unused->v_op, dead_vnodeop_p);
    EXPECT_EQ(VOP_GETATTR(used, &va, nullptr, nullptr), EBADF);
    vrele(used);
}

TEST_F(OpVectors, ATableWithoutADefaultIsRefusedAndChangesNothing) {
    vop_t** none = nullptr;
    const vnodeopv_entry_desc entries[] = {{&extra_desc, extra_impl}, {nullptr, nullptr}};
    vnodeopv_desc opv = {&none, entries};
    int n = vfs_opv_numops;
    int slot = extra_desc.vdesc_offset;
    EXPECT_PANIC(vfs_add_vnodeops(&opv), "vfs_opv_recalc: vector without a default.");
    EXPECT_EQ(vfs_opv_numops, n);
    EXPECT_EQ(extra_desc.vdesc_offset, slot);
    EXPECT_EQ(none, nullptr);
    vnode* vp = get(root_.add("f", VREG));
    vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, nullptr), 0) << "registration still works";
    vrele(vp);
}

TEST(DefaultOps, PathconfTable) {
    const struct {
        int name;
        int error;
        int32_t value;
    } cases[] = {{1, 0, 32767}, {2, 0, 255}, {3, 0, 255}, {4, EINVAL, 0}, {6, 0, 512}, {7, 0, 1},
                 {9, 0, 255}, {0, EINVAL, 0}, {-1, EINVAL, 0}, {100, EINVAL, 0}};
    for (const auto& c : cases) {
        int32_t value = 0;
        vop_pathconf_args a = {&vop_pathconf_desc, nullptr, c.name, &value};
        EXPECT_EQ(vop_stdpathconf(&a), c.error) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST(DefaultOps, Poll) {
    const struct {
        int events, nopoll, stdpoll;
    } cases[] = {
        {POLLIN, POLLIN, 0},  // plain readable: only the no-poll default says ready
        {POLLOUT | POLLRDNORM, POLLOUT | POLLRDNORM, POLLOUT | POLLRDNORM},
        {POLLPRI, 0, 0},
    };
    for (const auto& c : cases) {
        vop_poll_args a = {&vop_poll_desc, nullptr, c.events, nullptr, nullptr};
        EXPECT_EQ(vop_nopoll(&a), c.nopoll) << c.events;
        EXPECT_EQ(vop_stdpoll(&a), c.stdpoll) << c.events;
    }
    vop_poll_args odd = {&vop_poll_desc, nullptr, 0x200, nullptr, nullptr};
    EXPECT_EQ(vop_nopoll(&odd), POLLNVAL) << "outside the standard set";
}

TEST(DefaultOps, DescriptorOffsetsMatchTheirRecords) {
    EXPECT_EQ(vop_default_desc.vdesc_offset, 1) << "default is slot 1";
    EXPECT_EQ(vop_fsync_desc.vdesc_cred_offset, 8);
    EXPECT_EQ(vop_fsync_desc.vdesc_proc_offset, 16);
    EXPECT_EQ(vop_lease_desc.vdesc_proc_offset, 8);
    EXPECT_EQ(vop_ioctl_desc.vdesc_cred_offset, 20);
    EXPECT_EQ(vop_balloc_desc.vdesc_cred_offset, 20);
    EXPECT_EQ(vop_bmap_desc.vdesc_vpp_offset, 12);
    EXPECT_EQ(vop_rename_desc.vdesc_flags, 0xf);
    const int rename_vps[] = {4, 8, 16, 20, -1};
    for (int i = 0; i < 5; i++) EXPECT_EQ(vop_rename_desc.vdesc_vp_offsets[i], rename_vps[i]);
    EXPECT_EQ(vop_lookup_desc.vdesc_componentname_offset, 12);
    int n = 0;
    for (vop_desc* const* d = vfs_op_descs_all; *d != nullptr; d++) n++;
    EXPECT_EQ(n, 48) << "every operation has its descriptor";
}

}  // namespace
}  // namespace rk::vfst
