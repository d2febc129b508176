// Block and fragment allocation in the cylinder groups: where to put a file's next block, the
// search of a group's free map, growing a fragment run in place or moving it, and freeing.
// Process context under the file's lock; a group block is held locked between bread and
// bdwrite. A map that contradicts its counts makes the mount read-only (ffs_damaged).
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ufs_quota.h"
#include "fs/ufs/ffs_cg.h"
#include "fs/ufs/ffs_softdep.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/cred/ucred.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/buf.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

// The group-relative offset of a run of exactly len free fragments (len == frag: a whole free
// block) from the preference's block on, wrapping; -1 when the map has none.
int32_t mapsearch(const ffs_superblock* fs, cg* cgp, const cg_maps& m, daddr_t bpref, int len) {
    int32_t nblk = fs->fs_fpg / fs->fs_frag;
    int32_t start = bpref != 0 ? fragstoblks(fs, dtogd(fs, bpref)) : fragstoblks(fs, cgp->cg_frotor);
    if (start < 0 || start >= nblk) start = 0;
    for (int32_t k = 0; k < nblk; k++) {
        int32_t b = (start + k) % nblk;
        if (len == fs->fs_frag) {
            if (cg_isblock(fs, m.blksfree, b)) return blkstofrags(fs, b);
            continue;
        }
        int bits = cg_blockmap(fs, m.blksfree, b);
        for (int i = 0; i < fs->fs_frag;) {
            if ((bits & (1 << i)) == 0) {
                i++;
                continue;
            }
            int run = 0;
            while (i + run < fs->fs_frag && (bits & (1 << (i + run)))) run++;
            if (run == len) {
                cgp->cg_frotor = blkstofrags(fs, b);
                return blkstofrags(fs, b) + i;
            }
            i += run;
        }
    }
    return -1;
}

int64_t corrupted(CgBuf* g, ufsmount* ump, uint32_t ino) {
    g->release();
    ffs_damaged(ump, ino, "ffs_alloccg: map corrupted");
    return -1;
}

// Takes a whole block near bpref; 0 when the group has none, -1 for damage.
daddr_t alloccgblk(ufsmount* ump, cg* cgp, const cg_maps& m, daddr_t bpref) {
    ffs_superblock* fs = ump->um_fs;
    int32_t bno;
    if (bpref != 0 && dtog(fs, bpref) == cgp->cg_cgx &&
        cg_isblock(fs, m.blksfree, fragstoblks(fs, blknum(fs, dtogd(fs, bpref))))) {
        bno = blknum(fs, dtogd(fs, bpref));
    } else {
        if (bpref == 0 || dtog(fs, bpref) != cgp->cg_cgx) bpref = 0;
        bno = mapsearch(fs, cgp, m, bpref != 0 ? bpref : cgbase(fs, cgp->cg_cgx) + cgp->cg_rotor, fs->fs_frag);
        if (bno < 0) return -1;
        cgp->cg_rotor = bno;
    }
    cg_clrblock(fs, m.blksfree, fragstoblks(fs, bno));
    cg_clusteracct(ump, cgp, m, fragstoblks(fs, bno), -1);
    cg_count_blocks(ump, cgp, -1);
    return cgbase(fs, cgp->cg_cgx) + bno;
}

// size bytes in group c near bpref: the address, 0 when the group has no room, -1 for damage.
int64_t alloccg(inode* ip, int32_t c, daddr_t bpref, int size) {
    ufsmount* ump = ip->i_ump;
    ffs_superblock* fs = ump->um_fs;
    if (ump->um_csp[c].cs_nbfree == 0 && size == fs->fs_bsize) return 0;
    CgBuf g;
    if (!cg_read(ump, c, &g)) return 0;
    cg* cgp = g.cgp;
    if (cgp->cg_cs.cs_nbfree == 0 && size == fs->fs_bsize) {
            g.release();
            return 0;
        }
    cgp->cg_time = static_cast<int32_t>(time_second);
    if (size == fs->fs_bsize) {
        daddr_t bno = alloccgblk(ump, cgp, g.m, bpref);
        if (bno < 0) return corrupted(&g, ump, ip->i_number);
        if (softdep_on(ump)) softdep_setup_blkmapdep(g.bp, fs, bno);
        g.write();
        return bno;
    }
    int frags = numfrags(fs, size), allocsiz = frags;
    while (allocsiz < fs->fs_frag && cgp->cg_frsum[allocsiz] == 0) allocsiz++;
    if (allocsiz == fs->fs_frag) {
        if (cgp->cg_cs.cs_nbfree == 0) {
            g.release();
            return 0;
        }
        daddr_t bno = alloccgblk(ump, cgp, g.m, bpref);
        if (bno < 0) return corrupted(&g, ump, ip->i_number);
        int32_t off = dtogd(fs, bno);
        for (int i = frags; i < fs->fs_frag; i++) cg_setbit(g.m.blksfree, off + i);
        cg_count_frags(ump, cgp, fs->fs_frag - frags);
        cgp->cg_frsum[fs->fs_frag - frags]++;
        if (softdep_on(ump)) softdep_setup_blkmapdep(g.bp, fs, bno);
        g.write();
        return bno;
    }
    int32_t bno = mapsearch(fs, cgp, g.m, bpref, allocsiz);
    if (bno < 0) return corrupted(&g, ump, ip->i_number);
    for (int i = 0; i < frags; i++) cg_clrbit(g.m.blksfree, bno + i);
    cg_count_frags(ump, cgp, -frags);
    cgp->cg_frsum[allocsiz]--;
    if (frags != allocsiz) cgp->cg_frsum[allocsiz - frags]++;
    if (softdep_on(ump)) softdep_setup_blkmapdep(g.bp, fs, cgbase(fs, c) + bno);
    g.write();
    return cgbase(fs, c) + bno;
}

