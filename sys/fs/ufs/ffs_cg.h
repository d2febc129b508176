// A cylinder-group block held for a change, the map bit helpers, and the counts kept in three
// places at once (the group block, the summary area and the superblock's totals).
#pragma once

#include "fs/ufs/ufs_inode.h"
#include "vfs/bio/buf.h"

namespace rk {

// A group block read, checked and locked; write() or release() gives it back.
struct CgBuf {
    buf* bp = nullptr;
    cg* cgp = nullptr;
    cg_maps m = {};
    void write();
    void release();
};

// False for a group block that cannot be read or fails its checks: the group is not used.
[[nodiscard]] bool cg_read(ufsmount* ump, int32_t c, CgBuf* out);

inline bool cg_isset(const uint8_t* map, int32_t i) { return (map[i >> 3] & (1 << (i & 7))) != 0; }
inline void cg_setbit(uint8_t* map, int32_t i) { map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1 << (i & 7))); }
inline void cg_clrbit(uint8_t* map, int32_t i) { map[i >> 3] = static_cast<uint8_t>(map[i >> 3] & ~(1 << (i & 7))); }

// Whole-block tests on the free map (h: group-relative block number).
bool cg_isblock(const ffs_superblock* fs, const uint8_t* map, int32_t h);
void cg_setblock(const ffs_superblock* fs, uint8_t* map, int32_t h);
void cg_clrblock(const ffs_superblock* fs, uint8_t* map, int32_t h);
// The free bits of block h's fragments, bit i for fragment i.
int cg_blockmap(const ffs_superblock* fs, const uint8_t* map, int32_t h);
// Adds cnt to the free-run counts for every maximal run shorter than a block in bits.
void cg_fragacct(const ffs_superblock* fs, int bits, int32_t* frsum, int cnt);
// Block h freed (cnt 1) or taken (-1) in the cluster map and its summary.
void cg_clusteracct(ufsmount* ump, cg* cgp, const cg_maps& m, int32_t h, int cnt);
void cg_count_blocks(ufsmount* ump, cg* cgp, int cnt);
void cg_count_frags(ufsmount* ump, cg* cgp, int cnt);

}  // namespace rk
