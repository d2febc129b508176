// Gathering a file's just-written blocks into one contiguous cluster: the buffer cache's write
// clustering offers the run, and the blocks move to a free cluster found through the groups'
// cluster maps. Declining is always safe (ENOSPC): the blocks stay where they are. Process
// context under the file's lock.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_cg.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/errno.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/buf.h"
#include "vfs/bio/cluster_save.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode_if.h"

namespace rk {

int doreallocblks = 1;
int doasyncfree = 1;
SYSCTL_NODE(_vfs, OID_AUTO, ffs, CTLFLAG_RW, nullptr);
SYSCTL_INT(_vfs_ffs, OID_AUTO, doreallocblks, CTLFLAG_RW, &doreallocblks, 0);
SYSCTL_INT(_vfs_ffs, OID_AUTO, doasyncfree, CTLFLAG_RW, &doasyncfree, 0);

namespace {

// The fragment address of a device sector.
int64_t dbtofsb(const ffs_superblock* fs, int64_t sector) { return sector >> fs->fs_fsbtodb; }

// Takes len whole free blocks in a row in group c from the preference's block on: the first
// fragment address, 0 when the group has no such run, -1 for damage.
int64_t clusteralloc(inode* ip, int32_t c, int64_t bpref, int len) {
    ufsmount* ump = ip->i_ump;
    ffs_superblock* fs = ump->um_fs;
    if (ump->um_maxcluster == nullptr || ump->um_maxcluster[c] < len) return 0;
    CgBuf g;
    if (!cg_read(ump, c, &g)) return 0;
    if (g.m.clustersfree == nullptr) {
        g.release();
        return 0;
    }
    int i = len;
    while (i <= fs->fs_contigsumsize && g.m.clustersum[i] <= 0) i++;
    if (i > fs->fs_contigsumsize) {
        // The group's largest run is shorter than thought: remember it for the next request.
        int best = len - 1;
        while (best > 0 && g.m.clustersum[best] <= 0) best--;
        ump->um_maxcluster[c] = best;
        g.release();
        return 0;
    }
    int32_t start = bpref != 0 && dtog(fs, bpref) == c ? fragstoblks(fs, dtogd(fs, bpref)) : 0;
    int32_t run = 0, h = start;
    for (; h < g.cgp->cg_nclusterblks && run < len; h++) run = cg_isset(g.m.clustersfree, h) ? run + 1 : 0;
    if (run < len) {
        g.release();
        return 0;
    }
    int32_t first = h - len;
    for (int32_t k = first; k < h; k++) {
        if (!cg_isblock(fs, g.m.blksfree, k)) {
            g.release();
            ffs_damaged(ump, ip->i_number, "ffs_clusteralloc: map mismatch");
            return -1;
        }
    }
    g.cgp->cg_time = static_cast<int32_t>(time_second);
    for (int32_t k = first; k < h; k++) {
        int32_t off = blkstofrags(fs, k);
        cg_clrblock(fs, g.m.blksfree, k);
        cg_clusteracct(ump, g.cgp, g.m, k, -1);
        cg_count_blocks(ump, g.cgp, -1);
        if (softdep_on(ump)) softdep_setup_blkmapdep(g.bp, fs, cgbase(fs, c) + off);
    }
    g.write();
    return cgbase(fs, c) + blkstofrags(fs, first);
}

// Whether moving len blocks would dip into the free-space reserve. The old blocks stay taken
// until the new pointers are safe (with soft updates, long after), so a nearly full disk
// keeps what room it has for the writes themselves.
bool short_of_space(const ffs_superblock* fs, int len) {
    int64_t free = (static_cast<int64_t>(fs->fs_cstotal.cs_nbfree) << fs->fs_fragshift) + fs->fs_cstotal.cs_nffree;
    return free - static_cast<int64_t>(fs->fs_dsize) * fs->fs_minfree / 100 - static_cast<int64_t>(len) * fs->fs_frag < 0;
}

// Where logical block lbn's pointer lives: the inode (*bpp null) or an indirect block read
// and locked in *bpp (held, when it is that block already); *idx is the slot. ENOSPC when the
// path cannot be followed.
int pointer_block(vnode* vp, daddr_t lbn, buf* held, buf** bpp, int* idx) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    *bpp = nullptr;
    indir a[FFS_NIADDR + 1];
    int num;
    if (ufs_getlbns(fs, lbn, a, &num) != 0) return ENOSPC;
    if (num == 0) {
        *idx = lbn;
        return 0;
    }
    if (held != nullptr && held->b_lblkno == a[num - 1].in_lbn) {
        *bpp = held;
        *idx = a[num - 1].in_off;
        return 0;
    }
    daddr_t nb = ip->i_din.di_ib[num - 1];
    for (int i = 0;; i++) {
        if (nb <= 0 || nb >= fs->fs_size) return ENOSPC;
        buf* bp;
        if (ufs_read_indirect(vp, a[i].in_lbn, nb, &bp) != 0) return ENOSPC;
        if (i == num - 1) {
            *bpp = bp;
            *idx = a[i].in_off;
            return 0;
        }
        nb = reinterpret_cast<int32_t*>(bp->b_data)[a[i].in_off];
        brelse(bp);
    }
}

int32_t* pointers(inode* ip, buf* bp) {
    return bp == nullptr ? ip->i_din.di_db : reinterpret_cast<int32_t*>(bp->b_data);
}

// The run must be whole blocks of this file, in logical order, each mapped inside the file
// system: anything else is declined.
bool run_is_sound(vnode* vp, const cluster_save* buflist) {
    ffs_superblock* fs = VTOI(vp)->i_fs;
    int n = buflist->bs_nchildren;
    if (n < 2 || buflist->bs_children == nullptr) return false;
    for (int i = 0; i < n; i++) {
        const buf* bp = buflist->bs_children[i];
        if (bp == nullptr || bp->b_vp != vp || bp->b_bcount != fs->fs_bsize ||
            bp->b_lblkno != buflist->bs_children[0]->b_lblkno + i || bp->b_lblkno < 0)
            return false;
        int64_t frag = dbtofsb(fs, bp->b_blkno);
        if (bp->b_blkno <= 0 || frag <= 0 || frag >= fs->fs_size) return false;
    }
    return true;
}

void release(buf* sbp, buf* ebp) {
    if (ebp != nullptr && ebp != sbp) brelse(ebp);
    if (sbp != nullptr) brelse(sbp);
}

void write_pointers(buf* bp) {
    if (bp == nullptr) return;
    if (doasyncfree) bdwrite(bp);
    else (void)bwrite(bp);
}

}  // namespace

