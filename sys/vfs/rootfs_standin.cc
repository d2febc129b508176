// Stand-in for the root file system: waits for the root mount of the disk file system.
// A small tree in memory: directories, the programs the loader preloaded as type "exec" (the
// module name is the path; a directory on the way appears at its first lookup), the memory
// files the kernel registered, a node "/dev/NAME" per named device (a creation hook in front
// of the device file system's), symbolic links and the socket nodes local sockets create.
// Nothing unlinks but the kernel. A node gets a vnode at lookup; an unused vnode may be
// recycled and the node gets a new one next time. Process context only.
#include "vfs/rootfs_standin.h"

#include "kern/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/linker_preload.h"
#include "kern/lockf.h"
#include "kern/proc/proc.h"
#include "kern/proc/ucred.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/dirent.h"
#include "vfs/mount.h"
#include "vfs/vnode.h"
#include "vm/vm_object.h"

namespace rk {

MALLOC_DEFINE(M_MEMFILE, "memfile");

namespace {

constexpr uint32_t RN_GROWS = 0x1;  // owns its bytes and grows as written
constexpr uint32_t RN_OWNED = 0x2;  // owns its bytes (a link's text)

struct rootfs_node {
    char* rn_name;  // the last component; "/" for the root
    rootfs_node* rn_parent;
    rootfs_node* rn_kids;
    rootfs_node* rn_next;  // sibling
    uint8_t* rn_bytes;
    uint32_t rn_size;
    uint32_t rn_capacity;  // writable files: room behind rn_bytes; 0: read-only
    uint32_t rn_mode;
    uid_t rn_uid;
    gid_t rn_gid;
    vtype rn_type;
    uint32_t rn_flags;
    uint32_t rn_fileid;
    specinfo* rn_dev;
    lockf* rn_lockf;
    vnode* rn_vnode;
};

// The descriptor devices alone name 67; socket nodes are never removed yet.
constexpr int MAX_NODES = 512;
constexpr uint32_t PRELOAD_MODE = 0555;  // preloaded programs: root's, executable, read-only
constexpr uint32_t DIR_MODE = 0755;
constexpr uint32_t MODE_BITS = 07777;
constexpr uint32_t MEMFILE_MAX = 32u << 20;  // a growing memory file takes kernel memory
constexpr int CHR_DEVTYPE = 0020000;  // the mode a device's open and close are told
constexpr char DEV_DIR[] = "/dev/";
constexpr uint32_t ROOT_FILEID = 2;

int node_count;
uint32_t next_fileid = ROOT_FILEID + 1;
rootfs_node root_node = {const_cast<char*>("/"), &root_node, nullptr, nullptr, nullptr, 0, 0, DIR_MODE, 0, 0,
                         VDIR, 0, ROOT_FILEID, nullptr, nullptr, nullptr};
vop_t** rootfs_vnodeop_p;
vop_t** rootfs_fifoop_p;  // FIFOs: names and attributes here, data through the FIFO file system
mount* root_mount;

rootfs_node* VTORN(vnode* vp) { return static_cast<rootfs_node*>(vp->v_data); }

rootfs_node* find_child(rootfs_node* dir, const char* name, size_t len) {
    for (rootfs_node* k = dir->rn_kids; k != nullptr; k = k->rn_next)
        if (strlen(k->rn_name) == len && memcmp(k->rn_name, name, len) == 0) return k;
    return nullptr;
}

rootfs_node* make_node(rootfs_node* dir, const char* name, size_t len, vtype type, void* data, uint32_t size,
                       uint32_t capacity, uint32_t mode) {
    if (node_count == MAX_NODES || len == 0 || len > COMPONENT_MAX) return nullptr;
    auto* node = static_cast<rootfs_node*>(malloc(sizeof(rootfs_node) + len + 1, M_MEMFILE, M_WAITOK | M_ZERO));
    node->rn_name = reinterpret_cast<char*>(node + 1);
    memcpy(node->rn_name, name, len);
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

void forget_node(rootfs_node* node) {
    for (rootfs_node** link = &node->rn_parent->rn_kids; *link != nullptr; link = &(*link)->rn_next)
        if (*link == node) {
            *link = node->rn_next;
            break;
        }
    if ((node->rn_flags & (RN_GROWS | RN_OWNED)) && node->rn_bytes != nullptr) free(node->rn_bytes, M_MEMFILE);
    free(node, M_MEMFILE);
    node_count--;
}

// The directory the absolute path's last component goes in, its directories made on the way
// with make; that component in *leaf. Null when a component on the way is not a directory
// (or is missing and make is false).
rootfs_node* parent_of(const char* path, const char** leaf, size_t* leaflen, bool make) {
    rootfs_node* dir = &root_node;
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
        rootfs_node* k = find_child(dir, cp, static_cast<size_t>(end - cp));
        if (k == nullptr && make) k = make_node(dir, cp, static_cast<size_t>(end - cp), VDIR, nullptr, 0, 0, DIR_MODE);
        if (k == nullptr || k->rn_type != VDIR) return nullptr;
        dir = k;
        cp = next;
    }
}

// The node's absolute path into buf; false when it does not fit.
bool node_path(rootfs_node* node, char* buf, size_t size) {
    if (node == &root_node) return strlcpy(buf, "", size) < size;
    if (!node_path(node->rn_parent, buf, size)) return false;
    size_t used = strlen(buf);
    return snprintf(buf + used, size - used, "/%s", node->rn_name) < static_cast<int>(size - used);
}

// A preloaded program named dir/name, or a directory some preloaded program's path passes
// through, given a node on its first use.
rootfs_node* from_preload(rootfs_node* dir, const char* name, size_t len) {
    char path[MAXPATHLEN];
    if (!node_path(dir, path, sizeof path)) return nullptr;
    size_t used = strlen(path);
    if (used + 1 + len + 1 > sizeof path) return nullptr;
    path[used] = '/';
    memcpy(path + used + 1, name, len);
    path[used + 1 + len] = '\0';
    if (caddr_t mod = preload_search_by_name(path); mod != nullptr) {
        caddr_t type = preload_search_info(mod, MODINFO_TYPE);
        caddr_t addr = preload_search_info(mod, MODINFO_ADDR);
        caddr_t size = preload_search_info(mod, MODINFO_SIZE);
        if (type == nullptr || strcmp(type, "exec") != 0 || addr == nullptr || size == nullptr) return nullptr;
        void* data = reinterpret_cast<void*>(*reinterpret_cast<vm_offset_t*>(addr));
        return make_node(dir, name, len, VREG, data, *reinterpret_cast<uint32_t*>(size), 0, PRELOAD_MODE);
    }
    size_t plen = used + 1 + len;
    for (caddr_t rec = preload_search_next_name(nullptr); rec != nullptr; rec = preload_search_next_name(rec)) {
        caddr_t type = preload_search_info(rec, MODINFO_TYPE);
        caddr_t mname = preload_search_info(rec, MODINFO_NAME);
        if (type == nullptr || mname == nullptr || strcmp(type, "exec") != 0) continue;
        if (strncmp(mname, path, plen) == 0 && mname[plen] == '/')
            return make_node(dir, name, len, VDIR, nullptr, 0, 0, DIR_MODE);
    }
    return nullptr;
}

// The node's vnode with a use reference: its live one, or a new one.
int node_vnode(rootfs_node* node, vnode** vpp) {
    proc* p = curproc;
    while (node->rn_vnode != nullptr) {
        if (vget(node->rn_vnode, 0, p) == 0) {
            *vpp = node->rn_vnode;
            return 0;
        }
    }
    vnode* vp;
    vop_t** ops = node->rn_type == VFIFO ? rootfs_fifoop_p : rootfs_vnodeop_p;
    if (int error = getnewvnode(VT_MFS, root_mount, ops, &vp); error != 0) return error;
    vp->v_data = node;
    vp->v_type = node->rn_type;
    if (node == &root_node) vp->v_flag |= VROOT;
    if (node->rn_type == VCHR && node->rn_dev != nullptr) addalias(vp, node->rn_dev);
    node->rn_vnode = vp;
    *vpp = vp;
    return 0;
}

void set_owner(rootfs_node* node, proc* p) {
    if (cred* cr = p != nullptr ? proc_ucred(p) : nullptr; cr != nullptr) {
        node->rn_uid = static_cast<uid_t>(cr->cr_uid);
        node->rn_gid = static_cast<gid_t>(cr->cr_groups[0]);
    }
}

// --- the operations

// The lookup protocol: the result comes back locked; the directory stays locked only for the
// last component of a lookup that keeps the parent locked.
int rootfs_lookup(void* v) {
    auto* ap = static_cast<vop_lookup_args*>(v);
    componentname* cnp = ap->a_cnp;
    vnode* dvp = ap->a_dvp;
    proc* p = cnp->cn_proc;
    *ap->a_vpp = nullptr;
    rootfs_node* dir = VTORN(dvp);
    if (dir->rn_type != VDIR) return ENOTDIR;
    if (int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, p); error != 0) return error;
    bool last = (cnp->cn_flags & ISLASTCN) != 0;
    auto len = static_cast<size_t>(cnp->cn_namelen);
    if (len == 1 && cnp->cn_nameptr[0] == '.') {
        vref(dvp);
        *ap->a_vpp = dvp;
        return 0;
    }
    rootfs_node* node = nullptr;
    if (cnp->cn_flags & ISDOTDOT)
        node = dir->rn_parent;
    else if ((node = find_child(dir, cnp->cn_nameptr, len)) == nullptr)
        node = from_preload(dir, cnp->cn_nameptr, len);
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
    *ap->a_vpp = vp;
    return 0;
}

// A new name in the directory the create lookup left locked; the vnode comes back locked.
int new_node(vnode* dvp, vnode** vpp, componentname* cnp, vtype type, uint32_t mode, rootfs_node** out) {
    rootfs_node* dir = VTORN(dvp);
    auto len = static_cast<size_t>(cnp->cn_namelen);
    if (find_child(dir, cnp->cn_nameptr, len) != nullptr) return EEXIST;
    rootfs_node* node = make_node(dir, cnp->cn_nameptr, len, type, nullptr, 0, 0, mode & MODE_BITS);
    if (node == nullptr) return ENOSPC;
    set_owner(node, cnp->cn_proc);
    if (int error = node_vnode(node, vpp); error != 0) {
        forget_node(node);
        return error;
    }
    (void)vn_lock(*vpp, LK_EXCLUSIVE | LK_RETRY, cnp->cn_proc);
    if (out != nullptr) *out = node;
    return 0;
}

int rootfs_create(void* v) {
    auto* ap = static_cast<vop_create_args*>(v);
    return new_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap->va_type, ap->a_vap->va_mode, nullptr);
}

