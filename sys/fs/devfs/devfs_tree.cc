// The device file system's nodes and names: making and finding them, the link counts, the
// sibling and link rings and the directory lists. Process context, never sleeping.
#include "fs/devfs/devfs.h"

#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

vop_t** devfs_vnodeop_p;
vop_t** devfs_spec_vnodeop_p;

namespace {

uint32_t next_fileid = 2;  // 2: the traditional number of a root

void sibling_ring_self(devfs_node* dnp) {
    dnp->next_sibling = dnp;
    dnp->prev_siblingp = &dnp->next_sibling;
}

void sibling_insert_before(devfs_node* dnp, devfs_node* at) {
    dnp->next_sibling = at;
    dnp->prev_siblingp = at->prev_siblingp;
    *at->prev_siblingp = dnp;
    at->prev_siblingp = &dnp->next_sibling;
}

void sibling_remove(devfs_node* dnp) {
    *dnp->prev_siblingp = dnp->next_sibling;
    dnp->next_sibling->prev_siblingp = dnp->prev_siblingp;
    sibling_ring_self(dnp);
}

// A new name goes in just before the ring's head and becomes the head.
void link_insert(devfs_node* dnp, devfs_name* nm) {
    devfs_name* head = dnp->linklist;
    if (head == nullptr) {
        nm->nextlink = nm;
        nm->prevlinkp = &nm->nextlink;
    } else {
        nm->nextlink = head;
        nm->prevlinkp = head->prevlinkp;
        *head->prevlinkp = nm;
        head->prevlinkp = &nm->nextlink;
    }
    dnp->linklist = nm;
}

void link_remove(devfs_node* dnp, devfs_name* nm) {
    if (nm->nextlink == nm) {
        dnp->linklist = nullptr;
    } else {
        if (dnp->linklist == nm) dnp->linklist = nm->nextlink;
        *nm->prevlinkp = nm->nextlink;
        nm->nextlink->prevlinkp = nm->prevlinkp;
    }
    nm->nextlink = nm;
    nm->prevlinkp = &nm->nextlink;
}

void dir_append(devfs_node* dir, devfs_name* nm) {
    nm->next = nullptr;
    nm->prevp = dir->by.Dir.dirlast;
    *dir->by.Dir.dirlast = nm;
    dir->by.Dir.dirlast = &nm->next;
    dir->by.Dir.entrycount++;
    dir->len += static_cast<int32_t>(strlen(nm->name)) + DEVFS_DIRENT_OVERHEAD;
}

void dir_remove(devfs_node* dir, devfs_name* nm) {
    *nm->prevp = nm->next;
    if (nm->next != nullptr)
        nm->next->prevp = nm->prevp;
    else
        dir->by.Dir.dirlast = nm->prevp;
    dir->by.Dir.entrycount--;
    dir->len -= static_cast<int32_t>(strlen(nm->name)) + DEVFS_DIRENT_OVERHEAD;
}

// The fields a type gives a node; EINVAL or ENOMEM leave the node to the caller to free.
int node_type_init(devfs_node* dnp, const devfs_typeinfo* by) {
    switch (dnp->type) {
    case DEV_DIR:
        dnp->by.Dir.dirlist = nullptr;
        dnp->by.Dir.dirlast = &dnp->by.Dir.dirlist;
        dnp->by.Dir.entrycount = 0;
        dnp->by.Dir.parent = nullptr;
        dnp->by.Dir.myname = nullptr;
        dnp->links++;  // "."
        dnp->ops = &devfs_vnodeop_p;
        dnp->mode |= 0555;
        return 0;
    case DEV_BDEV:
    case DEV_CDEV:
        dnp->by.Dev.dev = by != nullptr ? by->Dev.dev : nullptr;
        dnp->ops = &devfs_spec_vnodeop_p;
        return 0;
    case DEV_DDEV:
        if (by == nullptr) return EINVAL;
        dnp->by.Ddev = by->Ddev;
        dnp->ops = by->Ddev.ops;
        return 0;
    case DEV_SLNK: {
        if (by == nullptr || by->Slnk.name == nullptr) return EINVAL;
        int32_t len = by->Slnk.namelen;
        auto* target = static_cast<char*>(malloc(static_cast<size_t>(len) + 1, M_DEVFSNODE, M_NOWAIT));
        if (target == nullptr) return ENOMEM;
        memcpy(target, by->Slnk.name, static_cast<size_t>(len));
        target[len] = '\0';
        dnp->by.Slnk.name = target;
        dnp->by.Slnk.namelen = len;
        dnp->ops = &devfs_vnodeop_p;
        dnp->mode |= 0555;
        return 0;
    }
    default: return EINVAL;
    }
}

}  // namespace

