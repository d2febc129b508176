// The device file system's name tree: a back plane filled by the device layer's hooks, and
// one plane per mount, a copy kept in step by propagation. Equivalent nodes of all planes
// form a sibling ring; the names of one node form a link ring. Tree changes run in process
// context without sleeping (every allocation is no-wait); nothing is locked beyond the
// callers' vnode locks.
#pragma once

#include "kern/conf/conf.h"
#include "kern/time/time.h"
#include "kern/types.h"
#include "vfs/vnode/vnode.h"

namespace rk {

struct devfs_name;
struct devfs_node;

// Node types.
enum : uint16_t { DEV_DIR = 1, DEV_BDEV = 2, DEV_CDEV = 3, DEV_DDEV = 4, DEV_SLNK = 6 };

constexpr size_t DEVMAXNAMESIZE = 32;   // a name and its NUL
constexpr size_t DEVMAXPATHSIZE = 128;  // a directory path and its NUL
constexpr size_t DEVFS_FMT_BUF = 256;   // a path formatted from printf arguments
constexpr int DEVFS_DIRENT_OVERHEAD = 8;  // a directory's size counts each name's length plus this
constexpr uint32_t DEVFS_ID_MAX = 0xffff;  // owners and groups are 16 bits wide

// Node flags.
constexpr uint32_t DN_ACCESS = 0x1;  // refresh the access time at the next attribute read

// The vnode-operation vectors a node names: the variables, so that a vector filled at
// registration is seen by every node made before it.
extern vop_t** devfs_vnodeop_p;
extern vop_t** devfs_spec_vnodeop_p;

// A plane: the mount that shows it and its root.
struct devfs_mntdata {
    mount* mount;
    devfs_name* plane_root;
    int flags;
};

// Makes a device node on demand when a lookup in its directory misses name.
using devfs_auto_cb = devfs_name* (*)(devfs_node* dir, const char* name);
struct devfs_auto_handler {
    const char* prefix;  // the caller's, not copied; null: every name
    int32_t prefix_len;
    devfs_auto_cb callback;
    devfs_auto_handler* next;
};

union devfs_typeinfo {
    struct {
        devfs_name* dirlist;
        devfs_name** dirlast;  // the last entry's next link (&dirlist when empty)
        devfs_node* parent;    // itself for a plane root
        devfs_name* myname;
        int32_t entrycount;
    } Dir;
    struct {
        specinfo* dev;
    } Dev;
    struct {
        vop_t*** ops;
        void* arg;
    } Ddev;
    struct {
        char* name;  // own copy, length + 1 bytes
        int32_t namelen;
    } Slnk;
};

struct devfs_node {
    uint16_t type;
    uint32_t flags;
    uint16_t mode;  // permission bits only
    uint16_t uid;
    uint16_t gid;
    timespec atime;
    timespec mtime;
    timespec ctime;
    int32_t links;  // names, "." of a directory, ".." of each subdirectory; freed at 0
    devfs_mntdata* dvm;
    vnode* vn;  // the last vnode that showed it
    uint32_t vn_id;
    vop_t*** ops;  // the variable holding its vnode-operation vector
    int32_t len;  // directories: the sum of (name length + 8) over the entries
    devfs_name* linklist;
    devfs_name* last_lookup;
    devfs_node* next_sibling;  // ring of equivalent nodes in the other planes
    devfs_node** prev_siblingp;
    devfs_typeinfo by;
    devfs_auto_handler* auto_handlers;  // directories: newest first
    uint32_t fileid;  // shown to users as the file id: a counter, never the node's address
};

struct devfs_name {
    char name[DEVMAXNAMESIZE];
    devfs_node* dnp;
    devfs_node* parent;  // null for a plane root
    devfs_name* next;    // next entry of the parent
    devfs_name** prevp;
    devfs_name* nextlink;  // next name of the same node (ring)
    devfs_name** prevlinkp;
    void* backname;  // always empty
};

extern devfs_name* dev_root;  // root of the back plane
extern int devfs_up_and_going;

// ---- the tree (devfs_tree.cc)
// Makes (or, with a prototype, finds in plane dvm) a node; *made says which.
[[nodiscard]] int dev_add_node(int type, devfs_typeinfo* by, devfs_node* proto, devfs_node** dnpp,
                               devfs_mntdata* dvm, bool* made);
[[nodiscard]] int dev_add_name(const char* name, devfs_node* parent, devfs_name* back, devfs_node* dnp,
                               devfs_name** namepp);
[[nodiscard]] int dev_add_entry(const char* name, devfs_node* parent, int type, devfs_typeinfo* by,
                                devfs_node* proto, devfs_mntdata* dvm, devfs_name** nm_pp);
// The entry of name in dir (null: the back-plane root); "." and ".." included.
devfs_name* dev_findname(devfs_node* dir, const char* name);
[[nodiscard]] int dev_free_name(devfs_name* name);
void dev_free_hier(devfs_name* dirname);
// Gives name's node the name newname in newparent instead (a directory keeps its entries);
// on failure nothing changed.
[[nodiscard]] int dev_move_name(devfs_name* name, devfs_node* newparent, const char* newname, devfs_name** namepp);
void devfs_dn_free(devfs_node* dnp);
// Sets the modification time of a name's node to now.
void dev_touch(devfs_name* name);

// ---- planes (devfs_plane.cc)
void devfs_propogate(devfs_name* parent, devfs_name* child);
[[nodiscard]] int dev_dup_plane(devfs_mntdata* dvm);
[[nodiscard]] int dev_dup_entry(devfs_node* parent, devfs_name* back, devfs_name** dnm_pp, devfs_mntdata* dvm);
void devfs_free_plane(devfs_mntdata* dvm);
// Walks path from dir (null: the back-plane root), making missing directories with create.
[[nodiscard]] int dev_finddir(const char* path, devfs_node* dir, bool create, devfs_node** dn_pp);
void devfs_add_auto_handler(const char* path, const char* prefix, devfs_auto_cb callback);
devfs_name* devfs_autocreate(devfs_node* dir, const char* name);

// ---- nodes and vnodes (devfs_vnode.cc)
// The node a vnode of this file system shows; EINVAL (and the debugger) for any other vnode.
[[nodiscard]] int devfs_vntodn(vnode* vp, devfs_node** dnpp);
void devfs_dropvnode(devfs_node* dnp);
// The node's vnode, referenced and locked: its live one, or a new one on the node's plane.
[[nodiscard]] int devfs_dntovn(devfs_node* dnp, vnode** vpp);
// The back plane's node at the absolute path, of kind DV_CHR, DV_BLK or (any other) anything:
// its vnode, referenced and locked, or null. devfs_close_device unlocks and releases it.
vnode* devfs_open_device(const char* path, int kind);
void devfs_close_device(vnode* vp);

// ---- devices (devfs_dev.cc)
enum : int { DV_CHR = 0, DV_BLK = 1 };
devfs_name* devfs_add_devswf(cdevsw* devsw, int minor, int chrblk, uid_t uid, gid_t gid, int perms,
                             const char* fmt, ...) __attribute__((format(printf, 7, 8)));
void devfs_add_to_tree(specinfo* dev, uid_t uid, gid_t gid, int perms);
devfs_name* devfs_makelink(devfs_name* existing, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] int devfs_linktoname(const char* existing, const char* alias);
void devfs_remove_dev(devfs_name* nm);
// Whether an owner or group fits the node's 16-bit fields.
inline bool devfs_id_fits(uint32_t id) { return id <= DEVFS_ID_MAX; }
// Makes the back plane and installs the device layer's hooks (start-up).
void devfs_sinit(void*);

// ---- the file-system type (devfs_vfsops.cc, devfs_mount.cc)
// Registers the vectors and the type, once; the kernel does it at start-up, host tests on
// first use.
void devfs_vfs_start();
// Mounts a plane on covered (null: a mount reached only through its root); path names the
// mount point in the statistics.
[[nodiscard]] int devfs_mount_at(vnode* covered, const char* path, mount** mpp);
// Unmounts it (MNT_FORCE: open device vnodes are left to the special-device vector).
[[nodiscard]] int devfs_unmount_at(mount* mp, int flags);
// Mounts a plane on /dev.
[[nodiscard]] int devfs_mount_dev();

}  // namespace rk
