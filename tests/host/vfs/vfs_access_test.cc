// Access to the file stand-in's nodes by who asks: owner, group and other bits, the
// superuser's bypass (execution still needs an execute bit), read-only files.
#include <gtest/gtest.h>

#include "kern/errno.h"
#include "kern/proc/ucred.h"
#include "vfs/vnode.h"

namespace rk {
namespace {

struct Case {
    uint32_t mode;
    vtype type;
    int32_t uid, group, other_group;  // the asker: uid, its effective group, a second group
    int want;  // VREAD | VWRITE | VEXEC
    int error;
    const char* what;
};

constexpr int32_t OWNER = 0, NODE_GID = 0, USER = 1000, STAFF = 20;

const Case cases[] = {
    {0600, VCHR, USER, USER, USER, VREAD, EACCES, "0600 root device, read by another user"},
    {0600, VCHR, USER, USER, USER, VWRITE, EACCES, "0600 root device, written by another user"},
    {0700, VCHR, USER, USER, NODE_GID, VREAD | VWRITE, EACCES, "0700: a member of the group has no bits"},
    {0060, VCHR, USER, USER, NODE_GID, VREAD | VWRITE, 0, "0060: a second group that matches grants"},
    {0060, VCHR, USER, NODE_GID, USER, VREAD, 0, "0060: the effective group grants"},
    {0604, VCHR, USER, STAFF, STAFF, VREAD, 0, "0604: others may read"},
    {0604, VCHR, USER, STAFF, STAFF, VWRITE, EACCES, "0604: others may not write"},
    {0066, VCHR, OWNER, USER, USER, VREAD, 0, "the superuser needs no bit to read"},
    {0000, VCHR, OWNER, USER, USER, VWRITE, 0, "nor to write"},
    {0600, VREG, OWNER, USER, USER, VEXEC, EACCES, "but executes only what some execute bit allows"},
    {0001, VREG, OWNER, USER, USER, VEXEC, 0, "any execute bit will do for it"},
    {0550, VREG, USER, STAFF, STAFF, VEXEC, EACCES, "0550 program: no bit for others"},
    {0555, VREG, USER, STAFF, STAFF, VREAD | VEXEC, 0, "0555 program: others read and execute"},
    {0777, VREG, OWNER, USER, USER, VWRITE, EROFS, "a read-only file refuses writing even to the superuser"},
};

TEST(VfsAccess, ByOwnerGroupOtherAndSuperuser) {
    for (const Case& c : cases) {
        vnode vp{};
        vp.v_type = c.type;
        vp.v_mode = c.mode;
        vp.v_uid = static_cast<uid_t>(OWNER);
        vp.v_gid = static_cast<gid_t>(NODE_GID);
        cred cr{};
        cr.cr_uid = c.uid;
        cr.cr_ngroups = 2;
        cr.cr_groups[0] = c.group;
        cr.cr_groups[1] = c.other_group;
        EXPECT_EQ(VOP_ACCESS(&vp, c.want, &cr, nullptr), c.error) << c.what;
    }
}

TEST(VfsAccess, OwnerBitsOnlyForTheOwner) {
    vnode vp{};
    vp.v_type = VCHR;
    vp.v_mode = 0406;  // the owner may only read; others may read and write
    vp.v_uid = USER;
    cred cr{};
    cr.cr_uid = USER;
    cr.cr_ngroups = 1;
    cr.cr_groups[0] = STAFF;
    EXPECT_EQ(VOP_ACCESS(&vp, VWRITE, &cr, nullptr), EACCES) << "the owner's bits decide for the owner";
    cr.cr_uid = USER + 1;
    EXPECT_EQ(VOP_ACCESS(&vp, VWRITE, &cr, nullptr), 0) << "another user has the others' bits";
}

}  // namespace
}  // namespace rk
