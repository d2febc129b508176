// Checks of the records a disk hands us: the superblock before a mount trusts it, a group block
// before its maps are indexed, a directory entry before its name is read. A disk is outside
// input; nothing here may assume the writer was this system.
#include "fs/ufs/ffs_fs.h"
#include "fs/ufs/ufs_dinode.h"
#include "fs/ufs/ufs_dir.h"
#include "kern/errno.h"
#include "kern/systm.h"

namespace rk {

namespace {

bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

int log2_of(int32_t v) {
    int n = 0;
    while ((1 << n) < v) n++;
    return n;
}

const char* sb_fault(const ffs_superblock* fs) {
    if (fs->fs_magic != FFS_MAGIC) return "bad magic";
    if (fs->fs_bsize < FFS_MINBSIZE || fs->fs_bsize > FFS_MAXBSIZE) return "block size out of range";
    if (fs->fs_sbsize < static_cast<int32_t>(sizeof(ffs_superblock)) || fs->fs_sbsize > FFS_SBSIZE)
        return "superblock size out of range";
    if (fs->fs_frag != 1 && fs->fs_frag != 2 && fs->fs_frag != 4 && fs->fs_frag != 8)
        return "fragments per block not 1, 2, 4 or 8";
    if (!power_of_two(fs->fs_bsize) || fs->fs_fsize < FFS_SECTOR || fs->fs_fsize * fs->fs_frag != fs->fs_bsize)
        return "block and fragment sizes disagree";
    if (fs->fs_bshift != log2_of(fs->fs_bsize) || fs->fs_fshift != log2_of(fs->fs_fsize) ||
        fs->fs_fragshift != log2_of(fs->fs_frag) || fs->fs_fsbtodb != log2_of(fs->fs_fsize / FFS_SECTOR) ||
        fs->fs_bmask != ~(fs->fs_bsize - 1) || fs->fs_fmask != ~(fs->fs_fsize - 1))
        return "shifts or masks disagree with the sizes";
    if (fs->fs_ipg <= 0 || fs->fs_fpg <= 0) return "no inodes or fragments per group";
    if (fs->fs_inopb <= 0) return "no inodes per block";
    if (fs->fs_inopb != fs->fs_bsize / FFS_DINODE_SIZE || fs->fs_nindir != fs->fs_bsize / 4)
        return "inodes or pointers per block disagree with the block size";
    if (fs->fs_ipg % fs->fs_inopb != 0 || fs->fs_fpg % fs->fs_frag != 0) return "groups not whole blocks";
    if (fs->fs_ncg <= 0 || fs->fs_size <= 0 || fs->fs_dsize <= 0 || fs->fs_dsize > fs->fs_size)
        return "bad size or group count";
    if (static_cast<int64_t>(fs->fs_ncg - 1) * fs->fs_fpg >= fs->fs_size) return "more groups than fragments";
    if (static_cast<int64_t>(fs->fs_ncg) * fs->fs_ipg > INT32_MAX) return "too many inodes";
    if (fs->fs_cgsize < static_cast<int32_t>(sizeof(cg)) || fs->fs_cgsize > fs->fs_bsize) return "bad group block size";
    if (fs->fs_cssize < fs->fs_ncg * static_cast<int32_t>(sizeof(cg_summary)) ||
        fs->fs_cssize > fs->fs_ncg * static_cast<int32_t>(sizeof(cg_summary)) + fs->fs_bsize)
        return "bad summary size";
    if (fs->fs_csaddr <= 0 || fs->fs_csaddr >= fs->fs_size || fs->fs_cghdr < 0 || fs->fs_inoarea < 0 ||
        fs->fs_cghdr >= fs->fs_fpg || fs->fs_inoarea >= fs->fs_fpg)
        return "areas outside the file system";
    if (fs->fs_minfree < 0 || fs->fs_minfree > 99) return "bad free-space reserve";
    if (fs->fs_maxbpg <= 0) return "no blocks per group for a file";
    if (fs->fs_contigsumsize < 0 || fs->fs_contigsumsize > 64) return "bad cluster summary size";
    return nullptr;
}

// An offset and length inside a block of size bytes.
bool inside(int32_t off, int64_t len, int size) { return off >= 0 && len >= 0 && off + len <= size; }

}  // namespace

int ffs_sbcheck(const ffs_superblock* fs, const char** why) {
    const char* fault = sb_fault(fs);
    if (why != nullptr) *why = fault;
    return fault == nullptr ? 0 : EINVAL;
}

bool cg_getmaps(const ffs_superblock* fs, cg* cgp, int cgsize, cg_maps* out) {
    *out = {};
    auto* base = reinterpret_cast<uint8_t*>(cgp);
    int64_t frag_bytes = (fs->fs_fpg + 7) / 8, ino_bytes = (fs->fs_ipg + 7) / 8;
    if (cgp->cg_magic == CG_MAGIC) {
        int64_t nblk = fs->fs_fpg / fs->fs_frag;
        if (!inside(cgp->cg_iusedoff, ino_bytes, cgsize) || !inside(cgp->cg_freeoff, frag_bytes, cgsize) ||
            !inside(cgp->cg_btotoff, 4, cgsize) || !inside(cgp->cg_boff, 0, cgsize))
            return false;
        if (fs->fs_contigsumsize > 0) {
            if (!inside(cgp->cg_clustersumoff, 4 * (fs->fs_contigsumsize + 1), cgsize) ||
                !inside(cgp->cg_clusteroff, (nblk + 7) / 8, cgsize) || cgp->cg_nclusterblks < 0 ||
                cgp->cg_nclusterblks > nblk ||  // the last group may be short
                (cgp->cg_clustersumoff & 3) != 0)
                return false;
            out->clustersum = reinterpret_cast<int32_t*>(base + cgp->cg_clustersumoff);
            out->clustersfree = base + cgp->cg_clusteroff;
        }
        out->inosused = base + cgp->cg_iusedoff;
        out->blksfree = base + cgp->cg_freeoff;
        out->blktot = reinterpret_cast<int32_t*>(base + cgp->cg_btotoff);
        out->blks = reinterpret_cast<int16_t*>(base + cgp->cg_boff);
        return true;
    }
    if (cgsize >= CG_OLD_MAGIC_OFF + 4 && *reinterpret_cast<int32_t*>(base + CG_OLD_MAGIC_OFF) == CG_MAGIC) {
        if (ino_bytes > CG_OLD_MAGIC_OFF - CG_OLD_IUSED_OFF || !inside(CG_OLD_FREE_OFF, frag_bytes, cgsize))
            return false;
        out->inosused = base + CG_OLD_IUSED_OFF;
        out->blksfree = base + CG_OLD_FREE_OFF;
        out->blktot = reinterpret_cast<int32_t*>(base + CG_OLD_BTOT_OFF);
        out->blks = reinterpret_cast<int16_t*>(base + CG_OLD_BOFF);
        return true;
    }
    return false;
}

ufs_direntfault ufs_direntcheck(const ufs_direct* ep, int room, bool oldfmt) {
    int namlen = ufs_namlen(ep, oldfmt);
    if ((ep->d_reclen & 3) != 0 || ep->d_reclen > room || ep->d_reclen < ufs_dirsiz(namlen) ||
        (oldfmt && ep->d_namlen != 0))
        return ufs_direntfault::record;
    if (ep->d_ino == 0) return ufs_direntfault::none;
    for (int i = 0; i < namlen; i++)
        if (ep->d_name[i] == '\0') return ufs_direntfault::nul_in_name;
    return ep->d_name[namlen] != '\0' ? ufs_direntfault::unterminated : ufs_direntfault::none;
}

bool ufs_dirbadentry(const ufs_direct* ep, int room, bool oldfmt) {
    ufs_direntfault f = ufs_direntcheck(ep, room, oldfmt);
    if (f == ufs_direntfault::record) printf("First bad\n");
    if (f == ufs_direntfault::nul_in_name) printf("Second bad\n");
    return f != ufs_direntfault::none;
}

}  // namespace rk