int rootfs_mkdir(void* v) {
    auto* ap = static_cast<vop_mkdir_args*>(v);
    return new_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, VDIR, ap->a_vap->va_mode, nullptr);
}

int rootfs_symlink(void* v) {
    auto* ap = static_cast<vop_symlink_args*>(v);
    size_t len = strlen(ap->a_target);
    if (len >= MAXPATHLEN) return ENAMETOOLONG;
    rootfs_node* node;
    if (int error = new_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, VLNK, ap->a_vap->va_mode, &node); error != 0)
        return error;
    node->rn_bytes = static_cast<uint8_t*>(malloc(len + 1, M_MEMFILE, M_WAITOK));
    memcpy(node->rn_bytes, ap->a_target, len + 1);
    node->rn_size = static_cast<uint32_t>(len);
    node->rn_flags |= RN_OWNED;
    return 0;
}

int rootfs_readlink(void* v) {
    auto* ap = static_cast<vop_readlink_args*>(v);
    rootfs_node* node = VTORN(ap->a_vp);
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
int rootfs_readdir(void* v) {
    auto* ap = static_cast<vop_readdir_args*>(v);
    rootfs_node* dir = VTORN(ap->a_vp);
    uio* uio = ap->a_uio;
    if (dir->rn_type != VDIR) return ENOTDIR;
    if (uio->uio_offset < 0) return EINVAL;
    int64_t index = 0;
    rootfs_node* k = dir->rn_kids;
    int error = 0;
    bool eof = true;
    for (int64_t i = 0;; i++) {
        const char* name;
        rootfs_node* who;
        if (i == 0) {
            name = ".";
            who = dir;
        } else if (i == 1) {
            name = "..";
            who = dir->rn_parent;
        } else {
            if (k == nullptr) break;
            name = k->rn_name;
            who = k;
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

// A device node's switch; null when the device is gone.
cdevsw* node_devsw(vnode* vp) { return vp->v_rdev != nullptr ? devsw(vp->v_rdev) : nullptr; }

int rootfs_open(void* v) {
    auto* ap = static_cast<vop_open_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_type == VCHR) {
        cdevsw* sw = node_devsw(vp);
        return sw != nullptr ? sw->d_open(vp->v_rdev, ap->a_mode, CHR_DEVTYPE, ap->a_p) : ENXIO;
    }
    rootfs_node* node = VTORN(vp);
    return (ap->a_mode & FWRITE) && node->rn_capacity == 0 && (node->rn_flags & RN_GROWS) == 0 ? EROFS : 0;
}

int rootfs_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_type != VCHR) return 0;
    cdevsw* sw = node_devsw(vp);
    if (sw == nullptr) return 0;
    // A terminal closes with its last user (a session keeping it as its controlling terminal
    // counts), or when it is revoked.
    if ((sw->d_flags & D_TYPEMASK) == D_TTY && vp->v_usecount > 1 && !(vp->v_flag & VXLOCK)) return 0;
    return sw->d_close(vp->v_rdev, ap->a_fflag, CHR_DEVTYPE, ap->a_p);
}

bool read_only(const rootfs_node* node) {
    return node->rn_type == VREG && node->rn_capacity == 0 && (node->rn_flags & RN_GROWS) == 0;
}

// The owner's, the group's or the others' bits, by who asks; the superuser needs no bit but
// an execute bit somewhere to execute. No credential: the kernel itself.
int rootfs_access(void* v) {
    auto* ap = static_cast<vop_access_args*>(v);
    rootfs_node* node = VTORN(ap->a_vp);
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

int rootfs_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    rootfs_node* node = VTORN(ap->a_vp);
    vattr* va = ap->a_vap;
    vattr_null(va);
    va->va_type = node->rn_type;
    va->va_mode = node->rn_mode;
    va->va_nlink = node->rn_type == VDIR ? 2 : 1;
    va->va_fileid = static_cast<int32_t>(node->rn_fileid);
    va->va_fsid = ap->a_vp->v_mount != nullptr ? static_cast<uint32_t>(ap->a_vp->v_mount->mnt_stat.f_fsid.val[0]) : 0;
    va->va_uid = node->rn_uid;
    va->va_gid = node->rn_gid;
    va->va_size = node->rn_size;
    va->va_bytes = node->rn_size;
    va->va_blocksize = PAGE_SIZE;
    va->va_flags = 0;
    va->va_rdev = node->rn_dev != nullptr ? dev2udev(node->rn_dev) : NOUDEV;
    return 0;
}

// Only truncation to empty, which open with O_TRUNC asks for.
int rootfs_setattr(void* v) {
    auto* ap = static_cast<vop_setattr_args*>(v);
    rootfs_node* node = VTORN(ap->a_vp);
    if (ap->a_vap->va_size == static_cast<uint64_t>(VNOVAL)) return 0;
    if (ap->a_vap->va_size != 0) return EOPNOTSUPP;
    if (node->rn_type == VREG && !read_only(node)) node->rn_size = 0;
    return 0;
}

// Room for a write from start to end in a file that grows, a gap before it zeroed (the
// buffer held other bytes); EFBIG past the bound.
[[nodiscard]] int memfile_grow(rootfs_node* node, uint64_t start, uint64_t end) {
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

int rootfs_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    rootfs_node* node = VTORN(ap->a_vp);
    uio* uio = ap->a_uio;
    if (uio->uio_offset < 0) return EINVAL;
    if (node->rn_type == VDIR) return EISDIR;
    auto off = static_cast<uint64_t>(uio->uio_offset);
    if (off >= node->rn_size || uio->uio_resid <= 0) return 0;
    auto n = static_cast<int>(min<uint64_t>(static_cast<uint32_t>(uio->uio_resid), node->rn_size - off));
    return uiomove(node->rn_bytes + off, n, uio);
}

int rootfs_write(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    rootfs_node* node = VTORN(ap->a_vp);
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
    node->rn_size = max<uint32_t>(node->rn_size, static_cast<uint32_t>(off + static_cast<uint32_t>(before - uio->uio_resid)));
    return error;
}

int rootfs_advlock(void* v) {
    auto* ap = static_cast<vop_advlock_args*>(v);
    rootfs_node* node = VTORN(ap->a_vp);
    advlock_args a{ap->a_id, ap->a_op, ap->a_fl, ap->a_flags};
    return lf_advlock(&a, &node->rn_lockf, node->rn_size);
}

int rootfs_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    if (rootfs_node* node = VTORN(vp); node != nullptr && node->rn_vnode == vp) node->rn_vnode = nullptr;
    vp->v_data = nullptr;
    return 0;
}

