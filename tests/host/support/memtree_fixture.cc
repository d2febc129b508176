// Host test fixture: a small file tree in memory mounted as the root, for tests that need
// names without a disk. Directories, the memory files a test registers, the directory the
// device file system is mounted on, symbolic links, the socket nodes local sockets create, and
// the files, directories and links the code under test makes, renames and removes (the test's
// own files are the test's to remove). A name is a node; a second name of a file (a hard link)
// is a node pointing at the first, and a file whose first name went lives on, unnamed, while
// other names or a vnode hold it. A node gets a vnode at lookup; an unused vnode may be
// recycled and the node gets a new one next time. Process context only.
#include "memtree_fixture.h"

#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/lockf/lockf.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs/mount/mount.h"
#include "vfs/syscalls/dirent.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vnode_pager.h"
#include "vm/page/vm_page.h"

namespace rk {

MALLOC_DEFINE(M_MEMFILE, "memtree file");

namespace {

constexpr uint32_t RN_GROWS = 0x1;  // owns its bytes and grows as written
constexpr uint32_t RN_OWNED = 0x2;  // owns its bytes (a link's text)
constexpr uint32_t RN_KERNEL = 0x4;  // the kernel's: programs cannot remove or rename it
constexpr uint32_t RN_ALIAS = 0x8;  // a second name of rn_link
constexpr uint32_t RN_UNNAMED = 0x10;  // its first name went; other names hold it
constexpr uint32_t RN_GONE = 0x20;  // no name is left: freed with its vnode

struct memtree_node {
    char* rn_name;  // the last component; "/" for the root
    memtree_node* rn_parent;
    memtree_node* rn_kids;
    memtree_node* rn_next;  // sibling
    uint8_t* rn_bytes;
    uint32_t rn_size;
    uint32_t rn_capacity;  // writable files: room behind rn_bytes; 0: read-only
    uint32_t rn_mode;
    uid_t rn_uid;
    gid_t rn_gid;
    vtype rn_type;
    uint32_t rn_flags;
    uint32_t rn_fileid;
    lockf* rn_lockf;
    vnode* rn_vnode;
    memtree_node* rn_link;  // RN_ALIAS: the file this name is of
    int32_t rn_nlink;  // names of a file that is not a directory
    uint32_t rn_fflags;
    timespec rn_atime, rn_mtime, rn_ctime;
};

// The descriptor devices alone name 67; socket nodes are never removed yet.
constexpr int MAX_NODES = 512;
constexpr uint32_t DIR_MODE = 0755;
constexpr uint32_t MODE_BITS = 07777;
constexpr uint32_t MEMFILE_MAX = 32u << 20;  // a growing memory file takes kernel memory
constexpr uint32_t ROOT_FILEID = 2;

int node_count;
uint32_t next_fileid = ROOT_FILEID + 1;
memtree_node root_node = {const_cast<char*>("/"), &root_node, nullptr, nullptr, nullptr, 0, 0, DIR_MODE, 0, 0,
                         VDIR, RN_KERNEL, ROOT_FILEID, nullptr, nullptr, nullptr, 1, 0, {}, {}, {}};
vop_t** memtree_vnodeop_p;
vop_t** memtree_fifoop_p;  // FIFOs: names and attributes here, data through the FIFO file system
mount* root_mount;

memtree_node* VTORN(vnode* vp) { return static_cast<memtree_node*>(vp->v_data); }

// The file a name is of.
memtree_node* file_of(memtree_node* node) { return (node->rn_flags & RN_ALIAS) ? node->rn_link : node; }

memtree_node* find_child(memtree_node* dir, const char* name, size_t len) {
    for (memtree_node* k = dir->rn_kids; k != nullptr; k = k->rn_next)
        if (strlen(k->rn_name) == len && memcmp(k->rn_name, name, len) == 0) return k;
    return nullptr;
}

memtree_node* make_node(memtree_node* dir, const char* name, size_t len, vtype type, void* data, uint32_t size,
                       uint32_t capacity, uint32_t mode) {
    if (node_count == MAX_NODES || len == 0 || len > COMPONENT_MAX) return nullptr;
    auto* node = static_cast<memtree_node*>(malloc(sizeof(memtree_node), M_MEMFILE, M_WAITOK | M_ZERO));
    node->rn_name = static_cast<char*>(malloc(len + 1, M_MEMFILE, M_WAITOK | M_ZERO));
    memcpy(node->rn_name, name, len);
    node->rn_nlink = 1;
    node->rn_flags = RN_KERNEL;  // programs' own names are made by new_node
    vfs_timestamp(&node->rn_mtime);
    node->rn_atime = node->rn_ctime = node->rn_mtime;
    node->rn_type = type;
    node->rn_bytes = static_cast<uint8_t*>(data);
    node->rn_size = size;
    node->rn_capacity = capacity;
    node->rn_mode = mode;
    node->rn_fileid = next_fileid++;
    node->rn_parent = dir;
    node->rn_next = dir->rn_kids;
    dir->rn_kids = node;
    node_count++;
    return node;
}

// Takes the name off its directory's list.
void detach_name(memtree_node* node) {
    for (memtree_node** link = &node->rn_parent->rn_kids; *link != nullptr; link = &(*link)->rn_next)
        if (*link == node) {
            *link = node->rn_next;
            break;
        }
    node->rn_next = nullptr;
}

void free_node(memtree_node* node) {
    if ((node->rn_flags & (RN_GROWS | RN_OWNED)) && node->rn_bytes != nullptr) free(node->rn_bytes, M_MEMFILE);
    free(node->rn_name, M_MEMFILE);
    free(node, M_MEMFILE);
    node_count--;
}

void forget_node(memtree_node* node) {
    detach_name(node);
    free_node(node);
}

// A file with no name left goes now, or with its vnode.
void drop_file(memtree_node* file) {
    if (file->rn_vnode != nullptr)
        file->rn_flags |= RN_GONE;
    else
        free_node(file);
}

// Removes the name: an alias goes at once; a file's own name leaves the file unnamed while
// other names hold it.
void remove_name(memtree_node* node) {
    memtree_node* file = file_of(node);
    detach_name(node);
    if (file->rn_type == VDIR) {
        drop_file(file);
        return;
    }
    file->rn_nlink--;
    vfs_timestamp(&file->rn_ctime);
    if (node != file) free_node(node);
    else file->rn_flags |= RN_UNNAMED;
    if (file->rn_nlink == 0) drop_file(file);
}

// The directory the absolute path's last component goes in, its directories made on the way
// with make; that component in *leaf. Null when a component on the way is not a directory
// (or is missing and make is false).
memtree_node* parent_of(const char* path, const char** leaf, size_t* leaflen, bool make) {
    memtree_node* dir = &root_node;
    const char* cp = path;
    for (;;) {
        while (*cp == '/') cp++;
        const char* end = cp;
        while (*end != '\0' && *end != '/') end++;
        const char* next = end;
        while (*next == '/') next++;
        if (*next == '\0') {
            *leaf = cp;
            *leaflen = static_cast<size_t>(end - cp);
            return dir;
        }
        memtree_node* k = find_child(dir, cp, static_cast<size_t>(end - cp));
        if (k == nullptr && make) k = make_node(dir, cp, static_cast<size_t>(end - cp), VDIR, nullptr, 0, 0, DIR_MODE);
        if (k == nullptr || k->rn_type != VDIR) return nullptr;
        dir = k;
        cp = next;
    }
}

// The node's vnode with a use reference: its live one, or a new one.
int node_vnode(memtree_node* node, vnode** vpp) {
    proc* p = curproc;
    while (node->rn_vnode != nullptr) {
        if (vget(node->rn_vnode, 0, p) == 0) {
            *vpp = node->rn_vnode;
            return 0;
        }
    }
    vnode* vp;
    vop_t** ops = node->rn_type == VFIFO ? memtree_fifoop_p : memtree_vnodeop_p;
    if (int error = getnewvnode(VT_MFS, root_mount, ops, &vp); error != 0) return error;
    vp->v_data = node;
    vp->v_type = node->rn_type;
    if (node == &root_node) vp->v_flag |= VROOT;
    node->rn_vnode = vp;
    *vpp = vp;
    return 0;
}

void set_owner(memtree_node* node, proc* p) {
    if (cred* cr = p != nullptr ? proc_ucred(p) : nullptr; cr != nullptr) {
        node->rn_uid = static_cast<uid_t>(cr->cr_uid);
        node->rn_gid = static_cast<gid_t>(cr->cr_groups[0]);
    }
}

// --- the operations

// A sticky directory keeps its names to their owners, the directory's owner and the
// superuser.
bool sticky_refuses(memtree_node* dir, memtree_node* file, cred* cr) {
    if ((dir->rn_mode & VSVTX) == 0 || cr == nullptr || cr->cr_uid == 0) return false;
    auto uid = static_cast<uid_t>(cr->cr_uid);
    return uid != dir->rn_uid && uid != file->rn_uid;
}

// What changing the last component of a lookup needs: write access to the directory for a
// name made or taken away, and for a name that goes, the sticky bit's consent.
int check_change(vnode* dvp, memtree_node* found, componentname* cnp) {
    uint32_t op = cnp->cn_nameiop;
    if ((cnp->cn_flags & ISLASTCN) == 0 || op == LOOKUP) return 0;
    if (found == nullptr ? op == DELETE : op == CREATE) return 0;
    if (int error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred, cnp->cn_proc); error != 0) return error;
    if (found != nullptr && sticky_refuses(VTORN(dvp), found, cnp->cn_cred)) return EPERM;
    return 0;
}

// The search behind the name cache, by the lookup protocol: the result comes back locked;
// the directory stays locked only for the last component of a lookup that keeps the parent
// locked. Found names are entered in the cache; missing ones are not, since the kernel adds
// names (devices, memory files) behind the cache's back.
int memtree_lookup(void* v) {
    auto* ap = static_cast<vop_cachedlookup_args*>(v);
    componentname* cnp = ap->a_cnp;
    vnode* dvp = ap->a_dvp;
    proc* p = cnp->cn_proc;
    *ap->a_vpp = nullptr;
    memtree_node* dir = VTORN(dvp);
    if (dir->rn_type != VDIR) return ENOTDIR;
    if (dir->rn_flags & RN_GONE) return ENOENT;  // a removed directory has no names
    bool last = (cnp->cn_flags & ISLASTCN) != 0;
    auto len = static_cast<size_t>(cnp->cn_namelen);
    if (len == 1 && cnp->cn_nameptr[0] == '.') {
        if (cnp->cn_nameiop != LOOKUP && last) {
            if (int error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred, p); error != 0) return error;
        }
        vref(dvp);
        *ap->a_vpp = dvp;
        return 0;
    }
    memtree_node* node = nullptr;
    if (cnp->cn_flags & ISDOTDOT)
        node = dir->rn_parent;
    else
        node = find_child(dir, cnp->cn_nameptr, len);
    if (node != nullptr) node = file_of(node);
    if (int error = check_change(dvp, node, cnp); error != 0) return error;
    // A name about to be made or removed is read again by the operation: its buffer stays.
    if (last && cnp->cn_nameiop != LOOKUP) cnp->cn_flags |= SAVENAME;
    if (node == nullptr) {
        if (last && (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME)) {
            if ((cnp->cn_flags & LOCKPARENT) == 0) {
                VOP_UNLOCK(dvp, 0, p);
                cnp->cn_flags |= PDIRUNLOCK;
            }
            return EJUSTRETURN;
        }
        return ENOENT;
    }
    vnode* vp;
    if (cnp->cn_flags & ISDOTDOT) VOP_UNLOCK(dvp, 0, p);  // parents lock before children
    if (int error = node_vnode(node, &vp); error != 0) {
        if (cnp->cn_flags & ISDOTDOT) (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, p);
        return error;
    }
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    if (cnp->cn_flags & ISDOTDOT) {
        if ((cnp->cn_flags & LOCKPARENT) && last)
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, p);
        else
            cnp->cn_flags |= PDIRUNLOCK;
    } else if ((cnp->cn_flags & LOCKPARENT) == 0 || !last) {
        VOP_UNLOCK(dvp, 0, p);
        cnp->cn_flags |= PDIRUNLOCK;
    }
    if ((cnp->cn_flags & MAKEENTRY) && cnp->cn_nameiop != CREATE) cache_enter(dvp, vp, cnp);
    *ap->a_vpp = vp;
    return 0;
}

