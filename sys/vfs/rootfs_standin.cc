// Stand-in for the root file system: waits for the root mount of the disk file-system issue.
// One flat table of whole-path names under a root directory: the programs the loader
// preloaded as type "exec" (the module name is the path), the memory files the kernel
// registered, a node "/dev/NAME" per named device (a creation hook in front of the device
// file system's) and the socket nodes local sockets create. Nothing unlinks but the kernel. A node gets a
// vnode at lookup; an unused vnode may be recycled and the node gets a new one next time.
// Process context only.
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
#include "vfs/mount.h"
#include "vfs/vnode.h"
#include "vm/vm_object.h"

namespace rk {

MALLOC_DEFINE(M_MEMFILE, "memfile");

namespace {

constexpr uint32_t RN_GROWS = 0x1;  // owns its bytes and grows as written

struct rootfs_node {
    char* rn_name;
    uint8_t* rn_bytes;
    uint32_t rn_size;
    uint32_t rn_capacity;  // writable files: room behind rn_bytes; 0: read-only
    uint32_t rn_mode;
    uid_t rn_uid;
    gid_t rn_gid;
    vtype rn_type;
    uint32_t rn_flags;
    specinfo* rn_dev;
    lockf* rn_lockf;
    vnode* rn_vnode;
};

// The descriptor devices alone name 67; socket nodes are never removed yet.
constexpr int MAX_FILES = 160;
constexpr uint32_t PRELOAD_MODE = 0555;  // preloaded programs: root's, executable, read-only
constexpr uint32_t MEMFILE_MAX = 32u << 20;  // a growing memory file takes kernel memory
constexpr int CHR_DEVTYPE = 0020000;  // the mode a device's open and close are told
constexpr char DEV_DIR[] = "/dev/";

rootfs_node* files[MAX_FILES];
rootfs_node root_node = {const_cast<char*>("/"), nullptr, 0, 0, 0555, 0, 0, VDIR, 0, nullptr, nullptr, nullptr};
vop_t** rootfs_vnodeop_p;
mount* root_mount;

rootfs_node* VTORN(vnode* vp) { return static_cast<rootfs_node*>(vp->v_data); }

rootfs_node* find_node(const char* path) {
    for (rootfs_node* n : files)
        if (n != nullptr && strcmp(n->rn_name, path) == 0) return n;
    return nullptr;
}

rootfs_node* make_node(const char* path, vtype type, void* data, uint32_t size, uint32_t capacity, uint32_t mode) {
    int slot = 0;
    while (slot < MAX_FILES && files[slot] != nullptr) slot++;
    if (slot == MAX_FILES) return nullptr;
    size_t n = strlen(path) + 1;
    auto* node = static_cast<rootfs_node*>(malloc(sizeof(rootfs_node) + n, M_MEMFILE, M_WAITOK | M_ZERO));
    node->rn_name = reinterpret_cast<char*>(node + 1);
    memcpy(node->rn_name, path, n);
    node->rn_type = type;
    node->rn_bytes = static_cast<uint8_t*>(data);
    node->rn_size = size;
    node->rn_capacity = capacity;
    node->rn_mode = mode;
    files[slot] = node;
    return node;
}

void forget_node(rootfs_node* node) {
    for (rootfs_node*& slot : files)
        if (slot == node) slot = nullptr;
    if ((node->rn_flags & RN_GROWS) && node->rn_bytes != nullptr) free(node->rn_bytes, M_MEMFILE);
    free(node, M_MEMFILE);
}

// A preloaded program of that path, given a node on its first use.
rootfs_node* from_preload(const char* path) {
    caddr_t mod = preload_search_by_name(path);
    if (mod == nullptr) return nullptr;
    caddr_t type = preload_search_info(mod, MODINFO_TYPE);
    caddr_t addr = preload_search_info(mod, MODINFO_ADDR);
    caddr_t size = preload_search_info(mod, MODINFO_SIZE);
    if (type == nullptr || strcmp(type, "exec") != 0 || addr == nullptr || size == nullptr) return nullptr;
    void* data = reinterpret_cast<void*>(*reinterpret_cast<vm_offset_t*>(addr));
    return make_node(path, VREG, data, *reinterpret_cast<uint32_t*>(size), 0, PRELOAD_MODE);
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
    if (int error = getnewvnode(VT_MFS, root_mount, rootfs_vnodeop_p, &vp); error != 0) return error;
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

int rootfs_lookup(void* v) {
    auto* ap = static_cast<vop_lookup_args*>(v);
    componentname* cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    rootfs_node* node = find_node(cnp->cn_nameptr);
    if (node == nullptr) node = from_preload(cnp->cn_nameptr);
    if (node == nullptr) return cnp->cn_nameiop == CREATE ? EJUSTRETURN : ENOENT;
    return node_vnode(node, ap->a_vpp);
}

int rootfs_create(void* v) {
    auto* ap = static_cast<vop_create_args*>(v);
    rootfs_node* node = make_node(ap->a_cnp->cn_pnbuf, ap->a_vap->va_type, nullptr, 0, 0, ap->a_vap->va_mode);
    if (node == nullptr) return ENOSPC;
    set_owner(node, ap->a_cnp->cn_proc);
    if (int error = node_vnode(node, ap->a_vpp); error != 0) {
        forget_node(node);
        return error;
    }
    return 0;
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
    va->va_nlink = 1;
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
    printf("tag VT_MFS, root stand-in file %s\n", node->rn_name);
    return 0;
}

const vnodeopv_entry_desc rootfs_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_lookup_desc, rootfs_lookup},
    {&vop_create_desc, rootfs_create},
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
    rootfs_node* node = find_node(path);
    if (node == nullptr) node = make_node(path, VCHR, nullptr, 0, 0, 0);
    if (node == nullptr) {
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
}

vnode* vfs_standin_add(const char* path, void* data, uint32_t size, uint32_t capacity, uint32_t mode) {
    vfs_standin_start();
    if (find_node(path) != nullptr) return nullptr;
    rootfs_node* node = make_node(path, VREG, data, size, capacity, mode);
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

// Whole-path lookup in the root stand-in through its lookup operation. The flat table has no
// directories: "/" itself is not a name.
int namei(nameidata* nd) {
    vfs_standin_start();
    auto* buf = static_cast<char*>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
    int error = 0;
    size_t len = 0;
    if (nd->ni_segflg == UIO_SYSSPACE) {
        len = strlcpy(buf, nd->ni_dirp, MAXPATHLEN) + 1;
        if (len > MAXPATHLEN) error = ENAMETOOLONG;
    } else {
        error = copyinstr(nd->ni_dirp, buf, MAXPATHLEN, &len);
    }
    if (error == 0 && buf[0] == '\0') error = ENOENT;
    const char* last = buf;
    for (const char* c = buf; *c != '\0'; c++)
        if (*c == '/') last = c + 1;
    componentname cn = {nd->ni_nameiop, nd->ni_flags | ISLASTCN, nd->ni_proc,
                        nd->ni_proc != nullptr ? proc_ucred(nd->ni_proc) : nullptr, buf, buf, strlen(buf)};
    vnode* vp = nullptr;
    if (error == 0) error = VOP_LOOKUP(rootvnode, &vp, &cn);
    if (error == EJUSTRETURN) {
        // A free name to create: the caller makes it with VOP_CREATE from the kept path.
        nd->ni_vp = nullptr;
        nd->ni_dvp = nullptr;
        nd->ni_pnbuf = buf;
        return 0;
    }
    if (error != 0) {
        free(buf, M_TEMP);
        return error;
    }
    if (nd->ni_flags & LOCKLEAF) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, nd->ni_proc);
    nd->ni_vp = vp;
    nd->ni_pnbuf = buf;
    nd->ni_cnd_nameptr = last;
    nd->ni_cnd_namelen = strlen(last);
    if ((nd->ni_flags & SAVENAME) == 0) NDFREE(nd, NDF_ONLY_PNBUF);
    return 0;
}

void NDFREE(nameidata* nd, uint32_t) {
    if (nd->ni_pnbuf != nullptr) free(nd->ni_pnbuf, M_TEMP);
    nd->ni_pnbuf = nullptr;
    nd->ni_cnd_nameptr = nullptr;
}

// The create of a name namei left free: a node of va_type and va_mode under the kept path,
// owned by the creator; the vnode comes back referenced and locked.
int VOP_CREATE(vnode* dvp, vnode** vpp, nameidata* nd, vattr* vap) {
    if (nd->ni_pnbuf == nullptr) return EINVAL;
    if (dvp == nullptr) dvp = rootvnode;
    componentname cn = {CREATE, nd->ni_flags, nd->ni_proc, nullptr, nd->ni_pnbuf, nd->ni_pnbuf, strlen(nd->ni_pnbuf)};
    if (int error = VOP_CREATE(dvp, vpp, &cn, vap); error != 0) return error;
    (void)vn_lock(*vpp, LK_EXCLUSIVE | LK_RETRY, nd->ni_proc);
    return 0;
}

}  // namespace rk
