// Shortening and lengthening files. The inode's pointers (and a kept indirect block's) are
// cleared and written before the blocks they named are freed, so a crash leaves leaked
// blocks, never blocks claimed twice. Process context, the vnode locked.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_dir.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_quota.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/object/vnode_pager.h"

namespace rk {

namespace {

void forget_buffer(vnode* vp, daddr_t lbn) {
    buf* bp = incore(vp, lbn);
    if (bp == nullptr) return;
    bp = getblk(vp, lbn, static_cast<int>(bp->b_bcount), 0, 0);
    if (bp->b_flags & B_DELWRI) bundirty(bp);
    bp->b_flags |= B_INVAL | B_NOCACHE;
    bp->b_flags &= ~B_ASYNC;
    brelse(bp);
}

// Frees what the indirect block dbn (named lbn, at height level) holds past data block last
// counted from its start (-1: everything; the block itself is then the caller's to free).
void indirtrunc(vnode* vp, daddr_t lbn, daddr_t dbn, int64_t last, int level, int64_t* released) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    int64_t factor = 1;
    for (int i = 0; i < level; i++) factor *= fs->fs_nindir;
    int64_t keep = last < 0 ? -1 : last / factor;
    buf* bp;
    if (ufs_read_indirect(vp, lbn, dbn, &bp) != 0) return;
    auto* copy = static_cast<int32_t*>(malloc(static_cast<unsigned long>(fs->fs_bsize), M_TEMP, M_WAITOK));
    memcpy(copy, bp->b_data, static_cast<size_t>(fs->fs_bsize));
    if (keep >= 0) {
        auto* bap = reinterpret_cast<int32_t*>(bp->b_data);
        for (int64_t i = keep + 1; i < fs->fs_nindir; i++) bap[i] = 0;
        (void)bwrite(bp);
    } else {
        brelse(bp);
        forget_buffer(vp, lbn);
    }
    int64_t first = -static_cast<int64_t>(lbn) - level;  // the first data block this one covers
    for (int64_t i = fs->fs_nindir - 1; i > keep; i--) {
        daddr_t nb = copy[i];
        if (nb <= 0 || nb >= fs->fs_size) continue;
        if (level > 0) {
            auto child = static_cast<daddr_t>(-(first + i * factor + level - 1));
            indirtrunc(vp, child, nb, -1, level - 1, released);
        }
        ffs_blkfree(ip, nb, fs->fs_bsize);
        *released += fs->fs_bsize;
    }
    if (keep >= 0 && level > 0 && copy[keep] > 0 && copy[keep] < fs->fs_size) {
        auto child = static_cast<daddr_t>(-(first + keep * factor + level - 1));
        indirtrunc(vp, child, copy[keep], last % factor, level - 1, released);
    }
    free(copy, M_TEMP);
}

int extend(vnode* vp, off_t length, int ioflag, cred* cr) {
    inode* ip = VTOI(vp);
    if (int error = ffs_clear_past_end(vp, ioflag, cr); error != 0) return error;
    buf* bp;
    uint64_t osize = ip->i_din.di_size;
    if (int error = ffs_balloc(vp, length - 1, 1, cr, BA_CLRBUF, &bp); error != 0) {
        // The old last fragments may have grown to a block (and the size with them) first.
        if (ip->i_din.di_size != osize) (void)ffs_truncate(vp, static_cast<off_t>(osize), ioflag, cr);
        return error;
    }
    ip->i_din.di_size = static_cast<uint64_t>(length);
    vnode_pager_setsize(vp, length);
    if (ioflag & IO_SYNC) (void)bwrite(bp);
    else bdwrite(bp);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return ffs_update(vp, true);
}

// Zeroes the part of the new last block past the new end, on disk, before it can be reused.
int zero_tail(vnode* vp, off_t length, cred* cr) {
    ffs_superblock* fs = VTOI(vp)->i_fs;
    int32_t off = blkoff(fs, length);
    if (off == 0) return 0;
    buf* bp;
    if (int error = ffs_balloc(vp, length - 1, 1, cr, BA_CLRBUF, &bp); error != 0) return error;
    memset(bp->b_data + off, 0, static_cast<size_t>(bp->b_bcount - off));
    // A disk that refuses this write does not stop the cut (which undoes a failed write past the
    // end, whose bytes the disk never got): a growth zeroes the tail again before it is read.
    (void)bwrite(bp);
    forget_buffer(vp, lblkno(fs, length));
    return 0;
}

// The new last block made ready to shrink. A file's bytes past the new end are zeroed on the
// disk. A directory's chunks there hold no names and are rewritten whole when it grows again,
// while zeros would put bad entries on the disk ahead of the smaller size: its blocks (and with
// soft updates the records of its newest names) are written as they are, and the buffer of the
// last block forgotten; one still busy with records leaves the directory uncut (EBUSY).
int settle_tail(vnode* vp, off_t length, cred* cr) {
    if (vp->v_type != VDIR) return zero_tail(vp, length, cr);
    if (blkoff(VTOI(vp)->i_fs, length) == 0) return 0;
    if (int error = VOP_FSYNC(vp, cr, MNT_WAIT, curproc); error != 0) return error;
    buf* bp = incore(vp, lblkno(VTOI(vp)->i_fs, length));
    if (bp != nullptr && ((bp->b_flags & B_DELWRI) || bp->b_dep != nullptr)) return EBUSY;
    forget_buffer(vp, lblkno(VTOI(vp)->i_fs, length));
    return 0;
}

}  // namespace