// A new name in the directory the create lookup left locked; the vnode comes back locked.
int new_node(vnode* dvp, vnode** vpp, componentname* cnp, vtype type, uint32_t mode, memtree_node** out) {
    memtree_node* dir = VTORN(dvp);
    auto len = static_cast<size_t>(cnp->cn_namelen);
    if (find_child(dir, cnp->cn_nameptr, len) != nullptr) return EEXIST;
    memtree_node* node = make_node(dir, cnp->cn_nameptr, len, type, nullptr, 0, 0, mode & MODE_BITS);
    if (node == nullptr) return ENOSPC;
    set_owner(node, cnp->cn_proc);
    node->rn_gid = dir->rn_gid;  // a new name takes its directory's group
    node->rn_flags = type == VREG ? RN_GROWS : 0;  // a program's file is written in memory
    vfs_timestamp(&dir->rn_mtime);
    dir->rn_ctime = dir->rn_mtime;
    if (int error = node_vnode(node, vpp); error != 0) {
        forget_node(node);
        return error;
    }
    (void)vn_lock(*vpp, LK_EXCLUSIVE | LK_RETRY, cnp->cn_proc);
    if (out != nullptr) *out = node;
    return 0;
}

int memtree_create(void* v) {
    auto* ap = static_cast<vop_create_args*>(v);
    return new_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap->va_type, ap->a_vap->va_mode, nullptr);
}