// Extends the run at bprev in place; bprev, or 0 when the following fragments are taken.
daddr_t fragextend(inode* ip, int32_t c, daddr_t bprev, int osize, int nsize) {
    ufsmount* ump = ip->i_ump;
    ffs_superblock* fs = ump->um_fs;
    int frags = numfrags(fs, nsize), ofrags = numfrags(fs, osize);
    if (ump->um_csp[c].cs_nffree < frags - ofrags) return 0;
    int32_t bbase = fragnum(fs, bprev);
    if (bbase + frags > fs->fs_frag) return 0;
    CgBuf g;
    if (!cg_read(ump, c, &g)) return 0;
    int32_t bno = dtogd(fs, bprev);
    for (int i = ofrags; i < frags; i++)
        if (!cg_isset(g.m.blksfree, bno + i)) {
            g.release();
            return 0;
        }
    g.cgp->cg_time = static_cast<int32_t>(time_second);
    int i = frags;
    while (i < fs->fs_frag - bbase && cg_isset(g.m.blksfree, bno + i)) i++;
    g.cgp->cg_frsum[i - ofrags]--;
    if (i != frags) g.cgp->cg_frsum[i - frags]++;
    for (int k = ofrags; k < frags; k++) cg_clrbit(g.m.blksfree, bno + k);
    cg_count_frags(ump, g.cgp, -(frags - ofrags));
    if (softdep_on(ump)) softdep_setup_blkmapdep(g.bp, fs, bprev);
    g.write();
    return bprev;
}

}  // namespace

void ffs_damaged(ufsmount* ump, uint32_t ino, const char* what) {
    ffs_superblock* fs = ump->um_fs;
    printf("%s: %s (inode %u): file system made read-only\n", fs->fs_fsmnt, what, ino);
    ump->um_mountp->mnt_flag |= MNT_RDONLY;
    ump->um_ronly = true;
    fs->fs_ronly = 1;
    // Counts changed in memory since the last write stay there: a damaged disk is left for fsck.
    fs->fs_fmod = 0;
}

daddr_t ffs_blkpref(inode* ip, daddr_t lbn, int indx, const int32_t* bap) {
    ffs_superblock* fs = ip->i_fs;
    if (indx % fs->fs_maxbpg != 0 && bap[indx - 1] != 0) return bap[indx - 1] + fs->fs_frag;
    if (lbn < FFS_NDADDR + fs->fs_nindir) return cgbase(fs, ino_to_cg(fs, ip->i_number)) + fs->fs_frag;
    int32_t start = indx == 0 || bap[indx - 1] == 0 ? ino_to_cg(fs, ip->i_number) + lbn / fs->fs_maxbpg
                                                    : dtog(fs, bap[indx - 1]) + 1;
    start %= fs->fs_ncg;
    int32_t avg = fs->fs_cstotal.cs_nbfree / fs->fs_ncg;
    for (int32_t k = 0; k <= fs->fs_ncg; k++) {
        int32_t c = (start + k) % fs->fs_ncg;
        if (ip->i_ump->um_csp[c].cs_nbfree >= avg) {
            fs->fs_cgrotor = c;
            return cgbase(fs, c) + fs->fs_frag;
        }
    }
    return 0;
}

int64_t ffs_hashalloc(inode* ip, int32_t c, int64_t pref, int size, int64_t (*allocator)(inode*, int32_t, int64_t, int)) {
    ffs_superblock* fs = ip->i_fs;
    int64_t r = allocator(ip, c, pref, size);
    if (r != 0) return r;
    int32_t icg = c;
    for (int32_t i = 1; i < fs->fs_ncg; i *= 2) {
        c = (c + i) % fs->fs_ncg;
        if ((r = allocator(ip, c, 0, size)) != 0) return r;
    }
    c = (icg + 2) % fs->fs_ncg;
    for (int32_t i = 2; i < fs->fs_ncg; i++) {
        if ((r = allocator(ip, c, 0, size)) != 0) return r;
        c = (c + 1) % fs->fs_ncg;
    }
    return 0;
}