int ffs_clear_past_end(vnode* vp, int ioflag, cred* cr) {
    inode* ip = VTOI(vp);
    auto size = static_cast<off_t>(ip->i_din.di_size);
    int32_t off = blkoff(ip->i_fs, size);
    if (vp->v_type != VREG || off == 0) return 0;
    buf* bp;
    if (int error = ffs_balloc(vp, size - 1, 1, cr, BA_CLRBUF, &bp); error != 0) return error;
    memset(bp->b_data + off, 0, static_cast<size_t>(bp->b_bcount - off));
    if (ioflag & IO_SYNC) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

int ffs_truncate(vnode* vp, off_t length, int ioflag, cred* cr) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    if (length < 0) return EINVAL;
    if (static_cast<uint64_t>(length) > fs->fs_maxfilesize) return EFBIG;
    if (ip->i_ump->um_ronly) return EROFS;
    uint64_t osize = ip->i_din.di_size;
    if (vp->v_type == VDIR) ufs_dirsum_free(ip);
    // A link kept in the inode: its pointer area holds the target, not blocks (an old-format
    // file system's inline links are known by holding no sectors).
    if (vp->v_type == VLNK &&
        (osize < static_cast<uint64_t>(vp->v_mount->mnt_maxsymlinklen) || ip->i_din.di_blocks == 0)) {
        if (length != 0) return EINVAL;
        memset(ip->i_din.di_db, 0, sizeof ip->i_din.di_db + sizeof ip->i_din.di_ib);
        ip->i_din.di_size = 0;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ffs_update(vp, true);
    }
    if (static_cast<uint64_t>(length) == osize) {
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ffs_update(vp, false);
    }
    if (static_cast<uint64_t>(length) > osize) return extend(vp, length, ioflag, cr);
    bool softdep_whole = DOINGSOFTDEP(vp) && length == 0 && !softdep_slowdown(vp);
    if (!softdep_whole) {
        // The tail is zeroed first: when the new last block is a hole, that allocates it, and
        // a cut failing there (ENOSPC) must leave the file whole, its dirty pages past the new
        // end too. The writes make the pages they wrote valid again, so the pages past the new
        // end go after them. Under soft updates a partial cut goes the plain way, once nothing
        // of the file waits for a write: the new block's dependency settled before the cut.
        if (int error = settle_tail(vp, length, cr); error != 0) return error;
        if (DOINGSOFTDEP(vp)) {
            if (int error = VOP_FSYNC(vp, cr, MNT_WAIT, curproc); error != 0) return error;
        }
    }
    // The file's pages past the new end go before its blocks do.
    vnode_pager_setsize(vp, length);
    if (softdep_whole) {
        // The blocks go once the zeroed inode is on disk.
        softdep_setup_freeblocks(ip, 0);
        (void)vinvalbuf(vp, 0, cr, curproc, 0, 0);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        return ffs_update(vp, false);
    }

    int64_t lastblock = (length + fs->fs_bsize - 1) / fs->fs_bsize - 1;
    int64_t n = fs->fs_nindir, last[FFS_NIADDR], first[FFS_NIADDR];
    last[0] = lastblock - FFS_NDADDR;
    first[0] = FFS_NDADDR;
    for (int l = 1; l < FFS_NIADDR; l++) {
        int64_t span = n;
        for (int k = 1; k < l; k++) span *= n;
        last[l] = last[l - 1] - span;
        first[l] = first[l - 1] + span;
    }
    ufs_dinode old = ip->i_din;
    for (int64_t i = lastblock + 1; i < FFS_NDADDR; i++) ip->i_din.di_db[i] = 0;
    for (int l = 0; l < FFS_NIADDR; l++)
        if (last[l] < 0) ip->i_din.di_ib[l] = 0;
    ip->i_din.di_size = static_cast<uint64_t>(length);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    int error = ffs_update(vp, true);
    (void)vtruncbuf(vp, cr, curproc, length, fs->fs_bsize);

    int64_t released = 0;
    for (int l = FFS_NIADDR - 1; l >= 0; l--) {
        daddr_t bn = old.di_ib[l];
        if (bn <= 0 || bn >= fs->fs_size) continue;
        auto top = static_cast<daddr_t>(-(first[l] + l));
        indirtrunc(vp, top, bn, last[l], l, &released);
        if (last[l] < 0) {
            ffs_blkfree(ip, bn, fs->fs_bsize);
            released += fs->fs_bsize;
        }
    }
    for (int64_t i = FFS_NDADDR - 1; i > lastblock; i--) {
        daddr_t bn = old.di_db[i];
        if (bn <= 0) continue;
        int size = blksize(fs, osize, static_cast<int32_t>(i));
        ffs_blkfree(ip, bn, size);
        released += size;
    }
    if (lastblock >= 0 && lastblock < FFS_NDADDR && old.di_db[lastblock] > 0) {
        auto lb = static_cast<int32_t>(lastblock);
        int oldspace = blksize(fs, osize, lb), newspace = blksize(fs, static_cast<uint64_t>(length), lb);
        if (newspace < oldspace) {
            ffs_blkfree(ip, old.di_db[lastblock] + numfrags(fs, newspace), oldspace - newspace);
            released += oldspace - newspace;
        }
    }
    ip->i_din.di_blocks = static_cast<int32_t>(max<int64_t>(0, ip->i_din.di_blocks - released / FFS_SECTOR));
    ufs_quota_free_blocks(ip, static_cast<int32_t>(released / FFS_SECTOR));
    ip->i_flag |= IN_CHANGE;
    if (int e = ffs_update(vp, false); e != 0 && error == 0) error = e;
    return error;
}

}  // namespace rk