int memtree_mkdir(void* v) {
    auto* ap = static_cast<vop_mkdir_args*>(v);
    return new_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, VDIR, ap->a_vap->va_mode, nullptr);
}

int memtree_symlink(void* v) {
    auto* ap = static_cast<vop_symlink_args*>(v);
    size_t len = strlen(ap->a_target);
    if (len >= MAXPATHLEN) return ENAMETOOLONG;
    memtree_node* node;
    if (int error = new_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, VLNK, ap->a_vap->va_mode, &node); error != 0)
        return error;
    node->rn_bytes = static_cast<uint8_t*>(malloc(len + 1, M_MEMFILE, M_WAITOK));
    memcpy(node->rn_bytes, ap->a_target, len + 1);
    node->rn_size = static_cast<uint32_t>(len);
    node->rn_flags |= RN_OWNED;
    return 0;
}

// Names the kernel made stay; a removed name's vnode forgets its cache entries.
int memtree_remove(void* v) {
    auto* ap = static_cast<vop_remove_args*>(v);
    memtree_node* dir = VTORN(ap->a_dvp);
    auto len = static_cast<size_t>(ap->a_cnp->cn_namelen);
    memtree_node* name = find_child(dir, ap->a_cnp->cn_nameptr, len);
    if (name == nullptr || file_of(name) != VTORN(ap->a_vp)) return ENOENT;
    if (file_of(name)->rn_flags & RN_KERNEL) return EPERM;
    remove_name(name);
    vfs_timestamp(&dir->rn_mtime);
    dir->rn_ctime = dir->rn_mtime;
    cache_purge(ap->a_vp);
    return 0;
}

int memtree_rmdir(void* v) {
    auto* ap = static_cast<vop_rmdir_args*>(v);
    memtree_node* dir = VTORN(ap->a_dvp);
    memtree_node* node = VTORN(ap->a_vp);
    if (node->rn_parent != dir || (node->rn_flags & RN_GONE)) return ENOENT;
    if (node->rn_kids != nullptr) return ENOTEMPTY;
    if (node->rn_flags & RN_KERNEL) return EPERM;
    remove_name(node);
    vfs_timestamp(&dir->rn_mtime);
    dir->rn_ctime = dir->rn_mtime;
    cache_purge(ap->a_vp);
    return 0;
}