namespace {

int64_t alloccg_hook(inode* ip, int32_t c, int64_t pref, int size) {
    return alloccg(ip, c, static_cast<daddr_t>(pref), size);
}

bool may_use_reserve(const cred* cr) { return cr == nullptr || cr->cr_uid == 0; }

int64_t freespace(const ffs_superblock* fs) {
    return (static_cast<int64_t>(fs->fs_cstotal.cs_nbfree) << fs->fs_fragshift) + fs->fs_cstotal.cs_nffree -
           static_cast<int64_t>(fs->fs_dsize) * fs->fs_minfree / 100;
}

int nospace(inode* ip) {
    ufs_fserr(ip->i_fs, ip->i_number, "file system full");
    return ENOSPC;
}

// Under soft updates the blocks of removed and cut files come free only when the syncer gets
// to them: worked off now before the disk is called full. True when that freed room.
bool free_pending(inode* ip) {
    if (!softdep_on(ip->i_ump)) return false;
    const ffs_superblock* fs = ip->i_fs;
    int64_t had = freespace(fs), hadblocks = fs->fs_cstotal.cs_nbfree;
    (void)softdep_request_cleanup(ip->i_ump, CleanupFor::Blocks);
    return freespace(fs) > had || fs->fs_cstotal.cs_nbfree > hadblocks;
}

}  // namespace

int ffs_alloc(inode* ip, daddr_t lbn, daddr_t bpref, int size, cred* cr, daddr_t* bnp) {
    (void)lbn;
    ffs_superblock* fs = ip->i_fs;
    *bnp = 0;
    if (ip->i_ump->um_ronly) return EROFS;
    if (size > fs->fs_bsize || size <= 0 || (size & (fs->fs_fsize - 1)) != 0) return EINVAL;
    if (bpref < 0 || bpref >= fs->fs_size) bpref = 0;
    int64_t bno = 0;
    for (bool cleaned = false;; cleaned = true) {
        bool room = !(size == fs->fs_bsize && fs->fs_cstotal.cs_nbfree == 0) &&
                    (may_use_reserve(cr) || freespace(fs) - numfrags(fs, size) >= 0);
        if (room) {
            if (int error = ufs_quota_charge_blocks(ip, size / FFS_SECTOR, cr); error != 0) return error;
            int32_t c = bpref == 0 ? ino_to_cg(fs, ip->i_number) : dtog(fs, bpref);
            bno = ffs_hashalloc(ip, c, bpref, size, alloccg_hook);
            if (bno <= 0) ufs_quota_free_blocks(ip, size / FFS_SECTOR);
            if (bno < 0) return EIO;
            if (bno > 0) break;
        }
        if (cleaned || !free_pending(ip)) return nospace(ip);
    }
    ip->i_din.di_blocks += size / FFS_SECTOR;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    *bnp = static_cast<daddr_t>(bno);
    return 0;
}

// How much a run that cannot grow in place asks for elsewhere: by the file system's preference,
// which turns to time once fragments are scarce and back to space once they are plentiful.
// 0 for a preference the superblock cannot hold.
static int realloc_request(inode* ip, int nsize) {
    ffs_superblock* fs = ip->i_fs;
    const int64_t nffree = fs->fs_cstotal.cs_nffree, dsize = fs->fs_dsize;
    switch (fs->fs_optim) {
    case FS_OPTSPACE:
        if (fs->fs_minfree > 5 && nffree <= dsize * fs->fs_minfree / 200) {
            log(LOG_NOTICE, "%s: optimization changed from SPACE to TIME\n", fs->fs_fsmnt);
            fs->fs_optim = FS_OPTTIME;
        }
        return nsize;
    case FS_OPTTIME:
        if (nffree >= dsize * (fs->fs_minfree - 2) / 100) {
            log(LOG_NOTICE, "%s: optimization changed from TIME to SPACE\n", fs->fs_fsmnt);
            fs->fs_optim = FS_OPTSPACE;
        }
        return fs->fs_bsize;
    default:
        specinfo* dev = ip->i_ump->um_devvp->v_rdev;
        printf("dev = %s, optim = %ld, fs = %s\n", dev != nullptr ? devtoname(dev) : "?",
               static_cast<long>(fs->fs_optim), fs->fs_fsmnt);
        return 0;
    }
}

