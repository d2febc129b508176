// File handles of a UFS file: inode number and generation, so a handle kept past the file's
// removal names nothing (ESTALE) even when the inode is used again.
#include "fs/ufs/ffs_fs.h"
#include "fs/ufs/ufs_inode.h"
#include "kern/errno.h"
#include "vfs/mount/mount.h"
#include "vfs/mount/vfs_export.h"
#include "vfs/vnode/vnode.h"

namespace rk {

static_assert(sizeof(ufs_fid) <= sizeof(fid));

int ufs_fhtovp(mount* mp, const ufs_fid* ufhp, vnode** vpp) {
    vnode* nvp;
    if (int error = VFS_VGET(mp, ufhp->ufid_ino, &nvp); error != 0) {
        *vpp = nullptr;
        return error;
    }
    inode* ip = VTOI(nvp);
    // A removed file whose inode soft updates free later has no links left already.
    if (ip->i_din.di_mode == 0 || ip->i_effnlink <= 0 || ip->i_din.di_gen != ufhp->ufid_gen) {
        vput(nvp);
        *vpp = nullptr;
        return ESTALE;
    }
    *vpp = nvp;
    return 0;
}

int ffs_fhtovp(mount* mp, fid* fhp, vnode** vpp) {
    ufs_fid ufh;
    memcpy(&ufh, fhp, sizeof ufh);
    ffs_superblock* fs = VFSTOUFS(mp)->um_fs;
    // The handle comes from outside: an inode number off the table is no file of ours.
    if (ufh.ufid_ino < FFS_ROOTINO ||
        ufh.ufid_ino >= static_cast<uint32_t>(fs->fs_ncg) * static_cast<uint32_t>(fs->fs_ipg)) {
        *vpp = nullptr;
        return ESTALE;
    }
    return ufs_fhtovp(mp, &ufh, vpp);
}

int ffs_vptofh(vnode* vp, fid* fhp) {
    inode* ip = VTOI(vp);
    ufs_fid ufh{};
    ufh.ufid_len = sizeof(ufs_fid);
    ufh.ufid_ino = ip->i_number;
    ufh.ufid_gen = ip->i_din.di_gen;
    memset(fhp, 0, sizeof *fhp);
    memcpy(fhp, &ufh, sizeof ufh);
    return 0;
}

int ufs_check_export(mount* mp, sockaddr* nam, int* exflagsp, cred** credanonp) {
    return vfs_export_check(mp, &VFSTOUFS(mp)->um_export, nam, exflagsp, credanonp);
}

int ufs_export_update(mount* mp, const uint8_t (&raw)[108]) {
    export_args ea;
    static_assert(sizeof ea == sizeof raw);
    memcpy(&ea, raw, sizeof ea);
    return vfs_export(mp, &VFSTOUFS(mp)->um_export, &ea);
}

}  // namespace rk