int memtree_link(void* v) {
    auto* ap = static_cast<vop_link_args*>(v);
    memtree_node* dir = VTORN(ap->a_tdvp);
    memtree_node* file = VTORN(ap->a_vp);
    componentname* cnp = ap->a_cnp;
    if (ap->a_vp->v_mount != ap->a_tdvp->v_mount) return EXDEV;
    if (file->rn_type == VDIR) return EPERM;
    if (file->rn_flags & (RN_KERNEL | RN_GONE)) return EPERM;
    auto len = static_cast<size_t>(cnp->cn_namelen);
    if (find_child(dir, cnp->cn_nameptr, len) != nullptr) return EEXIST;
    memtree_node* alias = make_node(dir, cnp->cn_nameptr, len, file->rn_type, nullptr, 0, 0, 0);
    if (alias == nullptr) return ENOSPC;
    alias->rn_flags = RN_ALIAS;
    alias->rn_link = file;
    file->rn_nlink++;
    vfs_timestamp(&file->rn_ctime);
    dir->rn_mtime = dir->rn_ctime = file->rn_ctime;
    return 0;
}

// Whether dir is node or lies below it.
bool below(memtree_node* dir, memtree_node* node) {
    for (memtree_node* d = dir;; d = d->rn_parent) {
        if (d == node) return true;
        if (d == &root_node) return false;
    }
}

int rename_checked(vnode* fdvp, vnode* fvp, componentname* fcnp, vnode* tdvp, vnode* tvp, componentname* tcnp) {
    if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && tvp->v_mount != tdvp->v_mount)) return EXDEV;
    memtree_node* fdir = VTORN(fdvp);
    memtree_node* tdir = VTORN(tdvp);
    memtree_node* name = find_child(fdir, fcnp->cn_nameptr, static_cast<size_t>(fcnp->cn_namelen));
    if (name == nullptr || file_of(name) != VTORN(fvp)) return ENOENT;
    memtree_node* file = file_of(name);
    if (file->rn_flags & RN_KERNEL) return EPERM;
    if (tdir->rn_flags & RN_GONE) return ENOENT;
    if (file->rn_type == VDIR && below(tdir, file)) return EINVAL;  // into itself
    auto tlen = static_cast<size_t>(tcnp->cn_namelen);
    memtree_node* target = find_child(tdir, tcnp->cn_nameptr, tlen);
    if (target != nullptr) {
        memtree_node* tfile = file_of(target);
        if (tfile == file) return 0;  // two names of one file: nothing changes
        if (tfile->rn_flags & RN_KERNEL) return EPERM;
        if (tfile->rn_type == VDIR && tfile->rn_kids != nullptr) return ENOTEMPTY;
        remove_name(target);
        if (tvp != nullptr) cache_purge(tvp);
    }
    char* tname = static_cast<char*>(malloc(tlen + 1, M_MEMFILE, M_WAITOK | M_ZERO));
    memcpy(tname, tcnp->cn_nameptr, tlen);
    detach_name(name);
    free(name->rn_name, M_MEMFILE);
    name->rn_name = tname;
    name->rn_parent = tdir;
    name->rn_next = tdir->rn_kids;
    tdir->rn_kids = name;
    vfs_timestamp(&file->rn_ctime);
    fdir->rn_mtime = fdir->rn_ctime = tdir->rn_mtime = tdir->rn_ctime = file->rn_ctime;
    // The old name goes from the cache and the new one comes in, so that getcwd in a moved
    // directory keeps working.
    cache_purge(fvp);
    cache_enter(tdvp, fvp, tcnp);
    return 0;
}

// Every vnode passed in is released, whatever the result.
int memtree_rename(void* v) {
    auto* ap = static_cast<vop_rename_args*>(v);
    int error = rename_checked(ap->a_fdvp, ap->a_fvp, ap->a_fcnp, ap->a_tdvp, ap->a_tvp, ap->a_tcnp);
    if (ap->a_tvp != nullptr) vput(ap->a_tvp);
    if (ap->a_tdvp == ap->a_tvp)
        vrele(ap->a_tdvp);
    else
        vput(ap->a_tdvp);
    vrele(ap->a_fvp);
    vrele(ap->a_fdvp);
    return error;
}

int memtree_readlink(void* v) {
    auto* ap = static_cast<vop_readlink_args*>(v);
    memtree_node* node = VTORN(ap->a_vp);
    if (node->rn_type != VLNK) return EINVAL;
    return uiomove(node->rn_bytes, static_cast<int>(min<uint32_t>(node->rn_size, static_cast<uint32_t>(ap->a_uio->uio_resid))), ap->a_uio);
}

uint8_t dirent_type(vtype t) {
    switch (t) {
    case VREG: return DT_REG;
    case VDIR: return DT_DIR;
    case VCHR: return DT_CHR;
    case VBLK: return DT_BLK;
    case VLNK: return DT_LNK;
    case VSOCK: return DT_SOCK;
    case VFIFO: return DT_FIFO;
    default: return DT_UNKNOWN;
    }
}

// Entry i is ".", "..", then the children in list order; the offset is the entry's index.
// Only whole entries are handed out.
int memtree_readdir(void* v) {
    auto* ap = static_cast<vop_readdir_args*>(v);
    memtree_node* dir = VTORN(ap->a_vp);
    uio* uio = ap->a_uio;
    if (dir->rn_type != VDIR) return ENOTDIR;
    if (uio->uio_offset < 0) return EINVAL;
    int64_t index = 0;
    memtree_node* k = dir->rn_kids;
    int error = 0;
    bool eof = true;
    for (int64_t i = 0;; i++) {
        const char* name;
        memtree_node* who;
        if (i == 0) {
            name = ".";
            who = dir;
        } else if (i == 1) {
            name = "..";
            who = dir->rn_parent;
        } else {
            if (k == nullptr) break;
            name = k->rn_name;
            who = file_of(k);
            k = k->rn_next;
        }
        if (i < uio->uio_offset) continue;
        dirent d{};
        size_t n = strlen(name);
        d.d_fileno = who->rn_fileid;
        d.d_type = dirent_type(who->rn_type);
        d.d_namlen = static_cast<uint8_t>(n);
        d.d_reclen = dirent_reclen(n);
        memcpy(d.d_name, name, n);
        if (uio->uio_resid < d.d_reclen) {
            eof = false;
            break;
        }
        if (error = uiomove(&d, d.d_reclen, uio); error != 0) break;
        index = i + 1;
        uio->uio_offset = index;
    }
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = eof && error == 0;
    return error;
}