int dev_add_node(int type, devfs_typeinfo* by, devfs_node* proto, devfs_node** dnpp, devfs_mntdata* dvm,
                 bool* made) {
    *made = false;
    if (proto != nullptr) {
        devfs_node* dnp = proto;
        do {
            if (dnp->dvm == dvm) {
                *dnpp = dnp;
                return 0;
            }
            dnp = dnp->next_sibling;
        } while (dnp != proto);
        if (by == nullptr) by = &proto->by;
    }
    auto* dnp = static_cast<devfs_node*>(malloc(sizeof(devfs_node), M_DEVFSNODE, M_NOWAIT));
    if (dnp == nullptr) return ENOMEM;
    if (proto != nullptr) {
        // A copied directory starts with the prototype's handler list as it is now.
        *dnp = *proto;
        dnp->links = 0;
        dnp->linklist = nullptr;
        dnp->last_lookup = nullptr;
        dnp->vn = nullptr;
        dnp->vn_id = 0;
        dnp->len = 0;
        sibling_insert_before(dnp, proto);
    } else {
        *dnp = devfs_node{};
        dnp->type = static_cast<uint16_t>(type);
        getnanotime(&dnp->ctime);
        dnp->mtime = dnp->atime = dnp->ctime;
        sibling_ring_self(dnp);
    }
    dnp->dvm = dvm;
    dnp->fileid = next_fileid++;
    // A prototype's type data may live in the prototype itself: copy before overwriting.
    devfs_typeinfo from{};
    if (by != nullptr) from = *by;
    if (int error = node_type_init(dnp, by != nullptr ? &from : nullptr); error != 0) {
        sibling_remove(dnp);
        free(dnp, M_DEVFSNODE);
        return error;
    }
    *made = true;
    *dnpp = dnp;
    return 0;
}

int dev_add_name(const char* name, devfs_node* parent, devfs_name*, devfs_node* dnp, devfs_name** namepp) {
    if (parent != nullptr && parent->type != DEV_DIR) return ENOTDIR;
    if (name == nullptr || name[0] == '\0' || strlen(name) >= DEVMAXNAMESIZE) return ENAMETOOLONG;
    if (parent != nullptr && dev_findname(parent, name) != nullptr) return EEXIST;
    auto* nm = static_cast<devfs_name*>(malloc(sizeof(devfs_name), M_DEVFSNAME, M_NOWAIT | M_ZERO));
    if (nm == nullptr) return ENOMEM;
    if (dnp->dvm == nullptr && parent != nullptr) {
        dnp->dvm = parent->dvm;
        if (dnp->dvm == nullptr) printf("parent had null dvm ");
    }
    dnp->links++;
    link_insert(dnp, nm);
    nm->dnp = dnp;
    nm->parent = parent;
    if (dnp->type == DEV_DIR) {
        dnp->by.Dir.myname = nm;
        if (dnp->by.Dir.parent != nullptr) dnp->by.Dir.parent->links--;
        dnp->by.Dir.parent = parent != nullptr ? parent : dnp;
        dnp->by.Dir.parent->links++;  // ".."
    }
    strlcpy(nm->name, name, sizeof nm->name);
    if (parent != nullptr) dir_append(parent, nm);
    *namepp = nm;
    return 0;
}

int dev_add_entry(const char* name, devfs_node* parent, int type, devfs_typeinfo* by, devfs_node* proto,
                  devfs_mntdata* dvm, devfs_name** nm_pp) {
    if (parent != nullptr) dvm = parent->dvm;
    devfs_node* dnp;
    bool made;
    if (int error = dev_add_node(type, by, proto, &dnp, dvm, &made); error != 0) return error;
    int error = dev_add_name(name, parent, nullptr, dnp, nm_pp);
    if (error != 0 && made) devfs_dn_free(dnp);  // a node found in the plane keeps its links
    return error;
}

devfs_name* dev_findname(devfs_node* dir, const char* name) {
    if (dir == nullptr) {
        if (dev_root == nullptr) return nullptr;
        dir = dev_root->dnp;
    }
    if (dir->type != DEV_DIR) return nullptr;
    if (strcmp(name, ".") == 0) return dir->by.Dir.myname;
    if (strcmp(name, "..") == 0) return dir->by.Dir.parent->by.Dir.myname;
    for (devfs_name* nm = dir->by.Dir.dirlist; nm != nullptr; nm = nm->next)
        if (strcmp(nm->name, name) == 0) return nm;
    return nullptr;
}

int dev_free_name(devfs_name* name) {
    devfs_node* dnp = name->dnp;
    if (dnp->type == DEV_DIR) {
        if (dnp->by.Dir.dirlist != nullptr) return ENOTEMPTY;
        dnp->links--;                   // "."
        dnp->by.Dir.parent->links--;    // its ".."
    }
    if (dnp->last_lookup == name) dnp->last_lookup = nullptr;
    if (name->parent != nullptr) dir_remove(name->parent, name);
    link_remove(dnp, name);
    devfs_dn_free(dnp);
    free(name, M_DEVFSNAME);
    return 0;
}

int dev_move_name(devfs_name* name, devfs_node* newparent, const char* newname, devfs_name** namepp) {
    devfs_node* dnp = name->dnp;
    // dev_add_name refuses before it changes anything.
    if (int error = dev_add_name(newname, newparent, nullptr, dnp, namepp); error != 0) return error;
    if (dnp->last_lookup == name) dnp->last_lookup = nullptr;
    if (name->parent != nullptr) dir_remove(name->parent, name);
    link_remove(dnp, name);
    dnp->links--;  // the old name's; the new one holds the node
    free(name, M_DEVFSNAME);
    return 0;
}

void dev_free_hier(devfs_name* dirname) {
    devfs_node* dnp = dirname->dnp;
    if (dnp->type != DEV_DIR) return;
    while (devfs_name* first = dnp->by.Dir.dirlist) {
        dev_free_hier(first);
        if (dev_free_name(first) != 0) panic("dev_free_hier: a directory stayed full");
    }
}

void devfs_dn_free(devfs_node* dnp) {
    if (--dnp->links > 0) return;
    sibling_remove(dnp);
    if (dnp->type == DEV_SLNK) free(dnp->by.Slnk.name, M_DEVFSNODE);
    devfs_dropvnode(dnp);
    free(dnp, M_DEVFSNODE);
}

void dev_touch(devfs_name* name) { getnanotime(&name->dnp->mtime); }

}  // namespace rk