int rootfs_print(void* v) {
    rootfs_node* node = VTORN(static_cast<vop_print_args*>(v)->a_vp);
    printf("tag VT_MFS, root stand-in node %s, fileid %u\n", node->rn_name, node->rn_fileid);
    return 0;
}

const vnodeopv_entry_desc rootfs_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_lookup_desc, rootfs_lookup},
    {&vop_create_desc, rootfs_create},
    {&vop_mkdir_desc, rootfs_mkdir},
    {&vop_symlink_desc, rootfs_symlink},
    {&vop_readlink_desc, rootfs_readlink},
    {&vop_readdir_desc, rootfs_readdir},
    {&vop_mknod_desc, rootfs_create},
    {&vop_open_desc, rootfs_open},
    {&vop_close_desc, rootfs_close},
    {&vop_access_desc, rootfs_access},
    {&vop_getattr_desc, rootfs_getattr},
    {&vop_setattr_desc, rootfs_setattr},
    {&vop_read_desc, rootfs_read},
    {&vop_write_desc, rootfs_write},
    {&vop_advlock_desc, rootfs_advlock},
    {&vop_inactive_desc, vop_null},
    {&vop_reclaim_desc, rootfs_reclaim},
    {&vop_print_desc, rootfs_print},
    {nullptr, nullptr},
};
vnodeopv_desc rootfs_vnodeop_opv_desc = {&rootfs_vnodeop_p, rootfs_vnodeop_entries};