int ffs_realloccg(inode* ip, daddr_t lbprev, daddr_t bpref, int osize, int nsize, cred* cr, buf* bp) {
    ffs_superblock* fs = ip->i_fs;
    if (ip->i_ump->um_ronly) return EROFS;
    if (!may_use_reserve(cr) && freespace(fs) - numfrags(fs, nsize - osize) < 0 &&
        (!free_pending(ip) || freespace(fs) - numfrags(fs, nsize - osize) < 0))
        return nospace(ip);
    daddr_t bprev = ip->i_din.di_db[lbprev];
    if (bprev <= 0 || bprev >= fs->fs_size) {
        ffs_damaged(ip->i_ump, ip->i_number, "ffs_realloccg: bad old block");
        return EIO;
    }
    if (int error = ufs_quota_charge_blocks(ip, (nsize - osize) / FFS_SECTOR, cr); error != 0) return error;
    int32_t c = dtog(fs, bprev);
    daddr_t bno = fragextend(ip, c, bprev, osize, nsize);
    if (bno == 0) {
        const int request = realloc_request(ip, nsize);
        if (request == 0) {
            ufs_quota_free_blocks(ip, (nsize - osize) / FFS_SECTOR);
            ffs_damaged(ip->i_ump, ip->i_number, "ffs_realloccg: bad optim");
            return EIO;
        }
        if (bpref < 0 || bpref >= fs->fs_size) bpref = 0;
        int64_t r = ffs_hashalloc(ip, c, bpref, request, alloccg_hook);
        if (r == 0 && free_pending(ip)) r = ffs_hashalloc(ip, c, bpref, request, alloccg_hook);
        if (r <= 0) ufs_quota_free_blocks(ip, (nsize - osize) / FFS_SECTOR);
        if (r < 0) return EIO;
        if (r == 0) return nospace(ip);
        bno = static_cast<daddr_t>(r);
        // With soft updates the old run goes once the new pointer is safe (its freefrag).
        if (!softdep_on(ip->i_ump)) ffs_blkfree(ip, bprev, osize);
        if (request > nsize) ffs_blkfree(ip, bno + numfrags(fs, nsize), request - nsize);
    }
    bp->b_blkno = fsbtodb(fs, bno);
    ip->i_din.di_blocks += (nsize - osize) / FFS_SECTOR;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    allocbuf(bp, nsize);
    memset(bp->b_data + osize, 0, static_cast<size_t>(nsize - osize));
    return 0;
}

void ffs_blkfree(inode* ip, daddr_t bno, long size) {
    ufsmount* ump = ip->i_ump;
    ffs_superblock* fs = ump->um_fs;
    // The rest of a file freed past the damage stays taken: a lost block, not a second owner.
    if (ump->um_ronly) return;
    if (size > fs->fs_bsize || size <= 0 || (size & (fs->fs_fsize - 1)) != 0 ||
        fragnum(fs, bno) + numfrags(fs, size) > fs->fs_frag || bno <= 0 || bno >= fs->fs_size) {
        ffs_damaged(ump, ip->i_number, "ffs_blkfree: bad block");
        return;
    }
    CgBuf g;
    if (!cg_read(ump, dtog(fs, bno), &g)) return;
    cg* cgp = g.cgp;
    int32_t off = dtogd(fs, bno);
    int frags = numfrags(fs, size);
    for (int i = 0; i < frags; i++) {
        if (cg_isset(g.m.blksfree, off + i)) {
            g.release();
            ffs_damaged(ump, ip->i_number, "ffs_blkfree: freeing free block");
            return;
        }
    }
    cgp->cg_time = static_cast<int32_t>(time_second);
    if (size == fs->fs_bsize) {
        cg_setblock(fs, g.m.blksfree, fragstoblks(fs, off));
        cg_clusteracct(ump, cgp, g.m, fragstoblks(fs, off), 1);
        cg_count_blocks(ump, cgp, 1);
    } else {
        int32_t bbase = off - fragnum(fs, off);
        cg_fragacct(fs, cg_blockmap(fs, g.m.blksfree, fragstoblks(fs, bbase)), cgp->cg_frsum, -1);
        for (int i = 0; i < frags; i++) cg_setbit(g.m.blksfree, off + i);
        cg_count_frags(ump, cgp, frags);
        cg_fragacct(fs, cg_blockmap(fs, g.m.blksfree, fragstoblks(fs, bbase)), cgp->cg_frsum, 1);
        if (cg_isblock(fs, g.m.blksfree, fragstoblks(fs, bbase))) {
            cg_count_frags(ump, cgp, -fs->fs_frag);
            cg_clusteracct(ump, cgp, g.m, fragstoblks(fs, bbase), 1);
            cg_count_blocks(ump, cgp, 1);
        }
    }
    g.write();
}

}  // namespace rk
