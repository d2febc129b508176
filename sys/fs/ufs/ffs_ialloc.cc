// Inode allocation and freeing in the cylinder groups' inode maps. Process context under the
// parent directory's lock; damage in a map makes the mount read-only and fails with EIO.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_cg.h"
#include "fs/ufs/ffs_softdep.h"
#include "kern/errno.h"
#include "kern/support/random.h"
#include "kern/systm.h"
#include "kern/time/time.h"

namespace rk {

namespace {

// The group for a new directory: among those with at least the average of free inodes, the
// one with the fewest directories.
int32_t dirpref(ufsmount* ump) {
    ffs_superblock* fs = ump->um_fs;
    int32_t avg = fs->fs_cstotal.cs_nifree / fs->fs_ncg, best = 0, mindirs = fs->fs_ipg;
    for (int32_t c = 0; c < fs->fs_ncg; c++) {
        if (ump->um_csp[c].cs_nifree >= avg && ump->um_csp[c].cs_ndir < mindirs) {
            best = c;
            mindirs = ump->um_csp[c].cs_ndir;
        }
    }
    return best * fs->fs_ipg;
}

void count_inodes(ufsmount* ump, cg* cgp, int cnt, bool dir) {
    ffs_superblock* fs = ump->um_fs;
    int32_t c = cgp->cg_cgx;
    cgp->cg_cs.cs_nifree += cnt;
    fs->fs_cstotal.cs_nifree += cnt;
    ump->um_csp[c].cs_nifree += cnt;
    if (dir) {
        cgp->cg_cs.cs_ndir -= cnt;
        fs->fs_cstotal.cs_ndir -= cnt;
        ump->um_csp[c].cs_ndir -= cnt;
    }
    fs->fs_fmod = 1;
}

// An inode in group c, near ipref: its number, 0 when the group has none, -1 for damage.
int64_t nodealloccg(inode* ip, int32_t c, int64_t ipref, int mode) {
    ufsmount* ump = ip->i_ump;
    ffs_superblock* fs = ump->um_fs;
    if (ump->um_csp[c].cs_nifree == 0) return 0;
    CgBuf g;
    if (!cg_read(ump, c, &g)) return 0;
    cg* cgp = g.cgp;
    if (cgp->cg_cs.cs_nifree == 0) {
            g.release();
            return 0;
        }
    cgp->cg_time = static_cast<int32_t>(time_second);
    int32_t slot = -1;
    if (ipref != 0 && !cg_isset(g.m.inosused, static_cast<int32_t>(ipref % fs->fs_ipg)))
        slot = static_cast<int32_t>(ipref % fs->fs_ipg);
    for (int32_t k = 0; slot < 0 && k < fs->fs_ipg; k++) {
        int32_t i = (cgp->cg_irotor + k) % fs->fs_ipg;
        if (i >= 0 && !cg_isset(g.m.inosused, i)) slot = i;
    }
    int64_t ino = static_cast<int64_t>(c) * fs->fs_ipg + slot;
    if (slot < 0 || ino < FFS_ROOTINO) {
        g.release();
        ffs_damaged(ump, ip->i_number, "ffs_nodealloccg: map corrupted");
        return -1;
    }
    cgp->cg_irotor = slot;
    if (softdep_on(ump)) softdep_setup_inomapdep(g.bp, ip, static_cast<uint32_t>(ino));
    cg_setbit(g.m.inosused, slot);
    count_inodes(ump, cgp, -1, (mode & IFMT) == IFDIR);
    g.write();
    return ino;
}

}  // namespace

int ffs_valloc(vnode* pvp, uint16_t mode, cred* cr, vnode** vpp) {
    (void)cr;
    inode* pip = VTOI(pvp);
    ufsmount* ump = pip->i_ump;
    ffs_superblock* fs = ump->um_fs;
    *vpp = nullptr;
    if (ump->um_ronly) return EROFS;
    int64_t ino = 0;
    for (bool cleaned = false;; cleaned = true) {
        if (fs->fs_cstotal.cs_nifree != 0) {
            int64_t ipref = (mode & IFMT) == IFDIR ? dirpref(ump) : pip->i_number;
            if (ipref >= static_cast<int64_t>(fs->fs_ncg) * fs->fs_ipg) ipref = 0;
            ino = ffs_hashalloc(pip, ino_to_cg(fs, static_cast<uint32_t>(ipref)), ipref, mode, nodealloccg);
            if (ino < 0) return EIO;
            if (ino != 0) break;
        }
        // Removed inodes may still wait in soft updates for the syncer: free them now.
        if (!cleaned && softdep_on(ump) && softdep_request_cleanup(ump, CleanupFor::Inodes) != 0) continue;
        ufs_fserr(fs, pip->i_number, "out of inodes");
        return ENOSPC;
    }
    // A map that calls a live inode free may hand out one we hold locked (the parent itself).
    if (vnode* live = ufs_ihashlookup(ump->um_devvp, static_cast<uint32_t>(ino));
        live != nullptr && VTOI(live)->i_din.di_mode != 0) {
        ffs_damaged(ump, static_cast<uint32_t>(ino), "ffs_valloc: dup alloc");
        return EIO;
    }
    if (int error = VFS_VGET(pvp->v_mount, static_cast<uint32_t>(ino), vpp); error != 0) {
        (void)ffs_vfree(pvp, static_cast<uint32_t>(ino), mode);
        return error;
    }
    inode* ip = VTOI(*vpp);
    if (ip->i_din.di_mode != 0) {
        // The map said free, the inode says in use: believe neither.
        vput(*vpp);
        *vpp = nullptr;
        ffs_damaged(ump, static_cast<uint32_t>(ino), "ffs_valloc: dup alloc");
        return EIO;
    }
    if (ip->i_din.di_blocks != 0) {
        printf("free inode %s/%lld had %d blocks\n", fs->fs_fsmnt, static_cast<long long>(ino), ip->i_din.di_blocks);
        ip->i_din.di_blocks = 0;
    }
    // A free inode owns no block; a device node freed by an older kernel kept its number here.
    memset(ip->i_din.di_db, 0, sizeof ip->i_din.di_db + sizeof ip->i_din.di_ib);
    ip->i_din.di_flags = 0;
    if (++ip->i_din.di_gen <= 0) ip->i_din.di_gen = static_cast<int32_t>(static_cast<uint32_t>(random()) / 2 + 1);
    return 0;
}

int ffs_vfree(vnode* pvp, uint32_t ino, uint16_t mode) {
    if (DOINGSOFTDEP(pvp)) {
        softdep_freefile(pvp, ino, mode);
        return 0;
    }
    return ffs_freefile(VTOI(pvp)->i_ump, ino, mode);
}

int ffs_freefile(ufsmount* ump, uint32_t ino, uint16_t mode) {
    ffs_superblock* fs = ump->um_fs;
    if (ump->um_ronly) return EROFS;  // made read-only by damage since the inode was let go
    if (ino >= static_cast<uint32_t>(fs->fs_ncg) * static_cast<uint32_t>(fs->fs_ipg)) {
        ffs_damaged(ump, ino, "ffs_vfree: range");
        return EIO;
    }
    CgBuf g;
    if (!cg_read(ump, ino_to_cg(fs, ino), &g)) return 0;
    auto slot = static_cast<int32_t>(ino % static_cast<uint32_t>(fs->fs_ipg));
    if (!cg_isset(g.m.inosused, slot)) {
        g.release();
        ffs_damaged(ump, ino, "ffs_vfree: freeing free inode");
        return EIO;
    }
    g.cgp->cg_time = static_cast<int32_t>(time_second);
    cg_clrbit(g.m.inosused, slot);
    if (slot < g.cgp->cg_irotor) g.cgp->cg_irotor = slot;
    count_inodes(ump, g.cgp, 1, (mode & IFMT) == IFDIR);
    g.write();
    return 0;
}

}  // namespace rk