// Device nodes are the device file system's: one made here by mknod opens no device.
int memtree_open(void* v) {
    auto* ap = static_cast<vop_open_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_type == VCHR || vp->v_type == VBLK) return ENXIO;
    memtree_node* node = VTORN(vp);
    return (ap->a_mode & FWRITE) && node->rn_capacity == 0 && (node->rn_flags & RN_GROWS) == 0 ? EROFS : 0;
}

bool read_only(const memtree_node* node) {
    return node->rn_type == VREG && node->rn_capacity == 0 && (node->rn_flags & RN_GROWS) == 0;
}

// The owner's, the group's or the others' bits, by who asks; the superuser needs no bit but
// an execute bit somewhere to execute. No credential: the kernel itself.
int memtree_access(void* v) {
    auto* ap = static_cast<vop_access_args*>(v);
    memtree_node* node = VTORN(ap->a_vp);
    cred* cr = ap->a_cred;
    if ((ap->a_mode & VWRITE) && read_only(node)) return EROFS;
    if (cr == nullptr && ap->a_p != nullptr) cr = proc_ucred(ap->a_p);
    auto want = static_cast<uint32_t>(ap->a_mode & (VEXEC | VWRITE | VREAD));
    if (cr == nullptr) return 0;
    if (cr->cr_uid == 0)
        return (want & VEXEC) == 0 || node->rn_type == VDIR || (node->rn_mode & VEXEC_ANY) ? 0 : EACCES;
    uint32_t granted = node->rn_mode;  // owner's bits in place
    if (static_cast<uint32_t>(cr->cr_uid) != node->rn_uid)
        granted = groupmember(static_cast<int32_t>(node->rn_gid), cr) ? node->rn_mode << 3 : node->rn_mode << 6;
    return (granted & want) == want ? 0 : EACCES;
}

// Room for a write from start to end in a file that grows, a gap before it zeroed (the
// buffer held other bytes); EFBIG past the bound.
[[nodiscard]] int memfile_grow(memtree_node* node, uint64_t start, uint64_t end) {
    if (end > MEMFILE_MAX) return EFBIG;
    if (end > node->rn_capacity) {
        auto room = max<uint32_t>(static_cast<uint32_t>(round_page(end)), min(MEMFILE_MAX, 2 * node->rn_capacity));
        auto* data = static_cast<uint8_t*>(malloc(room, M_MEMFILE, M_WAITOK));
        if (node->rn_bytes != nullptr) {
            memcpy(data, node->rn_bytes, node->rn_size);
            free(node->rn_bytes, M_MEMFILE);
        }
        node->rn_bytes = data;
        node->rn_capacity = room;
    }
    if (start > node->rn_size) memset(node->rn_bytes + node->rn_size, 0, static_cast<size_t>(start - node->rn_size));
    return 0;
}

// A directory's links: its name, its ".", and each subdirectory's "..".
int32_t link_count(memtree_node* node) {
    if (node->rn_type != VDIR) return node->rn_nlink;
    int32_t n = 2;
    for (memtree_node* k = node->rn_kids; k != nullptr; k = k->rn_next)
        if (k->rn_type == VDIR) n++;
    return n;
}

int memtree_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    memtree_node* node = VTORN(ap->a_vp);
    vattr* va = ap->a_vap;
    vattr_null(va);
    va->va_type = node->rn_type;
    va->va_mode = node->rn_mode;
    va->va_nlink = link_count(node);
    va->va_fileid = static_cast<int32_t>(node->rn_fileid);
    va->va_fsid = ap->a_vp->v_mount != nullptr ? static_cast<uint32_t>(ap->a_vp->v_mount->mnt_stat.f_fsid.val[0]) : 0;
    va->va_uid = node->rn_uid;
    va->va_gid = node->rn_gid;
    va->va_size = node->rn_size;
    va->va_bytes = node->rn_size;
    va->va_blocksize = PAGE_SIZE;
    va->va_flags = node->rn_fflags;
    va->va_atime = node->rn_atime;
    va->va_mtime = node->rn_mtime;
    va->va_ctime = node->rn_ctime;
    va->va_rdev = NOUDEV;
    return 0;
}

constexpr uint32_t SF_SETTABLE = 0xffff0000;  // system flags: the superuser's

bool is_super(const cred* cr) { return cr == nullptr || cr->cr_uid == 0; }
bool is_owner(const memtree_node* node, const cred* cr) {
    return is_super(cr) || static_cast<uid_t>(cr->cr_uid) == node->rn_uid;
}

int set_owner_ids(memtree_node* node, const vattr* va, const cred* cr) {
    uid_t uid = va->va_uid == static_cast<uid_t>(VNOVAL) ? node->rn_uid : va->va_uid;
    gid_t gid = va->va_gid == static_cast<gid_t>(VNOVAL) ? node->rn_gid : va->va_gid;
    if (!is_super(cr)) {
        // An owner may give the file to one of its groups, never to another user.
        if (static_cast<uid_t>(cr->cr_uid) != node->rn_uid || uid != node->rn_uid ||
            (gid != node->rn_gid && !groupmember(static_cast<int32_t>(gid), cr)))
            return EPERM;
        if (gid != node->rn_gid) node->rn_mode &= ~(VSUID | VSGID);
    }
    node->rn_uid = uid;
    node->rn_gid = gid;
    return 0;
}

