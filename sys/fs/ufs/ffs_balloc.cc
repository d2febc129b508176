// Blocks for a file as it is written: the last fragment run grown to a whole block before the
// file reaches past it, fragment runs grown in place or moved, and indirect blocks made on the
// way down. A new indirect block is written zeroed before the pointer to it.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_quota.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/vnode/vnode_if.h"

namespace rk {

namespace {

// The buffer of an existing data block lbn of size bytes at fragment nb.
int existing(vnode* vp, daddr_t lbn, daddr_t nb, int size, int flags, buf** bpp) {
    ffs_superblock* fs = VTOI(vp)->i_fs;
    if (flags & BA_CLRBUF) {
        buf* bp = nullptr;
        if (int error = bread(vp, lbn, size, nullptr, &bp); error != 0) {
            brelse(bp);
            return error;
        }
        *bpp = bp;
        return 0;
    }
    buf* bp = getblk(vp, lbn, size, 0, 0);
    bp->b_blkno = fsbtodb(fs, nb);
    *bpp = bp;
    return 0;
}

// A new zeroed block of size bytes for logical block lbn at fragment nb. A data block keeps
// what valid pages hold (stores through a mapping of a hole); an indirect block is all zeros
// whatever the cache still holds under its name.
buf* fresh(vnode* vp, daddr_t lbn, daddr_t nb, int size) {
    buf* bp = getblk(vp, lbn, size, 0, 0);
    bp->b_blkno = fsbtodb(VTOI(vp)->i_fs, nb);
    vfs_bio_clrbuf(bp);
    if (lbn < 0) memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
    return bp;
}

// Grows the last block below the indirect range to a whole block before lbn is written.
int grow_last(vnode* vp, daddr_t lbn, cred* cr) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    daddr_t nb = lblkno(fs, static_cast<off_t>(ip->i_din.di_size));
    if (nb >= FFS_NDADDR || nb >= lbn || ip->i_din.di_db[nb] == 0) return 0;
    int osize = blksize(fs, ip->i_din.di_size, nb);
    if (osize >= fs->fs_bsize || osize == 0) return 0;
    buf* bp = nullptr;
    if (int error = bread(vp, nb, osize, nullptr, &bp); error != 0) {
        brelse(bp);
        return error;
    }
    if (int error = ffs_realloccg(ip, nb, ffs_blkpref(ip, nb, nb, ip->i_din.di_db), osize, fs->fs_bsize, cr, bp);
        error != 0) {
        brelse(bp);
        return error;
    }
    auto newb = static_cast<int32_t>(bp->b_blkno >> fs->fs_fsbtodb);
    if (DOINGSOFTDEP(vp)) softdep_setup_allocdirect(ip, nb, newb, ip->i_din.di_db[nb], fs->fs_bsize, osize, bp);
    ip->i_din.di_size = static_cast<uint64_t>(lblktosize(fs, nb + 1));
    ip->i_din.di_db[nb] = newb;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    bdwrite(bp);
    return 0;
}

int direct(vnode* vp, daddr_t lbn, int size, cred* cr, int flags, buf** bpp) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    daddr_t nb = ip->i_din.di_db[lbn];
    uint64_t isize = ip->i_din.di_size;
    if (nb != 0 && isize >= static_cast<uint64_t>(lblktosize(fs, lbn + 1)))
        return existing(vp, lbn, nb, fs->fs_bsize, flags, bpp);
    int nsize = static_cast<int>(fragroundup(fs, size));
    if (nb != 0) {
        int osize = static_cast<int>(fragroundup(fs, blkoff(fs, static_cast<off_t>(isize))));
        if (nsize <= osize) return existing(vp, lbn, nb, osize, BA_CLRBUF, bpp);
        buf* bp = nullptr;
        if (int error = bread(vp, lbn, osize, nullptr, &bp); error != 0) {
            brelse(bp);
            return error;
        }
        if (int error = ffs_realloccg(ip, lbn, ffs_blkpref(ip, lbn, lbn, ip->i_din.di_db), osize, nsize, cr, bp);
            error != 0) {
            brelse(bp);
            return error;
        }
        auto newb = static_cast<int32_t>(bp->b_blkno >> fs->fs_fsbtodb);
        if (DOINGSOFTDEP(vp)) softdep_setup_allocdirect(ip, lbn, newb, nb, nsize, osize, bp);
        ip->i_din.di_db[lbn] = newb;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        *bpp = bp;
        return 0;
    }
    if (isize >= static_cast<uint64_t>(lblktosize(fs, lbn + 1))) nsize = fs->fs_bsize;
    daddr_t newb;
    if (int error = ffs_alloc(ip, lbn, ffs_blkpref(ip, lbn, lbn, ip->i_din.di_db), nsize, cr, &newb); error != 0)
        return error;
    *bpp = fresh(vp, lbn, newb, nsize);
    if (DOINGSOFTDEP(vp)) softdep_setup_allocdirect(ip, lbn, newb, 0, nsize, 0, *bpp);
    ip->i_din.di_db[lbn] = newb;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return 0;
}

// The indirect blocks one call took on its way down, given back when a later step fails (a
// full disk): the file keeps no blocks past its end that its size does not account for.
struct Taken {
    int n = 0;
    daddr_t blk[FFS_NIADDR];
    daddr_t lbn[FFS_NIADDR];
    daddr_t parent_lbn = 0, parent_blk = 0;  // where the first one's pointer lives; 0: the inode
    int slot = 0;
};