const vnodeopv_entry_desc rootfs_fifoop_entries[] = {
    {&vop_default_desc, fifo_vnoperate},
    {&vop_access_desc, rootfs_access},
    {&vop_getattr_desc, rootfs_getattr},
    {&vop_setattr_desc, rootfs_setattr},
    {&vop_reclaim_desc, rootfs_reclaim},
    {nullptr, nullptr},
};
vnodeopv_desc rootfs_fifoop_opv_desc = {&rootfs_fifoop_p, rootfs_fifoop_entries};

int rootfs_root(mount*, vnode** vpp) { return node_vnode(&root_node, vpp); }

int rootfs_statfs(mount* mp, statfs* sbp, proc*) {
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

vfsops rootfs_vfsops = {
    vfs_stdmount, vfs_stdstart, vfs_stdunmount, rootfs_root, vfs_stdquotactl, rootfs_statfs, vfs_stdsync,
    vfs_stdvget, vfs_stdfhtovp, vfs_stdcheckexp, vfs_stdvptofh, vfs_stdinit, vfs_stduninit, vfs_stdextattrctl,
};
vfsconf rootfs_vfsconf = {&rootfs_vfsops, "rootstandin", 0, 0, 0, nullptr};

// The device file system's own creation hook, which this one passes every device on to.
void (*devfs_tree_hook)(specinfo*, uid_t, gid_t, int);

// The creation hook, in front of the device file system's until its mounts serve /dev: a node
// for the device under its name; a name made again points to the newest record.
void devnode_create(specinfo* dev, uid_t uid, gid_t gid, int perms) {
    if (devfs_tree_hook != nullptr) devfs_tree_hook(dev, uid, gid, perms);
    char path[sizeof DEV_DIR + SPECNAMELEN];
    snprintf(path, sizeof path, "%s%s", DEV_DIR, dev->si_name);
    const char* leaf;
    size_t len;
    rootfs_node* dir = parent_of(path, &leaf, &len, true);
    rootfs_node* node = dir != nullptr ? find_child(dir, leaf, len) : nullptr;
    if (node == nullptr && dir != nullptr) node = make_node(dir, leaf, len, VCHR, nullptr, 0, 0, 0);
    if (node == nullptr || node->rn_type == VDIR) {
        printf("devfs: no node for %s\n", path);
        return;
    }
    if (node->rn_vnode != nullptr && node->rn_dev != dev) vgone(node->rn_vnode);  // the old record's
    node->rn_type = VCHR;
    node->rn_dev = dev;
    node->rn_mode = static_cast<uint32_t>(perms);
    node->rn_uid = uid;
    node->rn_gid = gid;
}

// After the device file system's start-up, which made the back plane and its hook.
void devnode_sinit(void*) {
    devfs_tree_hook = devfs_create_hook;
    devfs_create_hook = devnode_create;
}
SYSINIT(devfs_standin, STARTUP_DEVFS, STARTUP_ORDER_SECOND, devnode_sinit, nullptr);

void rootfs_sinit(void*) { vfs_standin_start(); }
SYSINIT(rootfs_standin, STARTUP_VFS, STARTUP_ORDER_SECOND, rootfs_sinit, nullptr);

}  // namespace