int set_mode(memtree_node* node, uint32_t mode, const cred* cr) {
    if (!is_owner(node, cr)) return EPERM;
    if (!is_super(cr)) {
        if (node->rn_type != VDIR && (mode & VSVTX)) return EFTYPE;
        if (!groupmember(static_cast<int32_t>(node->rn_gid), cr)) mode &= ~VSGID;
    }
    node->rn_mode = mode & MODE_BITS;
    return 0;
}

int set_size(memtree_node* node, uint64_t size) {
    if (node->rn_type == VDIR) return EISDIR;
    if (node->rn_type != VREG) return 0;
    if (node->rn_flags & RN_GROWS) {
        if (size > node->rn_size) {
            if (int error = memfile_grow(node, node->rn_size, size); error != 0) return error;
            memset(node->rn_bytes + node->rn_size, 0, static_cast<size_t>(size - node->rn_size));
        }
    } else if (node->rn_capacity == 0) {
        return EROFS;
    } else if (size > node->rn_capacity) {
        return EFBIG;
    } else if (size > node->rn_size) {
        memset(node->rn_bytes + node->rn_size, 0, static_cast<size_t>(size - node->rn_size));
    }
    node->rn_size = static_cast<uint32_t>(size);
    vfs_timestamp(&node->rn_mtime);
    return 0;
}

// Flags and ownership by the owner (system flags and giving away by the superuser), size by
// whoever the caller let write, times by the owner or, for "now", by a writer.
int memtree_setattr(void* v) {
    auto* ap = static_cast<vop_setattr_args*>(v);
    memtree_node* node = VTORN(ap->a_vp);
    const vattr* va = ap->a_vap;
    cred* cr = ap->a_cred;
    if (va->va_flags != static_cast<uint32_t>(VNOVAL)) {
        if (!is_owner(node, cr)) return EPERM;
        if (!is_super(cr) && ((va->va_flags ^ node->rn_fflags) & SF_SETTABLE)) return EPERM;
        node->rn_fflags = va->va_flags;
    }
    if (va->va_uid != static_cast<uid_t>(VNOVAL) || va->va_gid != static_cast<gid_t>(VNOVAL)) {
        if (int error = set_owner_ids(node, va, cr); error != 0) return error;
    }
    if (va->va_size != static_cast<uint64_t>(VNOVAL)) {
        if (int error = set_size(node, va->va_size); error != 0) return error;
        vnode_pager_setsize(ap->a_vp, node->rn_size);
    }
    if (va->va_atime.tv_sec != VNOVAL || va->va_mtime.tv_sec != VNOVAL) {
        if (!is_owner(node, cr) &&
            ((va->va_vaflags & VA_UTIMES_NULL) == 0 || VOP_ACCESS(ap->a_vp, VWRITE, cr, ap->a_p) != 0))
            return EPERM;
        if (va->va_atime.tv_sec != VNOVAL) node->rn_atime = va->va_atime;
        if (va->va_mtime.tv_sec != VNOVAL) node->rn_mtime = va->va_mtime;
    }
    if (va->va_mode != static_cast<uint32_t>(VNOVAL)) {
        if (int error = set_mode(node, va->va_mode, cr); error != 0) return error;
    }
    vfs_timestamp(&node->rn_ctime);
    return 0;
}

// A mapped file's pages and its bytes are two copies: a write lands in both, and a read takes
// a resident page's bytes, which a shared mapping may have changed since the page was read.
// A page being read in is not valid yet and is left alone (its reader is the pager's read);
// the pager's own writes come from the pages and only go to the bytes.

// The valid page holding [off, off + len) of the file, busied, or null.
vm_page* busy_valid_page(vm_object* obj, uint64_t off, int len) {
    for (;;) {
        vm_page* m = vm_page_lookup(obj, static_cast<vm_pindex_t>(off >> PAGE_SHIFT));
        if (m == nullptr || m->valid == 0 || !vm_page_is_valid(m, static_cast<int>(off & PAGE_MASK), len))
            return nullptr;
        if (vm_page_sleep_busy(m, true, "rootpg")) continue;  // it may have gone meanwhile
        vm_page_busy(m);
        return m;
    }
}

// Copies between a page and kernel memory; to_page: from buf into the page.
void page_copy(vm_page* m, uint64_t off, uint8_t* buf, int len, bool to_page) {
    vm_offset_t kva = vm_pager_map_page(m);
    auto* at = reinterpret_cast<uint8_t*>(kva) + (off & PAGE_MASK);
    if (to_page) memcpy(at, buf, static_cast<size_t>(len));
    else memcpy(buf, at, static_cast<size_t>(len));
    vm_pager_unmap_page(kva);
}

// Each piece comes through a kernel buffer: the user's buffer may be a mapping of this very
// page, whose fault would wait on the busy page.
int read_through_pages(memtree_node* node, vm_object* obj, uint64_t off, int n, uio* uio) {
    auto* bounce = static_cast<uint8_t*>(malloc(PAGE_SIZE, M_MEMFILE, M_WAITOK));
    int error = 0;
    while (n > 0 && error == 0) {
        int len = min(n, static_cast<int>(PAGE_SIZE - (off & PAGE_MASK)));
        if (vm_page* m = busy_valid_page(obj, off, len); m != nullptr) {
            page_copy(m, off, bounce, len, false);
            vm_page_wakeup(m);
        } else {
            memcpy(bounce, node->rn_bytes + off, static_cast<size_t>(len));
        }
        error = uiomove(bounce, len, uio);
        off += static_cast<uint64_t>(len);
        n -= len;
    }
    free(bounce, M_MEMFILE);
    return error;
}