int unwind(vnode* vp, const Taken& t, cred* cr, int error) {
    if (t.n == 0) return error;
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    // Soft updates must be done with the new blocks before their pointer goes.
    if (DOINGSOFTDEP(vp) && VOP_FSYNC(vp, cr, MNT_WAIT, curproc) != 0) return error;
    if (t.parent_lbn == 0) {
        ip->i_din.di_ib[t.slot] = 0;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        if (ffs_update(vp, true) != 0) return error;
    } else {
        buf* bp;
        if (ufs_read_indirect(vp, t.parent_lbn, t.parent_blk, &bp) != 0) return error;
        reinterpret_cast<int32_t*>(bp->b_data)[t.slot] = 0;
        if (bwrite(bp) != 0) return error;
    }
    for (int i = t.n - 1; i >= 0; i--) {
        if (buf* bp = incore(vp, t.lbn[i]); bp != nullptr) {
            bp = getblk(vp, t.lbn[i], static_cast<int>(bp->b_bcount), 0, 0);
            if (bp->b_flags & B_DELWRI) bundirty(bp);
            bp->b_flags |= B_INVAL | B_NOCACHE;
            brelse(bp);
        }
        ffs_blkfree(ip, t.blk[i], fs->fs_bsize);
        ip->i_din.di_blocks -= fs->fs_bsize / FFS_SECTOR;
        ufs_quota_free_blocks(ip, fs->fs_bsize / FFS_SECTOR);
    }
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return error;
}

int indirect(vnode* vp, daddr_t lbn, cred* cr, int flags, buf** bpp) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    indir a[FFS_NIADDR + 1];
    int num;
    if (int error = ufs_getlbns(fs, lbn, a, &num); error != 0) return error;
    Taken taken;
    daddr_t nb = ip->i_din.di_ib[num - 1];
    if (nb == 0) {
        if (int error = ffs_alloc(ip, lbn, ffs_blkpref(ip, lbn, 0, nullptr), fs->fs_bsize, cr, &nb); error != 0)
            return error;
        buf* ibp = fresh(vp, a[0].in_lbn, nb, fs->fs_bsize);
        if (DOINGSOFTDEP(vp)) {
            softdep_setup_allocdirect(ip, FFS_NDADDR + num - 1, nb, 0, fs->fs_bsize, 0, ibp);
            bdwrite(ibp);
        } else if (int error = bwrite(ibp); error != 0) {
            ffs_blkfree(ip, nb, fs->fs_bsize);
            ip->i_din.di_blocks -= fs->fs_bsize / FFS_SECTOR;
            ufs_quota_free_blocks(ip, fs->fs_bsize / FFS_SECTOR);
            return error;
        }
        ip->i_din.di_ib[num - 1] = nb;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        taken.slot = num - 1;
        taken.blk[0] = nb;
        taken.lbn[0] = a[0].in_lbn;
        taken.n = 1;
    }
    for (int i = 0;; i++) {
        buf* bp;
        if (int error = ufs_read_indirect(vp, a[i].in_lbn, nb, &bp); error != 0) return unwind(vp, taken, cr, error);
        auto* bap = reinterpret_cast<int32_t*>(bp->b_data);
        daddr_t next = bap[a[i].in_off];
        if (next < 0 || next >= fs->fs_size) {
            brelse(bp);
            ufs_fserr(fs, ip->i_number, "block pointer outside the file system");
            return unwind(vp, taken, cr, EIO);
        }
        bool last = i == num - 1;
        if (next != 0) {
            brelse(bp);
            if (last) return existing(vp, lbn, next, fs->fs_bsize, flags, bpp);
            nb = next;
            continue;
        }
        daddr_t pref = last ? ffs_blkpref(ip, lbn, a[i].in_off, bap) : ffs_blkpref(ip, lbn, 0, nullptr);
        if (int error = ffs_alloc(ip, lbn, pref, fs->fs_bsize, cr, &next); error != 0) {
            brelse(bp);
            return unwind(vp, taken, cr, error);
        }
        buf* nbp = fresh(vp, last ? lbn : a[i + 1].in_lbn, next, fs->fs_bsize);
        if (DOINGSOFTDEP(vp)) {
            if (last) {
                softdep_setup_allocindir_page(ip, lbn, bp, a[i].in_off, next, 0, nbp);
            } else {
                softdep_setup_allocindir_meta(nbp, ip, bp, a[i].in_off, next);
                bdwrite(nbp);
            }
        } else if (!last) {
            if (int error = bwrite(nbp); error != 0) {
                brelse(bp);
                ffs_blkfree(ip, next, fs->fs_bsize);
                ip->i_din.di_blocks -= fs->fs_bsize / FFS_SECTOR;
                ufs_quota_free_blocks(ip, fs->fs_bsize / FFS_SECTOR);
                return unwind(vp, taken, cr, error);
            }
        }
        if (!last) {
            if (taken.n == 0) {
                taken.parent_lbn = a[i].in_lbn;
                taken.parent_blk = nb;
                taken.slot = a[i].in_off;
            }
            taken.blk[taken.n] = next;
            taken.lbn[taken.n] = a[i + 1].in_lbn;
            taken.n++;
        }
        bap[a[i].in_off] = next;
        bdwrite(bp);
        if (last) {
            *bpp = nbp;
            return 0;
        }
        nb = next;
    }
}

}  // namespace

int ffs_balloc(vnode* vp, off_t startoffset, int size, cred* cr, int flags, buf** bpp) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    *bpp = nullptr;
    if (startoffset < 0) return EFBIG;
    daddr_t lbn = lblkno(fs, startoffset);
    size += blkoff(fs, startoffset);
    if (size > fs->fs_bsize) return EINVAL;
    if (int error = grow_last(vp, lbn, cr); error != 0) return error;
    if (lbn < FFS_NDADDR) return direct(vp, lbn, size, cr, flags, bpp);
    return indirect(vp, lbn, cr, flags, bpp);
}

}  // namespace rk
