// The reload of a read-only mount: what the disk says now replaces the cached superblock,
// summaries and inodes. The new superblock is outside input like the first one, and one whose
// geometry differs would not fit the tables sized at mount: both are refused.
#include "fs/ufs/ufs_inode.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

namespace {

bool same_geometry(const ffs_superblock* a, const ffs_superblock* b) {
    return a->fs_sbsize == b->fs_sbsize && a->fs_ncg == b->fs_ncg && a->fs_cssize == b->fs_cssize &&
           a->fs_csaddr == b->fs_csaddr && a->fs_bsize == b->fs_bsize && a->fs_fsize == b->fs_fsize &&
           a->fs_ipg == b->fs_ipg && a->fs_fpg == b->fs_fpg && a->fs_size == b->fs_size &&
           a->fs_contigsumsize == b->fs_contigsumsize && a->fs_inopb == b->fs_inopb;
}

int reload_superblock(ufsmount* ump) {
    ffs_superblock* fs = ump->um_fs;
    buf* bp = nullptr;
    if (int error = bread(ump->um_devvp, FFS_SBOFF / FFS_SECTOR, FFS_SBSIZE, nullptr, &bp); error != 0) {
        brelse(bp);
        return error;
    }
    auto* nfs = reinterpret_cast<ffs_superblock*>(bp->b_data);
    const char* why = nullptr;
    int error = 0;
    if (ffs_sbcheck(nfs, &why) != 0 || !same_geometry(fs, nfs)) {
        printf("ffs_reload: superblock refused: %s\n", why != nullptr ? why : "the geometry changed");
        error = EIO;
    } else {
        char mnt[FFS_MAXMNTLEN];
        memcpy(mnt, fs->fs_fsmnt, sizeof mnt);
        uint64_t clamped = fs->fs_maxfilesize;
        memcpy(fs, nfs, static_cast<size_t>(fs->fs_sbsize));
        memcpy(fs->fs_fsmnt, mnt, sizeof mnt);
        fs->fs_ronly = 1;
        fs->fs_fmod = 0;
        ump->um_mountp->mnt_maxsymlinklen = fs->fs_maxsymlinklen;
        ffs_sb_compat_in(fs);
        ump->um_savedmaxfilesize = fs->fs_maxfilesize;
        fs->fs_maxfilesize = clamped;
    }
    if (error != 0 || fs->fs_sbsize < FFS_SBSIZE) bp->b_flags |= B_INVAL | B_NOCACHE;
    brelse(bp);
    return error;
}

// One cached inode replaced by its copy on the disk.
int reload_inode(ufsmount* ump, vnode* vp, cred* cr, proc* p) {
    if (vinvalbuf(vp, 0, cr, p, 0, 0) != 0) panic("ffs_reload: dirty2");
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ump->um_fs;
    buf* bp = nullptr;
    int error = bread(ump->um_devvp, static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, ip->i_number))), fs->fs_bsize,
                      nullptr, &bp);
    if (error == 0) {
        memcpy(&ip->i_din, bp->b_data + ino_to_fsbo(fs, ip->i_number) * FFS_DINODE_SIZE, sizeof(ufs_dinode));
        ip->i_effnlink = ip->i_din.di_nlink;
        ip->i_flag &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED);
    }
    brelse(bp);
    return error;
}

}  // namespace

int ffs_reload(mount* mp, cred* cr, proc* p) {
    ufsmount* ump = VFSTOUFS(mp);
    if (!ump->um_ronly) return EINVAL;
    vnode* devvp = ump->um_devvp;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
    if (vinvalbuf(devvp, 0, cr, p, 0, 0) != 0) panic("ffs_reload: dirty1");
    (void)VOP_UNLOCK(devvp, 0, p);
    if (int error = reload_superblock(ump); error != 0) return error;
    if (int error = ffs_read_summary_again(ump); error != 0) return error;
    if (ump->um_maxcluster != nullptr)
        for (int i = 0; i < ump->um_fs->fs_ncg; i++) ump->um_maxcluster[i] = ump->um_fs->fs_contigsumsize;
loop:
    for (vnode* vp = mp->mnt_vnodelist.first(); vp != nullptr;) {
        if (vp->v_mount != mp) goto loop;
        vnode* next = decltype(mp->mnt_vnodelist)::next(vp);
        if (vrecycle(vp, nullptr, p)) goto loop;
        if (vp->v_type == VNON || vp->v_data == nullptr) {
            vp = next;
            continue;
        }
        if (vget(vp, LK_EXCLUSIVE, curproc) != 0) goto loop;
        int error = reload_inode(ump, vp, cr, p);
        vput(vp);
        if (error != 0) return error;
        if (next != nullptr && next->v_mount != mp) goto loop;
        vp = next;
    }
    return 0;
}

}  // namespace rk