int ffs_reallocblks(void* v) {
    auto* ap = static_cast<vop_reallocblks_args*>(v);
    vnode* vp = ap->a_vp;
    auto* buflist = static_cast<cluster_save*>(ap->a_buflist);
    inode* ip = VTOI(vp);
    ufsmount* ump = ip->i_ump;
    ffs_superblock* fs = ip->i_fs;
    if (doreallocblks == 0 || fs->fs_contigsumsize <= 0 || ump->um_ronly || buflist == nullptr ||
        !run_is_sound(vp, buflist))
        return ENOSPC;
    int len = buflist->bs_nchildren;
    if (short_of_space(fs, len)) return ENOSPC;
    buf** kids = buflist->bs_children;
    daddr_t start_lbn = kids[0]->b_lblkno, end_lbn = start_lbn + len - 1;
    if (dtog(fs, dbtofsb(fs, kids[0]->b_blkno)) != dtog(fs, dbtofsb(fs, kids[len - 1]->b_blkno))) return ENOSPC;
    buf *sbp, *ebp = nullptr;
    int sidx, eidx;
    if (pointer_block(vp, start_lbn, nullptr, &sbp, &sidx) != 0) return ENOSPC;
    if (pointer_block(vp, end_lbn, sbp, &ebp, &eidx) != 0) {
        release(sbp, nullptr);
        return ENOSPC;
    }
    int32_t* sbap = pointers(ip, sbp);
    int32_t* ebap = pointers(ip, ebp);
    // Each pointer must name the block its buffer holds, or the run is not what it seems.
    for (int i = 0; i < len; i++) {
        bool in_first = sidx + i < (sbp == nullptr ? FFS_NDADDR : fs->fs_nindir);
        int32_t ptr = in_first ? sbap[sidx + i] : ebap[eidx - (len - 1 - i)];
        if (ptr != dbtofsb(fs, kids[i]->b_blkno)) {
            release(sbp, ebp);
            return ENOSPC;
        }
    }
    daddr_t pref = ffs_blkpref(ip, start_lbn, sidx, sbap);
    int32_t c = pref > 0 && pref < fs->fs_size ? dtog(fs, pref) : ino_to_cg(fs, ip->i_number);
    int64_t r = ffs_hashalloc(ip, c, pref, len, clusteralloc);
    if (r <= 0) {
        release(sbp, ebp);
        return ENOSPC;
    }
    auto blkno = static_cast<int32_t>(r);
    bool soft = DOINGSOFTDEP(vp);
    for (int i = 0; i < len; i++, blkno += fs->fs_frag) {
        daddr_t lbn = start_lbn + i;
        bool in_first = sidx + i < (sbp == nullptr ? FFS_NDADDR : fs->fs_nindir);
        buf* pbp = in_first ? sbp : ebp;
        int idx = in_first ? sidx + i : eidx - (len - 1 - i);
        int32_t* bap = in_first ? sbap : ebap;
        int32_t old = bap[idx];
        if (soft) {
            if (pbp == nullptr)
                softdep_setup_allocdirect(ip, lbn, blkno, old, fs->fs_bsize, fs->fs_bsize, kids[i]);
            else
                softdep_setup_allocindir_page(ip, lbn, pbp, idx, blkno, old, kids[i]);
        }
        bap[idx] = blkno;
        if (!soft) ffs_blkfree(ip, old, fs->fs_bsize);
        kids[i]->b_blkno = fsbtodb(fs, blkno);
    }
    if (sbp == nullptr || ebp == nullptr) {
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        if (!doasyncfree) (void)ffs_update(vp, true);
    }
    if (ebp != sbp) write_pointers(ebp);
    write_pointers(sbp);
    return 0;
}

}  // namespace rk
