// The null layer over the host fixture's tree: one alias per lower vnode and layer, a lookup
// through the layer giving the alias of the lower result, operations passed to the lower
// vnode (attributes, the bypass trace), the read-only rules, and the aliases let go of their
// lower vnodes when the layer is flushed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vfs_fixture.h"

#include "fs/nullfs/null.h"

namespace rk {
extern vnodeopv_desc null_vnodeop_opv_desc;
}

namespace rk::vfst {
namespace {

class NullLayer : public VfsTest {
protected:
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        if (null_vnodeop_p == nullptr) {
            vfs_add_vnodeops(&null_vnodeop_opv_desc);
            ASSERT_EQ(nullfs_init(nullptr), 0);
        }
    }
    void SetUp() override {
        VfsTest::SetUp();
        dir_ = root_.add("dir", VDIR);
        file_ = dir_->add("file", VREG);
        fifo_ = dir_->add("fifo", VFIFO);
    }
    void TearDown() override {
        for (auto& l : layers_) {
            EXPECT_EQ(vflush(&l->mp, nullptr, FORCECLOSE), 0);
            EXPECT_TRUE(l->mp.mnt_vnodelist.empty());
        }
        layers_.clear();
        VfsTest::TearDown();
    }
    struct Layer {
        mount mp{};
        null_mount nm{};
    };
    mount* layer(uint32_t flags = 0) {
        layers_.emplace_back(std::make_unique<Layer>());
        Layer& l = *layers_.back();
        l.mp.mnt_vnodelist.init();
        l.mp.mnt_flag = flags;
        l.nm.nullm_vfs = mp_;
        l.mp.mnt_data = &l.nm;
        return &l.mp;
    }
    // The alias of n's vnode in mp, referenced.
    vnode* alias(mount* mp, FixNode* n) {
        vnode* lower = get(n);
        vnode* vp = nullptr;
        EXPECT_EQ(null_node_create(mp, lower, &vp), 0);
        return vp;
    }
    int lookup(vnode* dvp, const char* name, uint32_t op, vnode** vpp) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s", name);
        componentname cn{};
        cn.cn_nameiop = op;
        cn.cn_flags = ISLASTCN | LOCKPARENT;
        cn.cn_pnbuf = buf;
        cn.cn_nameptr = buf;
        cn.cn_namelen = static_cast<int32_t>(strlen(buf));
        return VOP_LOOKUP(dvp, vpp, &cn);
    }
    FixNode *dir_, *file_, *fifo_;
    std::vector<std::unique_ptr<Layer>> layers_;
};

TEST_F(NullLayer, OneAliasPerLowerVnodeAndLayer) {
    mount* a = layer();
    mount* b = layer();
    vnode* v1 = alias(a, file_);
    vnode* v2 = alias(a, file_);
    vnode* w = alias(b, file_);
    EXPECT_EQ(v1, v2) << "the same layer finds its alias again";
    EXPECT_NE(v1, w) << "another layer has its own";
    EXPECT_EQ(NULLVPTOLOWERVP(v1), file_->vp);
    EXPECT_EQ(v1->v_type, VREG);
    EXPECT_EQ(file_->vp->v_usecount, 2) << "each alias holds its lower vnode once";
    vrele(v1);
    vrele(v2);
    vrele(w);
}

TEST_F(NullLayer, LookupAndAttributesPassThrough) {
    mount* a = layer();
    vnode* d = alias(a, dir_);
    (void)vn_lock(d, LK_EXCLUSIVE | LK_RETRY, nullptr);
    vnode* vp = nullptr;
    ASSERT_EQ(lookup(d, "file", LOOKUP, &vp), 0);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_op, null_vnodeop_p) << "the result is wrapped";
    EXPECT_EQ(NULLVPTOLOWERVP(vp), file_->vp);
    vattr va;
    ASSERT_EQ(VOP_GETATTR(vp, &va, nullptr, nullptr), 0);
    EXPECT_EQ(va.va_fileid, file_->fileid);
    vnode* none = nullptr;
    EXPECT_EQ(lookup(d, "missing", LOOKUP, &none), ENOENT) << "a lower error comes back as it is";
    host::console_take();
    null_bug_bypass = 1;
    (void)VOP_GETATTR(d, &va, nullptr, nullptr);
    null_bug_bypass = 0;
    std::string out = host::console_take();
    EXPECT_NE(out.find("null_bypass: vop_getattr"), std::string::npos) << out;
    vput(vp);
    vput(d);
}

TEST_F(NullLayer, AReadOnlyLayerRefusesChangesButNotAFifoSize) {
    mount* ro = layer(MNT_RDONLY);
    vnode* d = alias(ro, dir_);
    (void)vn_lock(d, LK_EXCLUSIVE | LK_RETRY, nullptr);
    vnode* vp = nullptr;
    EXPECT_EQ(lookup(d, "new", CREATE, &vp), EROFS) << "a create";
    EXPECT_EQ(lookup(d, "file", DELETE, &vp), EROFS) << "a remove";
    vnode* f = alias(ro, file_);
    vattr va;
    vattr_null(&va);
    va.va_mode = 0600;
    EXPECT_EQ(VOP_SETATTR(f, &va, nullptr, nullptr), EROFS);
    EXPECT_EQ(VOP_ACCESS(f, VWRITE, nullptr, nullptr), EROFS);
    vnode* fifo = alias(ro, fifo_);
    vattr_null(&va);
    va.va_size = 0;
    EXPECT_EQ(VOP_SETATTR(fifo, &va, nullptr, nullptr), 0) << "a FIFO's size: no effect";
    vattr_null(&va);
    va.va_size = 0;
    EXPECT_EQ(VOP_SETATTR(d, &va, nullptr, nullptr), EISDIR);
    vrele(fifo);
    vrele(f);
    vput(d);
}

}  // namespace
}  // namespace rk::vfst