// The written bytes [off, end) copied into the resident pages that hold them.
void write_to_pages(memtree_node* node, vm_object* obj, uint64_t off, uint64_t end) {
    while (off < end) {
        int len = static_cast<int>(min<uint64_t>(end - off, PAGE_SIZE - (off & PAGE_MASK)));
        if (vm_page* m = busy_valid_page(obj, off, len); m != nullptr) {
            page_copy(m, off, node->rn_bytes + off, len, true);
            vm_page_wakeup(m);
        }
        off += static_cast<uint64_t>(len);
    }
}

int memtree_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    memtree_node* node = VTORN(ap->a_vp);
    uio* uio = ap->a_uio;
    if (uio->uio_offset < 0) return EINVAL;
    if (node->rn_type == VDIR) return EISDIR;
    auto off = static_cast<uint64_t>(uio->uio_offset);
    if (off >= node->rn_size || uio->uio_resid <= 0) return 0;
    auto n = static_cast<int>(min<uint64_t>(static_cast<uint32_t>(uio->uio_resid), node->rn_size - off));
    vm_object* obj = ap->a_vp->v_object;  // a fixed file's pages never differ from its bytes
    if (obj != nullptr && obj->resident_page_count != 0 && !read_only(node))
        return read_through_pages(node, obj, off, n, uio);
    return uiomove(node->rn_bytes + off, n, uio);
}

int memtree_write(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    memtree_node* node = VTORN(ap->a_vp);
    uio* uio = ap->a_uio;
    if (read_only(node)) return EROFS;
    if (ap->a_ioflag & IO_APPEND) uio->uio_offset = node->rn_size;
    if (uio->uio_offset < 0 || uio->uio_resid < 0) return EINVAL;
    auto off = static_cast<uint64_t>(uio->uio_offset);
    if (node->rn_flags & RN_GROWS) {
        if (int error = memfile_grow(node, off, off + static_cast<uint32_t>(uio->uio_resid)); error != 0) return error;
    }
    uint32_t n = off >= node->rn_capacity
                     ? 0
                     : static_cast<uint32_t>(min<uint64_t>(static_cast<uint32_t>(uio->uio_resid), node->rn_capacity - off));
    if (n == 0 && uio->uio_resid > 0) return EFBIG;
    int before = uio->uio_resid;
    int error = uiomove(node->rn_bytes + off, static_cast<int>(n), uio);
    uint64_t end = off + static_cast<uint32_t>(before - uio->uio_resid);
    if (end > node->rn_size) {
        node->rn_size = static_cast<uint32_t>(end);
        vnode_pager_setsize(ap->a_vp, node->rn_size);
    }
    if (before != uio->uio_resid) vfs_timestamp(&node->rn_mtime);
    vm_object* obj = ap->a_vp->v_object;
    if (obj != nullptr && (ap->a_ioflag & IO_VMIO) == 0) write_to_pages(node, obj, off, end);
    return error;
}

int memtree_advlock(void* v) {
    auto* ap = static_cast<vop_advlock_args*>(v);
    memtree_node* node = VTORN(ap->a_vp);
    advlock_args a{ap->a_id, ap->a_op, ap->a_fl, ap->a_flags};
    return lf_advlock(&a, &node->rn_lockf, node->rn_size);
}

// A file whose last name went is recycled with its last use.
int memtree_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    memtree_node* node = VTORN(ap->a_vp);
    VOP_UNLOCK(ap->a_vp, 0, ap->a_p);
    if (node != nullptr && (node->rn_flags & RN_GONE)) (void)vrecycle(ap->a_vp, nullptr, ap->a_p);
    return 0;
}

int memtree_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    memtree_node* node = VTORN(vp);
    if (node != nullptr && node->rn_vnode == vp) {
        node->rn_vnode = nullptr;
        if (node->rn_flags & RN_GONE) {
            free_node(node);
        }
    }
    vp->v_data = nullptr;
    return 0;
}

int memtree_print(void* v) {
    memtree_node* node = VTORN(static_cast<vop_print_args*>(v)->a_vp);
    printf("tag VT_MFS, memory tree node %s, fileid %u\n", node->rn_name, node->rn_fileid);
    return 0;
}

const vnodeopv_entry_desc memtree_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_lookup_desc, vfs_cache_lookup},
    {&vop_cachedlookup_desc, memtree_lookup},
    {&vop_create_desc, memtree_create},
    {&vop_mkdir_desc, memtree_mkdir},
    {&vop_symlink_desc, memtree_symlink},
    {&vop_readlink_desc, memtree_readlink},
    {&vop_readdir_desc, memtree_readdir},
    {&vop_mknod_desc, memtree_create},
    {&vop_open_desc, memtree_open},
    {&vop_access_desc, memtree_access},
    {&vop_getattr_desc, memtree_getattr},
    {&vop_setattr_desc, memtree_setattr},
    {&vop_read_desc, memtree_read},
    {&vop_write_desc, memtree_write},
    {&vop_advlock_desc, memtree_advlock},
    {&vop_remove_desc, memtree_remove},
    {&vop_rmdir_desc, memtree_rmdir},
    {&vop_link_desc, memtree_link},
    {&vop_rename_desc, memtree_rename},
    {&vop_pathconf_desc, vop_stdpathconf},
    {&vop_inactive_desc, memtree_inactive},
    {&vop_reclaim_desc, memtree_reclaim},
    {&vop_print_desc, memtree_print},
    {nullptr, nullptr},
};
vnodeopv_desc memtree_vnodeop_opv_desc = {&memtree_vnodeop_p, memtree_vnodeop_entries};

