// Devices in the device file system: the device layer's creation and removal hooks, device
// nodes and alias names made by formatted path in the back plane and propagated to every
// plane, and the back plane's start-up. Process context, never sleeping.
#include "fs/devfs/devfs.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

devfs_mntdata* back_plane;

// Splits a formatted path at its last '/' into its directory ("/" without one) and leaf.
void split_path(char* buf, const char** dir, const char** leaf) {
    char* slash = nullptr;
    for (char* c = buf; *c != '\0'; c++)
        if (*c == '/') slash = c;
    if (slash == nullptr) {
        *dir = "/";
        *leaf = buf;
        return;
    }
    *slash = '\0';
    *dir = buf;
    *leaf = slash + 1;
}

// Formats the path into buf and finds (making them) the directories above its leaf; false when
// the path does not fit the buffer or a directory cannot be had.
bool format_parent(char* buf, const char* fmt, va_list ap, devfs_node** dir, const char** leaf) {
    int n = vsnprintf(buf, DEVFS_FMT_BUF, fmt, ap);
    if (n < 0 || static_cast<size_t>(n) >= DEVFS_FMT_BUF) return false;
    const char* dirpath;
    split_path(buf, &dirpath, leaf);
    return dev_finddir(dirpath, nullptr, true, dir) == 0;
}

devfs_name* add_to_dir(devfs_node* dir, const char* leaf, cdevsw* devsw, int minor, int chrblk, uid_t uid,
                       gid_t gid, int perms) {
    if (devsw == nullptr) panic("devfs_add_to_dir: null devsw");
    devfs_typeinfo by{};
    int type;
    if (chrblk == DV_CHR) {
        if (devsw->d_maj == -1) return nullptr;
        by.Dev.dev = makedev(devsw->d_maj, minor);
        type = DEV_CDEV;
    } else if (chrblk == DV_BLK) {
        if (devsw->d_bmaj == -1) return nullptr;
        by.Dev.dev = makebdev(devsw->d_bmaj, minor);
        type = DEV_BDEV;
    } else {
        return nullptr;
    }
    devfs_name* nm;
    if (dev_add_entry(leaf, dir, type, &by, nullptr, nullptr, &nm) != 0) return nullptr;
    nm->dnp->uid = static_cast<uint16_t>(uid);
    nm->dnp->gid = static_cast<uint16_t>(gid);
    nm->dnp->mode = static_cast<uint16_t>(nm->dnp->mode | (perms & 07777));
    devfs_propogate(dir->by.Dir.myname, nm);
    return nm;
}

void remove_hook(specinfo* dev) {
    if (dev->si_devfs == nullptr) return;
    devfs_remove_dev(static_cast<devfs_name*>(dev->si_devfs));
    dev->si_devfs = nullptr;
}

// All names of a node; the last one frees it.
void free_names(devfs_node* dnp) {
    for (;;) {
        devfs_name* nm = dnp->linklist;
        bool last = nm->nextlink == nm;
        if (dev_free_name(nm) != 0) return;  // a directory with entries stays
        if (last) return;
    }
}

}  // namespace

devfs_name* devfs_add_devswf(cdevsw* devsw, int minor, int chrblk, uid_t uid, gid_t gid, int perms, const char* fmt,
                             ...) {
    // A 16-bit owner field would keep a wrapped id: another user's node.
    if (!devfs_id_fits(uid) || !devfs_id_fits(gid)) {
        printf("devfs: owner %u:%u does not fit a node\n", uid, gid);
        return nullptr;
    }
    char buf[DEVFS_FMT_BUF];
    devfs_node* dir;
    const char* leaf;
    va_list ap;
    va_start(ap, fmt);
    bool found = format_parent(buf, fmt, ap, &dir, &leaf);
    va_end(ap);
    if (!found) return nullptr;
    return add_to_dir(dir, leaf, devsw, minor, chrblk, uid, gid, perms);
}

void devfs_add_to_tree(specinfo* dev, uid_t uid, gid_t gid, int perms) {
    devfs_name* nm = devfs_add_devswf(devsw(dev), minor(dev), DV_CHR, uid, gid, perms, "%s", dev->si_name);
    if (nm != nullptr) dev->si_devfs = nm;  // a name made again keeps the first node
}

devfs_name* devfs_makelink(devfs_name* existing, const char* fmt, ...) {
    char buf[DEVFS_FMT_BUF];
    devfs_node* dir;
    const char* leaf;
    va_list ap;
    va_start(ap, fmt);
    bool found = format_parent(buf, fmt, ap, &dir, &leaf);
    va_end(ap);
    if (!found) return nullptr;
    devfs_name* nm;
    if (dev_add_name(leaf, dir, nullptr, existing->dnp, &nm) != 0) return nullptr;
    devfs_propogate(dir->by.Dir.myname, nm);
    return nm;
}

int devfs_linktoname(const char* existing, const char* alias) {
    devfs_name* nm = dev_findname(nullptr, existing);
    if (nm == nullptr) return -1;
    (void)devfs_makelink(nm, "%s", alias);
    return 0;
}

void devfs_remove_dev(devfs_name* nm) {
    devfs_node* dnp = nm->dnp;
    while (dnp->next_sibling != dnp) {
        devfs_node* other = dnp->next_sibling;
        // Out of the ring first, so that freeing its names cannot reach this node.
        *other->prev_siblingp = other->next_sibling;
        other->next_sibling->prev_siblingp = other->prev_siblingp;
        other->next_sibling = other;
        other->prev_siblingp = &other->next_sibling;
        free_names(other);
    }
    free_names(dnp);
}

void devfs_sinit(void*) {
    if (dev_add_entry("root", nullptr, DEV_DIR, nullptr, nullptr, nullptr, &dev_root) != 0)
        panic("devfs_sinit: no back plane");
    devfs_create_hook = devfs_add_to_tree;
    devfs_remove_hook = remove_hook;
    back_plane = static_cast<devfs_mntdata*>(malloc(sizeof(devfs_mntdata), M_DEVFSMNT, M_NOWAIT | M_ZERO));
    if (back_plane == nullptr) panic("devfs_sinit: no back plane");
    back_plane->plane_root = dev_root;
    dev_root->dnp->dvm = back_plane;
    devfs_up_and_going = 1;
    printf("DEVFS: ready for devices\n");
}
SYSINIT(devfs, STARTUP_DEVFS, STARTUP_ORDER_FIRST, devfs_sinit, nullptr);

}  // namespace rk
