// Host fixture for the vnode layer: a small in-memory file system ("fixfs": directories, files,
// symbolic links and mount points, lookup by the locking protocol, counted locks) registered through the operation-table and type registration calls, with
// per-node counts of the inactive and reclaim calls, and leak checks of the free list.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "memtree_fixture.h"
#include "vfs/vnode/vnode.h"

SET_DECLARE(sysctl_set);

namespace rk::vfst {

struct FixNode {
    std::string name;
    vtype type = VREG;
    FixNode* parent = nullptr;
    std::vector<std::unique_ptr<FixNode>> kids;
    vnode* vp = nullptr;
    int inactives = 0, reclaims = 0;
    int32_t fileid = 0;
    bool unreadable = false;  // the root operation fails on it
    std::string target;       // a link's text
    int locks = 0;            // held locks, counted

    FixNode* add(const std::string& n, vtype t) {
        kids.push_back(std::make_unique<FixNode>());
        FixNode* k = kids.back().get();
        k->name = n;
        k->type = t;
        k->parent = this;
        static int32_t ids = 100;
        k->fileid = ids++;
        return k;
    }
};

// The static sysctl leaves, as start-up registers them.
inline void register_sysctls() {
    static std::once_flag once;
    std::call_once(once, [] { sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set)); });
}

inline vop_t** fixfs_vnodeop_p;
inline mount* fix_mount_of_root = nullptr;
// A second exclusive lock, or an unlock of an unlocked vnode, fails the test while set.
inline bool fix_lock_checks = false;

inline FixNode* VTOFN(vnode* vp) { return static_cast<FixNode*>(vp->v_data); }

// The node's vnode with a use reference: the live one or a new one.
inline int fix_vnode(mount* mp, FixNode* n, vnode** vpp) {
    if (n->vp != nullptr && vget(n->vp, 0, nullptr) == 0) {
        *vpp = n->vp;
        return 0;
    }
    vnode* vp;
    if (int error = getnewvnode(VT_UFS, mp, fixfs_vnodeop_p, &vp); error != 0) return error;
    vp->v_data = n;
    vp->v_type = n->type;
    if (n == mp->mnt_data) vp->v_flag |= VROOT;
    n->vp = vp;
    *vpp = vp;
    return 0;
}

// The lookup protocol: the result locked, the directory unlocked unless the last component
// of a lookup that keeps the parent locked; a free last name for a create or rename.
inline int fix_lookup(void* v) {
    auto* ap = static_cast<vop_lookup_args*>(v);
    componentname* cnp = ap->a_cnp;
    vnode* dvp = ap->a_dvp;
    FixNode* dir = VTOFN(dvp);
    *ap->a_vpp = nullptr;
    if (dir->type != VDIR) return ENOTDIR;
    std::string name(cnp->cn_nameptr, static_cast<size_t>(cnp->cn_namelen));
    bool last = (cnp->cn_flags & ISLASTCN) != 0;
    bool keep_parent = last && (cnp->cn_flags & LOCKPARENT);
    if (name == ".") {
        vref(dvp);
        *ap->a_vpp = dvp;
        return 0;
    }
    FixNode* found = nullptr;
    if (name == "..")
        found = dir->parent != nullptr ? dir->parent : dir;
    for (auto& k : dir->kids)
        if (k->name == name) found = k.get();
    if (found == nullptr) {
        if (last && (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME)) {
            if (!keep_parent) {
                VOP_UNLOCK(dvp, 0, nullptr);
                cnp->cn_flags |= PDIRUNLOCK;
            }
            return EJUSTRETURN;
        }
        return ENOENT;
    }
    if (name == "..") VOP_UNLOCK(dvp, 0, nullptr);
    vnode* vp;
    if (int error = fix_vnode(dvp->v_mount, found, &vp); error != 0) {
        if (name == "..") (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, nullptr);
        return error;
    }
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, nullptr);
    if (name == "..") {
        if (keep_parent)
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, nullptr);
        else
            cnp->cn_flags |= PDIRUNLOCK;
    } else if (!keep_parent) {
        VOP_UNLOCK(dvp, 0, nullptr);
        cnp->cn_flags |= PDIRUNLOCK;
    }
    *ap->a_vpp = vp;
    return 0;
}

inline int fix_readlink(void* v) {
    auto* ap = static_cast<vop_readlink_args*>(v);
    FixNode* n = VTOFN(ap->a_vp);
    if (n->type != VLNK) return EINVAL;
    return uiomove(n->target.data(), static_cast<int>(n->target.size()), ap->a_uio);
}

inline int fix_lock(void* v) {
    auto* ap = static_cast<vop_lock_args*>(v);
    FixNode* n = VTOFN(ap->a_vp);
    if (n == nullptr) return 0;
    uint32_t op = ap->a_flags & LK_TYPE_MASK;
    if (op == LK_EXCLUSIVE || op == LK_SHARED) {
        if (fix_lock_checks && n->locks > 0) ADD_FAILURE() << n->name << " locked twice";
        n->locks++;
    } else if (op == LK_DRAIN) {
        n->locks++;
    }
    return 0;
}

inline int fix_unlock(void* v) {
    FixNode* n = VTOFN(static_cast<vop_unlock_args*>(v)->a_vp);
    if (n == nullptr) return 0;
    if (n->locks == 0) {
        if (fix_lock_checks) ADD_FAILURE() << n->name << " unlocked while not locked";
        return 0;
    }
    n->locks--;
    return 0;
}