const vnodeopv_entry_desc memtree_fifoop_entries[] = {
    {&vop_default_desc, fifo_vnoperate},
    {&vop_access_desc, memtree_access},
    {&vop_getattr_desc, memtree_getattr},
    {&vop_setattr_desc, memtree_setattr},
    {&vop_inactive_desc, memtree_inactive},
    {&vop_reclaim_desc, memtree_reclaim},
    {nullptr, nullptr},
};
vnodeopv_desc memtree_fifoop_opv_desc = {&memtree_fifoop_p, memtree_fifoop_entries};

int memtree_root(mount*, vnode** vpp) { return node_vnode(&root_node, vpp); }

int memtree_statfs(mount* mp, statfs* sbp, proc*) {
    sbp->f_bsize = PAGE_SIZE;
    sbp->f_iosize = PAGE_SIZE;
    if (sbp != &mp->mnt_stat) {
        sbp->f_type = mp->mnt_vfc->vfc_typenum;
        sbp->f_fsid = mp->mnt_stat.f_fsid;
        memcpy(sbp->f_fstypename, mp->mnt_stat.f_fstypename, MFSNAMELEN);
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    return 0;
}

// Only a forced unmount (shutdown's) lets go of the root: its vnodes are made dead.
int memtree_unmount(mount* mp, int mntflags, proc*) {
    if ((static_cast<uint32_t>(mntflags) & MNT_FORCE) == 0) return EBUSY;
    if (int error = vflush(mp, nullptr, FORCECLOSE); error != 0) return error;
    root_mount = nullptr;
    return 0;
}

vfsops memtree_vfsops = {
    vfs_stdmount, vfs_stdstart, memtree_unmount, memtree_root, vfs_stdquotactl, memtree_statfs, vfs_stdsync,
    vfs_stdvget, vfs_stdfhtovp, vfs_stdcheckexp, vfs_stdvptofh, vfs_stdinit, vfs_stduninit, vfs_stdextattrctl,
};
vfsconf memtree_vfsconf = {&memtree_vfsops, "memtree", 0, 0, 0, nullptr};


}  // namespace

void memtree_start() {
    if (root_mount != nullptr) return;
    vfsinit();
    vfs_add_vnodeops(&memtree_vnodeop_opv_desc);
    vfs_add_vnodeops(&memtree_fifoop_opv_desc);
    if (vfs_register(&memtree_vfsconf) != 0) panic("memtree: cannot register");
    mount* mp;
    if (vfs_rootmountalloc(memtree_vfsconf.vfc_name, "memtree", &mp) != 0) panic("memtree: no mount");
    mp->mnt_flag &= ~MNT_RDONLY;  // memory files are written
    mp->mnt_flag |= MNT_LOCAL | MNT_ROOTFS;
    vfs_getnewfsid(mp);
    root_mount = mp;
    mountlist.insert_head(mp);
    rootvfs = mp;
    vfs_unbusy(mp, curproc);
    // The vnode pager sizes its reads by the mount's I/O size.
    (void)VFS_STATFS(mp, &mp->mnt_stat, curproc);
    if (VFS_ROOT(mp, &rootvnode) != 0) panic("memtree: no root");
    // Programs put their sockets and FIFOs here, whoever they run as.
    if (make_node(&root_node, "tmp", 3, VDIR, nullptr, 0, 0, 01777) == nullptr) panic("memtree: no /tmp");
    // The device file system is mounted here.
    if (make_node(&root_node, "dev", 3, VDIR, nullptr, 0, 0, DIR_MODE) == nullptr) panic("memtree: no /dev");
}

vnode* memtree_add(const char* path, void* data, uint32_t size, uint32_t capacity, uint32_t mode) {
    memtree_start();
    const char* leaf;
    size_t len;
    memtree_node* dir = parent_of(path, &leaf, &len, true);
    if (dir == nullptr || find_child(dir, leaf, len) != nullptr) return nullptr;
    memtree_node* node = make_node(dir, leaf, len, VREG, data, size, capacity, mode);
    vnode* vp;
    if (node == nullptr) return nullptr;
    if (node_vnode(node, &vp) != 0) {
        forget_node(node);
        return nullptr;
    }
    return vp;
}

void memtree_remove(vnode* vp) {
    memtree_node* node = VTORN(vp);
    vgone(vp);
    vrele(vp);
    if (node != nullptr) forget_node(node);
}

uint32_t memtree_size(vnode* vp) { return vp->v_op == memtree_vnodeop_p ? VTORN(vp)->rn_size : 0; }

bool memtree_fixed(vnode* vp) { return vp->v_op == memtree_vnodeop_p && read_only(VTORN(vp)); }

void memtree_make_growing(vnode* vp, uid_t uid, gid_t gid) {
    memtree_node* node = VTORN(vp);
    if ((node->rn_flags & RN_GROWS) == 0) {  // bytes it did not own are left to their owner
        node->rn_bytes = nullptr;
        node->rn_capacity = 0;
    }
    node->rn_flags |= RN_GROWS;
    node->rn_uid = uid;
    node->rn_gid = gid;
    node->rn_size = 0;
    vnode_pager_setsize(vp, 0);
}

bool memtree_growing(vnode* vp) {
    return vp->v_op == memtree_vnodeop_p && vp->v_type == VREG && (VTORN(vp)->rn_flags & RN_GROWS);
}

}  // namespace rk
