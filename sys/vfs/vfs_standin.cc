// Stand-in for the vnode layer: waiting for the file-system issue. Paths name whole files:
// the ones the loader preloaded as type "exec" (their module name is the path), the
// memory files the kernel registered, a node "/dev/NAME" for each named device (the device
// file system's creation hook) and the socket nodes local sockets created. One vnode per
// file, created at its first lookup and kept (nothing unlinks yet); no directories, links or
// file systems. Runs in process context only.
#include "kern/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/linker_preload.h"
#include "kern/lockf.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/proc/ucred.h"
#include "vfs/vnode.h"
#include "vm/vm_object.h"

namespace rk {

MALLOC_DEFINE(M_MEMFILE, "memfile");

namespace {

// The descriptor devices alone name 67; socket nodes are never removed yet.
constexpr int MAX_FILES = 160;
constexpr uint32_t PRELOAD_MODE = 0555;  // preloaded programs: root's, executable, read-only
vnode* files[MAX_FILES];

vnode* find_file(const char* path) {
    for (vnode* vp : files)
        if (vp != nullptr && strcmp(vp->v_sname, path) == 0) return vp;
    return nullptr;
}

int slot_for_new() {
    for (int i = 0; i < MAX_FILES; i++)
        if (files[i] == nullptr) return i;
    return -1;
}

vnode* make_vnode(const char* path, void* data, uint32_t size, uint32_t capacity, uint32_t mode) {
    int slot = slot_for_new();
    if (slot < 0) return nullptr;
    size_t n = strlen(path) + 1;
    auto* vp = static_cast<vnode*>(malloc(sizeof(vnode) + n, M_VNODE, M_WAITOK | M_ZERO));
    char* name = reinterpret_cast<char*>(vp + 1);
    memcpy(name, path, n);
    vp->v_sname = name;
    vp->v_type = VREG;
    vp->v_bytes = static_cast<uint8_t*>(data);
    vp->v_size = size;
    vp->v_capacity = capacity;
    vp->v_mode = mode;
    files[slot] = vp;
    return vp;
}

// A preloaded program of that path, given a vnode on its first use.
vnode* from_preload(const char* path) {
    caddr_t mod = preload_search_by_name(path);
    if (mod == nullptr) return nullptr;
    caddr_t type = preload_search_info(mod, MODINFO_TYPE);
    caddr_t addr = preload_search_info(mod, MODINFO_ADDR);
    caddr_t size = preload_search_info(mod, MODINFO_SIZE);
    if (type == nullptr || strcmp(type, "exec") != 0 || addr == nullptr || size == nullptr) return nullptr;
    void* data = reinterpret_cast<void*>(*reinterpret_cast<vm_offset_t*>(addr));
    return make_vnode(path, data, *reinterpret_cast<uint32_t*>(size), 0, PRELOAD_MODE);
}

constexpr char DEV_DIR[] = "/dev/";
constexpr int CHR_DEVTYPE = 0020000;  // the mode a device's open and close are told

// The creation hook: a node for the device under its name; a name made again points to
// the newest record.
void devnode_create(specinfo* dev, uid_t uid, gid_t gid, int perms) {
    char path[sizeof DEV_DIR + SPECNAMELEN];
    snprintf(path, sizeof path, "%s%s", DEV_DIR, dev->si_name);
    vnode* vp = find_file(path);
    if (vp == nullptr) vp = make_vnode(path, nullptr, 0, 0, 0);
    if (vp == nullptr) {
        printf("devfs: no node for %s\n", path);
        return;
    }
    vp->v_type = VCHR;
    vp->v_rdev = dev;
    vp->v_mode = static_cast<uint32_t>(perms);
    vp->v_uid = uid;
    vp->v_gid = gid;
    dev->si_devfs = vp;
}

void devnode_sinit(void*) { devfs_create_hook = devnode_create; }
SYSINIT(devfs_standin, STARTUP_DEVFS, STARTUP_ORDER_FIRST, devnode_sinit, nullptr);

// The switch behind a device node; null when the device is gone.
cdevsw* node_devsw(vnode* vp) { return vp->v_rdev != nullptr ? devsw(vp->v_rdev) : nullptr; }

}  // namespace

vnode* vfs_standin_add(const char* path, void* data, uint32_t size, uint32_t capacity, uint32_t mode) {
    if (find_file(path) != nullptr) return nullptr;
    return make_vnode(path, data, size, capacity, mode);
}

void vfs_standin_remove(vnode* vp) {
    for (vnode*& slot : files)
        if (slot == vp) slot = nullptr;
    if (vm_object* obj = vp->v_object) {
        obj->ref_count--;
        vm_object_terminate(obj);
    }
    if ((vp->v_flag & VGROWS) && vp->v_bytes != nullptr) free(vp->v_bytes, M_MEMFILE);
    free(vp, M_VNODE);
}

int vfs_object_create(vnode* vp, proc*, cred*) {
    if (vp->v_type != VREG || vp->v_capacity != 0 || vp->v_object != nullptr) return 0;
    vm_object* obj = vm_object_allocate(OBJT_VNODE, atop(round_page(vp->v_size)));
    obj->handle = vp;
    obj->un_pager.vnp.vnp_size = vp->v_size;
    vp->v_object = obj;
    return 0;
}

int vget(vnode* vp, uint32_t, proc*) {
    if (vp->v_flag & VXLOCK) return ENOENT;
    vp->v_usecount++;
    return 0;
}

void vrele(vnode* vp) {
    if (vp->v_usecount > 0) vp->v_usecount--;
}

void vref(vnode* vp) { vp->v_usecount++; }

void vput(vnode* vp) {
    vp->v_locked = false;
    if (vp->v_usecount < 1) panic("vput: negative use cnt");
    vp->v_usecount--;
}

int vn_lock(vnode* vp, uint32_t, proc*) {
    vp->v_locked = true;
    return 0;
}

int VOP_UNLOCK(vnode* vp, uint32_t, proc*) {
    vp->v_locked = false;
    return 0;
}

// No file system answers path-configuration questions yet.
int VOP_PATHCONF(vnode*, int, int32_t*) { return EINVAL; }

int VOP_ADVLOCK(vnode* vp, void* id, int op, flock* fl, int flags) {
    advlock_args a{id, op, fl, flags};
    return lf_advlock(&a, &vp->v_lockf, vp->v_size);
}

int VOP_GETATTR(vnode* vp, vattr* va, cred*, proc*) {
    *va = vattr{};
    va->va_type = vp->v_type;
    va->va_mode = vp->v_mode;
    va->va_nlink = 1;
    va->va_uid = vp->v_uid;
    va->va_gid = vp->v_gid;
    va->va_size = vp->v_size;
    va->va_flags = 0;
    return 0;
}

// The owner's, the group's or the others' bits, by who asks; the superuser needs no bit but
// an execute bit somewhere to execute. No credential: the kernel itself.
int VOP_ACCESS(vnode* vp, int mode, cred* cr, proc* p) {
    if ((mode & VWRITE) && vp->v_type == VREG && vp->v_capacity == 0) return EROFS;
    if (cr == nullptr && p != nullptr && p->p_cred != nullptr) cr = p->p_cred->pc_ucred;
    auto want = static_cast<uint32_t>(mode & (VEXEC | VWRITE | VREAD));
    if (cr == nullptr) return 0;
    if (cr->cr_uid == 0)
        return (want & VEXEC) == 0 || vp->v_type == VDIR || (vp->v_mode & VEXEC_ANY) ? 0 : EACCES;
    uint32_t granted = vp->v_mode;  // owner's bits in place
    if (static_cast<uint32_t>(cr->cr_uid) != vp->v_uid)
        granted = groupmember(static_cast<int32_t>(vp->v_gid), cr) ? vp->v_mode << 3 : vp->v_mode << 6;
    return (granted & want) == want ? 0 : EACCES;
}

int VOP_OPEN(vnode* vp, int mode, cred*, proc* p) {
    if (vp->v_type == VCHR) {
        cdevsw* sw = node_devsw(vp);
        return sw != nullptr ? sw->d_open(vp->v_rdev, mode, CHR_DEVTYPE, p) : ENXIO;
    }
    return (mode & FWRITE) && vp->v_capacity == 0 ? EROFS : 0;
}

int VOP_CLOSE(vnode* vp, int mode, cred*, proc* p) {
    if (vp->v_type != VCHR) return 0;
    cdevsw* sw = node_devsw(vp);
    return sw != nullptr ? sw->d_close(vp->v_rdev, mode, CHR_DEVTYPE, p) : 0;
}

int namei(nameidata* nd) {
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
    vnode* vp = nullptr;
    if (error == 0 && (vp = find_file(buf)) == nullptr && (vp = from_preload(buf)) == nullptr) error = ENOENT;
    if (error == ENOENT && nd->ni_nameiop == CREATE) {
        // A free name to create: the caller makes it with VOP_CREATE from the kept path.
        nd->ni_vp = nullptr;
        nd->ni_pnbuf = buf;
        return 0;
    }
    if (error != 0) {
        free(buf, M_TEMP);
        return error;
    }
    vref(vp);
    if (nd->ni_flags & LOCKLEAF) (void)vn_lock(vp, LK_EXCLUSIVE, nd->ni_proc);
    nd->ni_vp = vp;
    nd->ni_pnbuf = buf;
    const char* last = buf;
    for (const char* c = buf; *c != '\0'; c++)
        if (*c == '/') last = c + 1;
    nd->ni_cnd_nameptr = last;
    nd->ni_cnd_namelen = strlen(nd->ni_cnd_nameptr);
    if ((nd->ni_flags & SAVENAME) == 0) NDFREE(nd, NDF_ONLY_PNBUF);
    return 0;
}

void NDFREE(nameidata* nd, uint32_t) {
    if (nd->ni_pnbuf != nullptr) free(nd->ni_pnbuf, M_TEMP);
    nd->ni_pnbuf = nullptr;
    nd->ni_cnd_nameptr = nullptr;
}

int VOP_CREATE(vnode*, vnode** vpp, nameidata* nd, vattr* vap) {
    if (nd->ni_pnbuf == nullptr) return EINVAL;
    vnode* vp = vfs_standin_add(nd->ni_pnbuf, nullptr, 0, 0, vap->va_mode);
    if (vp == nullptr) return ENOSPC;
    vp->v_type = vap->va_type;
    proc* p = nd->ni_proc;
    if (p != nullptr && p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr) {  // the creator owns it
        vp->v_uid = static_cast<uid_t>(p->p_cred->pc_ucred->cr_uid);
        vp->v_gid = static_cast<gid_t>(p->p_cred->pc_ucred->cr_groups[0]);
    }
    vref(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE, nd->ni_proc);
    *vpp = vp;
    return 0;
}

namespace {

constexpr uint32_t MEMFILE_MAX = 32u << 20;  // a growing memory file takes kernel memory

// Room for a write from `start` to `end` in a file that grows, a gap before it zeroed (the
// buffer held other bytes); EFBIG past the bound.
[[nodiscard]] int memfile_grow(vnode* vp, uint64_t start, uint64_t end) {
    if (end > MEMFILE_MAX) return EFBIG;
    if (end > vp->v_capacity) {
        auto room = max<uint32_t>(static_cast<uint32_t>(round_page(end)), min(MEMFILE_MAX, 2 * vp->v_capacity));
        auto* data = static_cast<uint8_t*>(malloc(room, M_MEMFILE, M_WAITOK));
        if (vp->v_bytes != nullptr) {
            memcpy(data, vp->v_bytes, vp->v_size);
            free(vp->v_bytes, M_MEMFILE);
        }
        vp->v_bytes = data;
        vp->v_capacity = room;
    }
    if (start > vp->v_size) memset(vp->v_bytes + vp->v_size, 0, static_cast<size_t>(start - vp->v_size));
    return 0;
}

}  // namespace

int vn_rdwr(uio_rw rw, vnode* vp, void* base, int len, off_t offset, uio_seg seg, int, cred*, int* resid, proc*) {
    if (len < 0 || offset < 0) return EINVAL;
    if (rw == UIO_WRITE && (vp->v_flag & VGROWS)) {
        auto start = static_cast<uint64_t>(offset);
        if (int error = memfile_grow(vp, start, start + static_cast<uint32_t>(len)); error != 0) return error;
    }
    uint32_t limit = rw == UIO_READ ? vp->v_size : vp->v_capacity;
    if (rw == UIO_WRITE && vp->v_capacity == 0) return EROFS;
    uint32_t n = offset >= limit ? 0 : min<uint64_t>(static_cast<uint64_t>(len), limit - offset);
    uint8_t* file = vp->v_bytes + offset;
    int error = 0;
    if (n != 0) {
        if (seg == UIO_SYSSPACE)
            memcpy(rw == UIO_READ ? base : file, rw == UIO_READ ? file : base, n);
        else
            error = rw == UIO_READ ? copyout(file, base, n) : copyin(base, file, n);
    }
    if (error != 0) return error;
    if (rw == UIO_WRITE) vp->v_size = max<uint32_t>(vp->v_size, static_cast<uint32_t>(offset) + n);
    if (resid != nullptr)
        *resid = len - static_cast<int>(n);
    else if (n != static_cast<uint32_t>(len))
        return EIO;
    return 0;
}

}  // namespace rk