void vfs_standin_start() {
    if (root_mount != nullptr) return;
    vfsinit();
    vfs_add_vnodeops(&default_vnodeop_opv_desc);
    vfs_add_vnodeops(&dead_vnodeop_opv_desc);
    vfs_add_vnodeops(&rootfs_vnodeop_opv_desc);
    vfs_add_vnodeops(&fifo_vnodeop_opv_desc);
    vfs_add_vnodeops(&rootfs_fifoop_opv_desc);
    if (vfs_register(&rootfs_vfsconf) != 0) panic("rootfs stand-in: cannot register");
    mount* mp;
    if (vfs_rootmountalloc(rootfs_vfsconf.vfc_name, "rootstandin", &mp) != 0) panic("rootfs stand-in: no mount");
    mp->mnt_flag &= ~MNT_RDONLY;  // memory files are written
    mp->mnt_flag |= MNT_LOCAL | MNT_ROOTFS;
    vfs_getnewfsid(mp);
    root_mount = mp;
    mountlist.insert_head(mp);
    rootvfs = mp;
    vfs_unbusy(mp, curproc);
    if (VFS_ROOT(mp, &rootvnode) != 0) panic("rootfs stand-in: no root");
    // Programs put their sockets and FIFOs here, whoever they run as.
    if (make_node(&root_node, "tmp", 3, VDIR, nullptr, 0, 0, 01777) == nullptr) panic("rootfs stand-in: no /tmp");
}

