// Directory operations of the device file system: reading entries (with resumable byte
// offsets), removing, linking and renaming names, and symbolic links. Process context; the
// tree changes without sleeping.
#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_vnops.h"

#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

// A directory entry as user space reads it.
struct devfs_dirent {
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[DEVMAXNAMESIZE];
};
static_assert(offsetof(devfs_dirent, d_name) == 8, "user space reads this layout");

enum : uint8_t { DT_UNKNOWN = 0, DT_CHR = 2, DT_DIR = 4, DT_BLK = 6, DT_LNK = 10, DT_WHT = 14 };
constexpr uint8_t DT_DDEV = 12;

devfs_node* VTODN(vnode* vp) { return static_cast<devfs_node*>(vp->v_data); }

uint8_t entry_type(const devfs_node* dnp) {
    switch (dnp->type) {
    case DEV_BDEV: return DT_BLK;
    case DEV_CDEV: return DT_CHR;
    case DEV_DDEV: return DT_DDEV;
    case DEV_DIR: return DT_DIR;
    case DEV_SLNK: return DT_LNK;
    default: return DT_UNKNOWN;
    }
}

// Emits the directory's records from the byte position pos onwards, each only when it starts
// at or after the caller's offset; stops at the first that does not fit.
struct DirReader {
    uio* uio;
    off_t start;
    off_t pos = 0;
    bool full = false;

    int emit(uint32_t fileno, uint8_t type, const char* name) {
        if (full) return 0;
        size_t len = strlen(name);
        auto reclen = static_cast<uint16_t>(DEVFS_DIRENT_OVERHEAD + ((len + 4) & ~size_t{3}));
        if (pos < start) {
            pos += reclen;
            return 0;
        }
        if (reclen > uio->uio_resid) {
            full = true;
            return 0;
        }
        devfs_dirent d{};
        d.d_fileno = fileno;
        d.d_reclen = reclen;
        d.d_type = type;
        d.d_namlen = static_cast<uint8_t>(len);
        memcpy(d.d_name, name, len);
        if (int error = uiomove(&d, reclen, uio); error != 0) return error;
        pos += reclen;
        return 0;
    }
};

// The name of dnp in dir that cnp names.
devfs_name* name_in(devfs_node* dir, const componentname* cnp, const devfs_node* dnp) {
    char name[DEVMAXNAMESIZE];
    if (!devfs_component(cnp, name)) return nullptr;
    devfs_name* nm = dev_findname(dir, name);
    return nm != nullptr && nm->dnp == dnp ? nm : nullptr;
}

// In a sticky directory only the superuser and the owners of the directory or the node may
// take a name away.
bool sticky_refuses(const devfs_node* dir, const devfs_node* dnp, const cred* cr) {
    if ((dir->mode & VSVTX) == 0 || cr == nullptr) return false;
    auto uid = static_cast<uint32_t>(cr->cr_uid);
    return uid != 0 && uid != dir->uid && uid != dnp->uid;
}

bool full_directory(const devfs_node* dnp) {
    if (dnp->type != DEV_DIR || dnp->links <= 2) return false;
    printf("nlink = %d\n", dnp->links);
    return true;
}

}  // namespace

int devfs_readdir(void* v) {
    auto* ap = static_cast<vop_readdir_args*>(v);
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (ap->a_vp->v_type != VDIR) return ENOTDIR;
    devfs_node* dir = VTODN(ap->a_vp);
    uio* uio = ap->a_uio;
    if (uio->uio_offset < 0 || uio->uio_resid < 0) return EINVAL;
    getnanotime(&dir->atime);
    DirReader r{uio, uio->uio_offset};
    devfs_node* parent = dir->by.Dir.parent != nullptr ? dir->by.Dir.parent : dir;
    int error = r.emit(dir->fileid, DT_DIR, ".");
    if (error == 0) error = r.emit(parent->fileid, DT_DIR, "..");
    for (devfs_name* nm = dir->by.Dir.dirlist; nm != nullptr && error == 0 && !r.full; nm = nm->next)
        error = r.emit(nm->dnp->fileid, entry_type(nm->dnp), nm->name);
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = !r.full;
    uio->uio_offset = max(r.pos, r.start);
    return error;
}

int devfs_remove(void* v) {
    auto* ap = static_cast<vop_remove_args*>(v);
    devfs_node* dir = VTODN(ap->a_dvp);
    devfs_node* dnp = VTODN(ap->a_vp);
    componentname* cnp = ap->a_cnp;
    if (ap->a_vp->v_tag != VT_DEVFS || dir == nullptr || dnp == nullptr) return EXDEV;
    if (devfs_names_dot(cnp)) return EINVAL;
    devfs_name* nm = name_in(dir, cnp, dnp);
    if (nm == nullptr) return ENOENT;
    getnanotime(&dir->mtime);
    if (sticky_refuses(dir, dnp, devfs_cn_cred(cnp))) return EPERM;
    if (full_directory(dnp)) return ENOTEMPTY;
    return dev_free_name(nm);
}

int devfs_link(void* v) {
    auto* ap = static_cast<vop_link_args*>(v);
    componentname* cnp = ap->a_cnp;
    char name[DEVMAXNAMESIZE];
    if (!devfs_component(cnp, name)) return ENAMETOOLONG;
    if (ap->a_vp->v_tag != VT_DEVFS || ap->a_tdvp->v_tag != VT_DEVFS) return EXDEV;
    devfs_node* dir = VTODN(ap->a_tdvp);
    devfs_node* dnp = VTODN(ap->a_vp);
    if (dnp->dvm != dir->dvm) return EXDEV;
    if (dnp->type == DEV_DIR) return EPERM;  // a second name for a directory would make a loop
    getnanotime(&dir->atime);
    devfs_name* nm;
    return dev_add_name(name, dir, nullptr, dnp, &nm);
}

int devfs_symlink(void* v) {
    auto* ap = static_cast<vop_symlink_args*>(v);
    componentname* cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    char name[DEVMAXNAMESIZE];
    if (!devfs_component(cnp, name)) return ENAMETOOLONG;
    devfs_node* dir = VTODN(ap->a_dvp);
    size_t len = 0;
    while (len < MAXPATHLEN && ap->a_target[len] != '\0') len++;
    if (len >= MAXPATHLEN) return ENAMETOOLONG;
    devfs_typeinfo by{};
    by.Slnk.name = ap->a_target;
    by.Slnk.namelen = static_cast<int32_t>(len);
    devfs_name* nm;
    if (int error = dev_add_entry(name, dir, DEV_SLNK, &by, nullptr, nullptr, &nm); error != 0) return error;
    if (cred* cr = devfs_cn_cred(cnp); cr != nullptr && devfs_id_fits(static_cast<uint32_t>(cr->cr_uid))) {
        nm->dnp->uid = static_cast<uint16_t>(cr->cr_uid);
        nm->dnp->gid = static_cast<uint16_t>(devfs_id_fits(static_cast<uint32_t>(cr->cr_groups[0])) ? cr->cr_groups[0] : 0);
    }
    if (int error = devfs_dntovn(nm->dnp, ap->a_vpp); error != 0) {
        (void)dev_free_name(nm);
        return error;
    }
    vattr va = *ap->a_vap;
    va.va_type = VNON;
    (void)VOP_SETATTR(*ap->a_vpp, &va, cnp->cn_cred, cnp->cn_proc);
    return 0;
}

}  // namespace rk
