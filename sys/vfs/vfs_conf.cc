// File-system types: registration, the vfs.generic type-table sysctl, and the start-up of the
// whole layer (vfsinit, then the operation tables). Process context only.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

vfsconf* vfsconf_list;
int32_t maxvfsconf;

namespace {

// Re-registers the vfs node named like the type under the type's number, so that the
// sysctl numbers of a file system's node are its type number.
void renumber_sysctl(const vfsconf* vfc) {
    for (bool again = true; again;) {
        again = false;
        for (sysctl_oid* oid = sysctl__vfs_children.first; oid != nullptr; oid = oid->oid_next) {
            if (strcmp(oid->oid_name, vfc->vfc_name) != 0 || oid->oid_number == vfc->vfc_typenum) continue;
            sysctl_unregister_oid(oid);
            oid->oid_number = vfc->vfc_typenum;
            sysctl_register_oid(oid);
            again = true;
            break;
        }
    }
}

}  // namespace

vfsconf* vfs_byname(const char* name) {
    if (name == nullptr) return nullptr;
    for (vfsconf* vfc = vfsconf_list; vfc != nullptr; vfc = vfc->vfc_next)
        if (strcmp(name, vfc->vfc_name) == 0) return vfc;
    return nullptr;
}

int vfs_register(vfsconf* vfc) {
    if (vfs_byname(vfc->vfc_name) != nullptr) return EEXIST;
    if (maxvfsconf < 1) maxvfsconf = 1;
    vfc->vfc_typenum = maxvfsconf++;
    vfc->vfc_next = nullptr;
    vfsconf** tail = &vfsconf_list;
    while (*tail != nullptr) tail = &(*tail)->vfc_next;
    *tail = vfc;
    renumber_sysctl(vfc);
    if (vfc->vfc_vfsops->vfs_init != nullptr) (void)vfc->vfc_vfsops->vfs_init(vfc);
    return 0;
}

int vfs_unregister(vfsconf* vfc) {
    vfsconf** pp = &vfsconf_list;
    while (*pp != nullptr && strcmp((*pp)->vfc_name, vfc->vfc_name) != 0) pp = &(*pp)->vfc_next;
    vfsconf* found = *pp;
    if (found == nullptr) return EINVAL;
    if (found->vfc_refcount != 0) return EBUSY;
    if (found->vfc_vfsops->vfs_uninit != nullptr) {
        if (int error = found->vfc_vfsops->vfs_uninit(found); error != 0) return error;
    }
    *pp = found->vfc_next;
    maxvfsconf = 1;
    for (vfsconf* v = vfsconf_list; v != nullptr; v = v->vfc_next) maxvfsconf = max(maxvfsconf, v->vfc_typenum + 1);
    return 0;
}

namespace {

// The old-style record of one type in the type list.
struct ovfsconf {
    vfsops* vfc_vfsops;
    char vfc_name[32];
    int32_t vfc_index;
    int32_t vfc_refcount;
    int32_t vfc_flags;
};
static_assert(sizeof(ovfsconf) == 48, "user space reads the old type list");

constexpr int VFS_MAXTYPENUM = 1, VFS_CONF = 2;

int vfs_sysctl(SYSCTL_HANDLER_ARGS) {
    const auto* name = static_cast<const int*>(arg1);
    auto namelen = static_cast<u_int>(arg2);
    if (namelen == 0) {
        for (vfsconf* vfc = vfsconf_list; vfc != nullptr; vfc = vfc->vfc_next) {
            ovfsconf o = {vfc->vfc_vfsops, {}, vfc->vfc_typenum, vfc->vfc_refcount, vfc->vfc_flags};
            strlcpy(o.vfc_name, vfc->vfc_name, sizeof o.vfc_name);
            if (int error = SYSCTL_OUT(req, &o, sizeof o); error != 0) return error;
        }
        return 0;
    }
    switch (name[0]) {
    case VFS_MAXTYPENUM:
        if (namelen != 1) return ENOTDIR;
        return SYSCTL_OUT(req, &maxvfsconf, sizeof maxvfsconf);
    case VFS_CONF:
        if (namelen != 2) return ENOTDIR;
        for (vfsconf* vfc = vfsconf_list; vfc != nullptr; vfc = vfc->vfc_next)
            if (vfc->vfc_typenum == name[1]) return SYSCTL_OUT(req, vfc, sizeof *vfc);
        return EOPNOTSUPP;
    default:
        return EOPNOTSUPP;
    }
}

constexpr int VFS_GENERIC = 0;
SYSCTL_NODE(_vfs, VFS_GENERIC, generic, CTLFLAG_RD, vfs_sysctl);

}  // namespace

void vfsinit() {
    if (maxvfsconf != 0) return;
    vntblinit();
    nchinit();
    maxvfsconf = 1;
    vfs_add_vnodeops(&default_vnodeop_opv_desc);
    vfs_add_vnodeops(&dead_vnodeop_opv_desc);
    vfs_add_vnodeops(&fifo_vnodeop_opv_desc);
}

namespace {

void vfs_sinit(void*) { vfsinit(); }
// Before the file systems register their types and operation tables.
SYSINIT(vfs, STARTUP_VFS, STARTUP_ORDER_FIRST, vfs_sinit, nullptr);

}  // namespace

}  // namespace rk
