// Cylinder-group blocks: reading one with its maps checked, the block and fragment bit tests,
// free-run and cluster accounting, and the counts that must agree in the group block, the
// summary area and the superblock.
#include "fs/ufs/ffs_cg.h"
#include "kern/systm.h"

namespace rk {

bool cg_read(ufsmount* ump, int32_t c, CgBuf* out) {
    ffs_superblock* fs = ump->um_fs;
    *out = {};
    if (c < 0 || c >= fs->fs_ncg) return false;
    buf* bp = nullptr;
    if (bread(ump->um_devvp, static_cast<daddr_t>(fsbtodb(fs, cgtod(fs, c))), fs->fs_cgsize, nullptr, &bp) != 0) {
        brelse(bp);
        return false;
    }
    auto* cgp = reinterpret_cast<cg*>(bp->b_data);
    if (!cg_getmaps(fs, cgp, fs->fs_cgsize, &out->m) || cgp->cg_cgx != c) {
        brelse(bp);
        *out = {};
        return false;
    }
    out->bp = bp;
    out->cgp = cgp;
    return true;
}

void CgBuf::write() {
    bdwrite(bp);
    bp = nullptr;
}

void CgBuf::release() {
    brelse(bp);
    bp = nullptr;
}

namespace {

// The mask and byte of block h's bits for block sizes below 8 fragments.
uint8_t block_mask(const ffs_superblock* fs, int32_t h, int32_t* byte) {
    switch (fs->fs_frag) {
    case 4: *byte = h >> 1; return static_cast<uint8_t>(0x0f << ((h & 0x1) << 2));
    case 2: *byte = h >> 2; return static_cast<uint8_t>(0x03 << ((h & 0x3) << 1));
    case 1: *byte = h >> 3; return static_cast<uint8_t>(0x01 << (h & 0x7));
    default: *byte = h; return 0xff;
    }
}

}  // namespace

bool cg_isblock(const ffs_superblock* fs, const uint8_t* map, int32_t h) {
    int32_t byte;
    uint8_t mask = block_mask(fs, h, &byte);
    return (map[byte] & mask) == mask;
}

void cg_setblock(const ffs_superblock* fs, uint8_t* map, int32_t h) {
    int32_t byte;
    uint8_t mask = block_mask(fs, h, &byte);
    map[byte] = static_cast<uint8_t>(map[byte] | mask);
}

void cg_clrblock(const ffs_superblock* fs, uint8_t* map, int32_t h) {
    int32_t byte;
    uint8_t mask = block_mask(fs, h, &byte);
    map[byte] = static_cast<uint8_t>(map[byte] & ~mask);
}

int cg_blockmap(const ffs_superblock* fs, const uint8_t* map, int32_t h) {
    int bits = 0;
    int32_t base = blkstofrags(fs, h);
    for (int i = 0; i < fs->fs_frag; i++)
        if (cg_isset(map, base + i)) bits |= 1 << i;
    return bits;
}

void cg_fragacct(const ffs_superblock* fs, int bits, int32_t* frsum, int cnt) {
    for (int i = 0; i < fs->fs_frag;) {
        if ((bits & (1 << i)) == 0) {
            i++;
            continue;
        }
        int run = 0;
        while (i + run < fs->fs_frag && (bits & (1 << (i + run)))) run++;
        if (run < fs->fs_frag) frsum[run] += cnt;
        i += run;
    }
}

void cg_clusteracct(ufsmount* ump, cg* cgp, const cg_maps& m, int32_t h, int cnt) {
    ffs_superblock* fs = ump->um_fs;
    if (fs->fs_contigsumsize <= 0 || m.clustersfree == nullptr) return;
    if (cnt > 0) cg_setbit(m.clustersfree, h);
    else cg_clrbit(m.clustersfree, h);
    int32_t n = cgp->cg_nclusterblks, lim = fs->fs_contigsumsize;
    int forw = 0, back = 0;
    for (int32_t i = h + 1; i < n && forw < lim && cg_isset(m.clustersfree, i); i++) forw++;
    for (int32_t i = h - 1; i >= 0 && back < lim && cg_isset(m.clustersfree, i); i--) back++;
    int len = min(back + forw + 1, static_cast<int>(lim));
    m.clustersum[len] += cnt;
    if (back > 0) m.clustersum[back] -= cnt;
    if (forw > 0) m.clustersum[forw] -= cnt;
    int32_t best = lim;
    while (best > 0 && m.clustersum[best] <= 0) best--;
    if (ump->um_maxcluster != nullptr) ump->um_maxcluster[cgp->cg_cgx] = best;
}

void cg_count_blocks(ufsmount* ump, cg* cgp, int cnt) {
    cgp->cg_cs.cs_nbfree += cnt;
    ump->um_fs->fs_cstotal.cs_nbfree += cnt;
    ump->um_csp[cgp->cg_cgx].cs_nbfree += cnt;
    ump->um_fs->fs_fmod = 1;
}

void cg_count_frags(ufsmount* ump, cg* cgp, int cnt) {
    cgp->cg_cs.cs_nffree += cnt;
    ump->um_fs->fs_cstotal.cs_nffree += cnt;
    ump->um_csp[cgp->cg_cgx].cs_nffree += cnt;
    ump->um_fs->fs_fmod = 1;
}

}  // namespace rk
