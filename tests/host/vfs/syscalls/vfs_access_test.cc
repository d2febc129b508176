// Access to the memory tree's files by who asks: owner, group and other bits, the
// superuser's bypass (execution still needs an execute bit), read-only files. A device node
// is checked like a writable file.
#include <gtest/gtest.h>

#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "memtree_fixture.h"
#include "vfs/vnode/vnode.h"

#include <string>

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

// A stand-in file of that mode owned by uid and NODE_GID: writable unless a regular file.
vnode* file_of(uint32_t mode, vtype type, uid_t uid) {
    static int files;
    static uint8_t room[16];
    std::string path = "/access/" + std::to_string(files++);
    vnode* vp = memtree_add(path.c_str(), room, 0, type == VREG ? 0 : sizeof room, mode);
    if (uid != static_cast<uid_t>(OWNER)) memtree_make_growing(vp, uid, static_cast<gid_t>(NODE_GID));
    return vp;
}

TEST(VfsAccess, ByOwnerGroupOtherAndSuperuser) {
    for (const Case& c : cases) {
        vnode* vp = file_of(c.mode, c.type, static_cast<uid_t>(OWNER));
        ASSERT_NE(vp, nullptr);
        cred cr{};
        cr.cr_uid = c.uid;
        cr.cr_ngroups = 2;
        cr.cr_groups[0] = c.group;
        cr.cr_groups[1] = c.other_group;
        EXPECT_EQ(VOP_ACCESS(vp, c.want, &cr, nullptr), c.error) << c.what;
        memtree_remove(vp);
    }
}

TEST(VfsAccess, OwnerBitsOnlyForTheOwner) {
    vnode* vp = file_of(0406, VCHR, USER);  // the owner may only read; others may read and write
    cred cr{};
    cr.cr_uid = USER;
    cr.cr_ngroups = 1;
    cr.cr_groups[0] = STAFF;
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, &cr, nullptr), EACCES) << "the owner's bits decide for the owner";
    cr.cr_uid = USER + 1;
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, &cr, nullptr), 0) << "another user has the others' bits";
    memtree_remove(vp);
}

}  // namespace
}  // namespace rk
