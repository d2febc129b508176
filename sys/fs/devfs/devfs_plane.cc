// Planes of the device file system: propagation of a new name to the equivalent directory of
// every plane, copying the back plane for a mount and freeing a plane, the directory walk,
// and the auto-create handlers. Process context, never sleeping.
#include "fs/devfs/devfs.h"

#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

devfs_name* dev_root;
int devfs_up_and_going;

void devfs_propogate(devfs_name* parent, devfs_name* child) {
    devfs_node* dir = parent->dnp;
    for (devfs_node* other = dir->next_sibling; other != dir; other = other->next_sibling) {
        devfs_name* made;
        if (dev_add_entry(child->name, other, child->dnp->type, nullptr, child->dnp, other->dvm, &made) != 0)
            printf("duplicating %s failed\n", child->name);
    }
}

int dev_dup_plane(devfs_mntdata* dvm) {
    if (!devfs_up_and_going) {
        dvm->plane_root = dev_root;
        return 0;
    }
    devfs_name* root = nullptr;
    int error = dev_dup_entry(nullptr, dev_root, &root, dvm);
    dvm->plane_root = root;
    if (error != 0) devfs_free_plane(dvm);  // a partial copy goes again
    return error;
}

int dev_dup_entry(devfs_node* parent, devfs_name* back, devfs_name** dnm_pp, devfs_mntdata* dvm) {
    devfs_node* bdnp = back->dnp;
    devfs_name* nm;
    int error = dev_add_entry(back->name, parent, bdnp->type, nullptr, bdnp, parent != nullptr ? parent->dvm : dvm, &nm);
    if (error != 0) {
        printf("duplicating %s failed\n", back->name);
        return error;
    }
    if (dvm != nullptr) nm->dnp->dvm = dvm;
    *dnm_pp = nm;
    if (bdnp->type == DEV_DIR) {
        for (devfs_name* e = bdnp->by.Dir.dirlist; e != nullptr && error == 0; e = e->next) {
            devfs_name* junk;
            error = dev_dup_entry(nm->dnp, e, &junk, nullptr);
        }
    }
    return error;
}

void devfs_free_plane(devfs_mntdata* dvm) {
    devfs_name* root = dvm->plane_root;
    if (root == nullptr) return;
    dev_free_hier(root);
    if (dev_free_name(root) != 0) panic("devfs_free_plane: root stayed full");
    dvm->plane_root = nullptr;
}

int dev_finddir(const char* path, devfs_node* dir, bool create, devfs_node** dn_pp) {
    if (dir == nullptr) {
        if (dev_root == nullptr) return ENOENT;
        dir = dev_root->dnp;
    }
    if (dir->type != DEV_DIR) return ENOTDIR;
    if (strlen(path) > DEVMAXPATHSIZE - 1) return ENAMETOOLONG;
    for (;;) {
        while (*path == '/') path++;
        if (*path == '\0') {
            *dn_pp = dir;
            return 0;
        }
        // The component is cut at the next '/'; a name too long for a record cannot exist.
        size_t n = 0;
        while (path[n] != '\0' && path[n] != '/') n++;
        if (n >= DEVMAXNAMESIZE) return ENAMETOOLONG;
        char comp[DEVMAXNAMESIZE];
        memcpy(comp, path, n);
        comp[n] = '\0';
        path += n;
        devfs_name* nm = dev_findname(dir, comp);
        if (nm == nullptr) {
            if (!create) return ENOENT;
            if (int error = dev_add_entry(comp, dir, DEV_DIR, nullptr, nullptr, nullptr, &nm); error != 0)
                return error;
            devfs_propogate(dir->by.Dir.myname, nm);
        } else if (nm->dnp->type != DEV_DIR) {
            return ENOTDIR;
        }
        dir = nm->dnp;
    }
}

void devfs_add_auto_handler(const char* path, const char* prefix, devfs_auto_cb callback) {
    devfs_node* dir;
    if (dev_finddir(path, nullptr, true, &dir) != 0) return;
    auto* h = static_cast<devfs_auto_handler*>(malloc(sizeof(devfs_auto_handler), M_DEVFSNODE, M_NOWAIT));
    if (h == nullptr) return;
    h->prefix = prefix;
    h->prefix_len = prefix != nullptr ? static_cast<int32_t>(strlen(prefix)) : 0;
    h->callback = callback;
    h->next = dir->auto_handlers;
    dir->auto_handlers = h;
}

devfs_name* devfs_autocreate(devfs_node* dir, const char* name) {
    // The handlers may sit on the same directory of another plane (the back plane's).
    devfs_node* owner = dir;
    while (owner->auto_handlers == nullptr) {
        owner = owner->next_sibling;
        if (owner == dir) break;
    }
    for (devfs_auto_handler* h = owner->auto_handlers; h != nullptr; h = h->next) {
        if (h->prefix_len != 0 && strncmp(h->prefix, name, static_cast<size_t>(h->prefix_len)) != 0) continue;
        if (devfs_name* nm = h->callback(owner, name); nm != nullptr) return nm;
    }
    // In a plane's root a driver may make the device now; make_dev names it in every plane.
    if (dir->by.Dir.parent == dir && dev_make_on_demand(name) != nullptr) return dev_findname(dir, name);
    return nullptr;
}

}  // namespace rk