vnode* vfs_standin_add(const char* path, void* data, uint32_t size, uint32_t capacity, uint32_t mode) {
    vfs_standin_start();
    const char* leaf;
    size_t len;
    rootfs_node* dir = parent_of(path, &leaf, &len, true);
    if (dir == nullptr || find_child(dir, leaf, len) != nullptr) return nullptr;
    rootfs_node* node = make_node(dir, leaf, len, VREG, data, size, capacity, mode);
    vnode* vp;
    if (node == nullptr) return nullptr;
    if (node_vnode(node, &vp) != 0) {
        forget_node(node);
        return nullptr;
    }
    return vp;
}

void vfs_standin_remove(vnode* vp) {
    rootfs_node* node = VTORN(vp);
    vgone(vp);
    vrele(vp);
    if (node != nullptr) forget_node(node);
}

uint32_t vfs_standin_size(vnode* vp) { return vp->v_op == rootfs_vnodeop_p ? VTORN(vp)->rn_size : 0; }

bool vfs_standin_fixed(vnode* vp) { return vp->v_op == rootfs_vnodeop_p && read_only(VTORN(vp)); }

void vfs_standin_make_growing(vnode* vp, uid_t uid, gid_t gid) {
    rootfs_node* node = VTORN(vp);
    if ((node->rn_flags & RN_GROWS) == 0) {  // bytes it did not own are left to their owner
        node->rn_bytes = nullptr;
        node->rn_capacity = 0;
    }
    node->rn_flags |= RN_GROWS;
    node->rn_uid = uid;
    node->rn_gid = gid;
    node->rn_size = 0;
}

bool vfs_standin_growing(vnode* vp) {
    return vp->v_op == rootfs_vnodeop_p && vp->v_type == VREG && (VTORN(vp)->rn_flags & RN_GROWS);
}

}  // namespace rk