inline int fix_islocked(void* v) {
    FixNode* n = VTOFN(static_cast<vop_islocked_args*>(v)->a_vp);
    return n != nullptr && n->locks > 0 ? LK_EXCLUSIVE : 0;
}

inline int fix_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    vattr_null(ap->a_vap);
    ap->a_vap->va_type = VTOFN(ap->a_vp)->type;
    ap->a_vap->va_fileid = VTOFN(ap->a_vp)->fileid;
    ap->a_vap->va_size = 0;
    return 0;
}

// Called locked; unlocks.
inline int fix_inactive(void* v) {
    vnode* vp = static_cast<vop_inactive_args*>(v)->a_vp;
    VTOFN(vp)->inactives++;
    (void)VOP_UNLOCK(vp, 0, nullptr);
    return 0;
}

inline int fix_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    FixNode* n = VTOFN(vp);
    n->reclaims++;
    n->locks = 0;
    if (n->vp == vp) n->vp = nullptr;
    vp->v_data = nullptr;
    return 0;
}

inline int fix_print(void*) { return 0; }

inline const vnodeopv_entry_desc fixfs_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_lookup_desc, fix_lookup},
    {&vop_readlink_desc, fix_readlink},
    {&vop_lock_desc, fix_lock},
    {&vop_unlock_desc, fix_unlock},
    {&vop_islocked_desc, fix_islocked},
    {&vop_getattr_desc, fix_getattr},
    {&vop_inactive_desc, fix_inactive},
    {&vop_reclaim_desc, fix_reclaim},
    {&vop_print_desc, fix_print},
    {nullptr, nullptr},
};
inline vnodeopv_desc fixfs_opv = {&fixfs_vnodeop_p, fixfs_entries};

inline int fix_root(mount* mp, vnode** vpp) {
    auto* root = static_cast<FixNode*>(mp->mnt_data);
    if (root->unreadable) return EIO;
    return fix_vnode(mp, root, vpp);
}

inline int fix_vptofh(vnode* vp, fid* fhp) {
    fhp->fid_len = sizeof(int32_t);
    memcpy(fhp->fid_data, &VTOFN(vp)->fileid, sizeof(int32_t));
    return 0;
}

inline vfsops fixfs_vfsops = {
    vfs_stdmount, vfs_stdstart, vfs_stdunmount, fix_root, vfs_stdquotactl, vfs_stdstatfs, vfs_stdsync,
    vfs_stdvget, vfs_stdfhtovp, vfs_stdcheckexp, fix_vptofh, vfs_stdinit, vfs_stduninit, vfs_stdextattrctl,
};
inline vfsconf fixfs_conf = {&fixfs_vfsops, "fixfs", 0, 0, 0, nullptr};

// Walks the free list: its length must be freevnodes, and every vnode on it marked VFREE.
inline int free_list_length() {
    int n = 0;
    for (vnode* vp : vnode_free_list) {
        EXPECT_TRUE(vp->v_flag & VFREE);
        n++;
    }
    return n;
}

// Each test gets its own mount of a fresh tree, flushed and freed at the end; the free list
// must stay consistent and every vnode the tree got must have been reclaimed.
class VfsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_sysctls();
        memtree_start();
        if (fixfs_vnodeop_p == nullptr) {
            vfs_add_vnodeops(&fixfs_opv);
            ASSERT_EQ(vfs_register(&fixfs_conf), 0);
        }
    }

    void SetUp() override {
        saved_want_ = wantfreevnodes;
        saved_desired_ = desiredvnodes;
        root_.name = "/";
        root_.type = VDIR;
        root_.fileid = 2;
        mp_ = mount_on(&root_, nullptr);
    }

    void TearDown() override {
        wantfreevnodes = saved_want_;
        desiredvnodes = saved_desired_;
        for (mount* mp : extra_) unmount(mp);
        unmount(mp_);
        EXPECT_EQ(free_list_length(), freevnodes) << "freevnodes counts the free list";
        expect_reclaimed(&root_);
    }

    // Every node that had a vnode lost it through one reclaim, and no vnode is left on it.
    static void expect_reclaimed(FixNode* n) {
        EXPECT_EQ(n->vp, nullptr) << n->name;
        for (auto& k : n->kids) expect_reclaimed(k.get());
    }

    mount* mount_on(FixNode* root, vnode* covered) {
        mount* mp;
        EXPECT_EQ(vfs_rootmountalloc("fixfs", "fixture", &mp), 0);
        mp->mnt_data = root;
        vfs_getnewfsid(mp);
        mountlist.insert_tail(mp);
        vfs_unbusy(mp, nullptr);
        if (covered != nullptr) {
            mp->mnt_vnodecovered = covered;
            covered->v_mountedhere = mp;
        }
        if (mp_ != nullptr) extra_.push_back(mp);
        return mp;
    }

    static void unmount(mount* mp) {
        EXPECT_EQ(vflush(mp, nullptr, FORCECLOSE), 0);
        EXPECT_TRUE(mp->mnt_vnodelist.empty());
        if (vnode* covered = mp->mnt_vnodecovered) covered->v_mountedhere = nullptr;
        mountlist.remove(mp);
        mp->mnt_vfc->vfc_refcount--;
        free(mp, M_MOUNT);
    }

    vnode* get(FixNode* n) {
        vnode* vp = nullptr;
        EXPECT_EQ(fix_vnode(mp_, n, &vp), 0);
        return vp;
    }

    FixNode root_;
    mount* mp_ = nullptr;
    std::vector<mount*> extra_;
    int32_t saved_want_ = 0, saved_desired_ = 0;
};

}  // namespace rk::vfst
