// The fast file system's on-disk records: the superblock, the group summary, the cylinder-group
// block, and the address arithmetic from inode numbers, file offsets and fragment addresses to
// device sectors. Every integer on disk is little-endian, as the host is.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int FFS_SECTOR = 512;          // the unit of device addresses
constexpr int FFS_SBOFF = 8192;        // the superblock's byte offset in the partition
constexpr int FFS_SBSIZE = 8192;       // the largest superblock, and what is read
constexpr int FFS_MAXBSIZE = 65536;
constexpr int FFS_MINBSIZE = 1380;     // below this the fixed part of the superblock would not fit
constexpr int32_t FFS_MAGIC = 0x011954;
constexpr int32_t CG_MAGIC = 0x090255;
constexpr int FFS_NDADDR = 12;         // direct pointers in an inode
constexpr int FFS_NIADDR = 3;          // indirect levels
constexpr uint32_t FFS_ROOTINO = 2;
constexpr uint32_t FFS_WINO = 1;       // a whiteout's inode number in a directory entry
constexpr int32_t FFS_POSTBL_OLD = -1;  // position-table format of the oldest layout
constexpr int FFS_INODEFMT_CURRENT = 2;
constexpr int FFS_MAXMNTLEN = 512;

// Superblock flag bits (byte 211).
constexpr uint8_t FS_UNCLEAN = 0x1, FS_DOSOFTDEP = 0x2;

// One group's totals, and of the whole file system.
struct cg_summary {
    int32_t cs_ndir;
    int32_t cs_nbfree;
    int32_t cs_nifree;
    int32_t cs_nffree;
};
static_assert(sizeof(cg_summary) == 16);

// The fixed part of the superblock; the rotation table of the old layout follows it.
struct ffs_superblock {
    int32_t fs_spare0[3];
    int32_t fs_cghdr;       // group header offset from a group's start, fragments
    int32_t fs_inoarea;     // inode area offset from a group's start, fragments
    int32_t fs_spare20;
    int32_t fs_cgoffset;    // how far a group's start moves per cycle
    int32_t fs_cgmask;
    int32_t fs_time;
    int32_t fs_size;        // fragments in the file system
    int32_t fs_dsize;       // data fragments
    int32_t fs_ncg;
    int32_t fs_bsize;
    int32_t fs_fsize;
    int32_t fs_frag;        // fragments per block
    int32_t fs_minfree;     // percent
    int32_t fs_rotdelay;
    int32_t fs_rps;
    int32_t fs_bmask;
    int32_t fs_fmask;
    int32_t fs_bshift;
    int32_t fs_fshift;
    int32_t fs_maxcontig;
    int32_t fs_maxbpg;
    int32_t fs_fragshift;   // log2 fragments per block
    int32_t fs_fsbtodb;     // log2 sectors per fragment
    int32_t fs_sbsize;
    int32_t fs_spare108[2];
    int32_t fs_nindir;      // pointers per indirect block
    int32_t fs_inopb;       // inodes per block
    int32_t fs_nspf;
    int32_t fs_optim;       // FS_OPTTIME or FS_OPTSPACE: how a growing fragment run is placed
    int32_t fs_npsect;
    int32_t fs_interleave;
    int32_t fs_trackskew;
    int32_t fs_id[2];
    int32_t fs_csaddr;      // fragment address of the summary area
    int32_t fs_cssize;
    int32_t fs_cgsize;
    int32_t fs_spare164;
    int32_t fs_nsect;
    int32_t fs_spc;
    int32_t fs_spare176[2];
    int32_t fs_ipg;         // inodes per group
    int32_t fs_fpg;         // fragments per group
    cg_summary fs_cstotal;
    uint8_t fs_fmod;
    uint8_t fs_clean;
    uint8_t fs_ronly;
    uint8_t fs_flags;
    char fs_fsmnt[FFS_MAXMNTLEN];
    int32_t fs_cgrotor;
    uint8_t fs_ocsp[128];   // in-memory pointers of other systems; never trusted
    int32_t fs_cpc;
    int16_t fs_opostbl[16][8];
    int32_t fs_spare1116[50];
    int32_t fs_contigsumsize;
    int32_t fs_maxsymlinklen;
    int32_t fs_inodefmt;
    uint64_t fs_maxfilesize;
    int64_t fs_qbmask;      // ~fs_bmask, 64 bits
    int64_t fs_qfmask;      // ~fs_fmask, 64 bits
    int32_t fs_spare1352;
    int32_t fs_postblformat;
    int32_t fs_nrpos;
    int32_t fs_postbloff;
    int32_t fs_rotbloff;
    int32_t fs_magic;
};
static_assert(offsetof(ffs_superblock, fs_cghdr) == 12);
static_assert(offsetof(ffs_superblock, fs_time) == 32);
static_assert(offsetof(ffs_superblock, fs_bsize) == 48);
static_assert(offsetof(ffs_superblock, fs_sbsize) == 104);
static_assert(offsetof(ffs_superblock, fs_nindir) == 116);
static_assert(offsetof(ffs_superblock, fs_id) == 144);
static_assert(offsetof(ffs_superblock, fs_nsect) == 168);
static_assert(offsetof(ffs_superblock, fs_ipg) == 184);
static_assert(offsetof(ffs_superblock, fs_cstotal) == 192);
// Optimisation preferences: a whole block for a growing run (fewer copies later), or exactly
// the fragments it needs (less waste).
enum : int32_t { FS_OPTTIME = 0, FS_OPTSPACE = 1 };
static_assert(offsetof(ffs_superblock, fs_clean) == 209);
static_assert(offsetof(ffs_superblock, fs_fsmnt) == 212);
static_assert(offsetof(ffs_superblock, fs_cgrotor) == 724);
static_assert(offsetof(ffs_superblock, fs_cpc) == 856);
static_assert(offsetof(ffs_superblock, fs_contigsumsize) == 1316);
static_assert(offsetof(ffs_superblock, fs_maxfilesize) == 1328);
static_assert(offsetof(ffs_superblock, fs_postblformat) == 1356);
static_assert(offsetof(ffs_superblock, fs_magic) == 1372);
static_assert(sizeof(ffs_superblock) == 1376);

// The fixed part of a cylinder-group block; the maps follow at the offsets it names.
struct cg {
    int32_t cg_spare0;
    int32_t cg_magic;
    int32_t cg_time;
    int32_t cg_cgx;
    int32_t cg_spare16[2];
    cg_summary cg_cs;
    int32_t cg_rotor;       // block rotor
    int32_t cg_frotor;      // fragment rotor
    int32_t cg_irotor;      // inode rotor
    int32_t cg_frsum[8];    // free runs by length
    int32_t cg_btotoff;
    int32_t cg_boff;
    int32_t cg_iusedoff;
    int32_t cg_freeoff;
    int32_t cg_spare100;
    int32_t cg_clustersumoff;
    int32_t cg_clusteroff;
    int32_t cg_nclusterblks;
};
static_assert(offsetof(cg, cg_cs) == 24);
static_assert(offsetof(cg, cg_frsum) == 52);
static_assert(offsetof(cg, cg_btotoff) == 84);
static_assert(offsetof(cg, cg_nclusterblks) == 112);
static_assert(sizeof(cg) == 116);

// Where the old layout keeps its magic and maps.
constexpr int CG_OLD_MAGIC_OFF = 980, CG_OLD_BTOT_OFF = 84, CG_OLD_BOFF = 212, CG_OLD_IUSED_OFF = 724,
              CG_OLD_FREE_OFF = 984;

// A group block's maps and tables, wherever its layout keeps them; null maps when it is not valid.
struct cg_maps {
    uint8_t* inosused;
    uint8_t* blksfree;
    int32_t* blktot;
    int16_t* blks;
    int32_t* clustersum;  // null without cluster maps
    uint8_t* clustersfree;
};
// The maps of a group block of cgsize bytes, after checking the magic and that every map lies
// inside the block; false for a block that cannot be used.
[[nodiscard]] bool cg_getmaps(const ffs_superblock* fs, cg* cgp, int cgsize, cg_maps* out);

// Address arithmetic.
inline int32_t cgbase(const ffs_superblock* fs, int32_t c) { return fs->fs_fpg * c; }
inline int32_t cgstart(const ffs_superblock* fs, int32_t c) {
    return cgbase(fs, c) + fs->fs_cgoffset * (c & ~fs->fs_cgmask);
}
inline int32_t cgtod(const ffs_superblock* fs, int32_t c) { return cgstart(fs, c) + fs->fs_cghdr; }
inline int32_t cgimin(const ffs_superblock* fs, int32_t c) { return cgstart(fs, c) + fs->fs_inoarea; }
inline int32_t dtog(const ffs_superblock* fs, int32_t d) { return d / fs->fs_fpg; }
inline int32_t dtogd(const ffs_superblock* fs, int32_t d) { return d % fs->fs_fpg; }
inline int32_t ino_to_cg(const ffs_superblock* fs, uint32_t i) { return static_cast<int32_t>(i / static_cast<uint32_t>(fs->fs_ipg)); }
inline int32_t ino_to_fsba(const ffs_superblock* fs, uint32_t i) {
    auto ipg = static_cast<uint32_t>(fs->fs_ipg), inopb = static_cast<uint32_t>(fs->fs_inopb);
    return cgimin(fs, ino_to_cg(fs, i)) + static_cast<int32_t>(((i % ipg) / inopb) << fs->fs_fragshift);
}
inline int ino_to_fsbo(const ffs_superblock* fs, uint32_t i) { return static_cast<int>(i % static_cast<uint32_t>(fs->fs_inopb)); }
inline int64_t fsbtodb(const ffs_superblock* fs, int32_t b) { return static_cast<int64_t>(b) << fs->fs_fsbtodb; }
inline int32_t lblkno(const ffs_superblock* fs, off_t o) { return static_cast<int32_t>(o >> fs->fs_bshift); }
inline off_t lblktosize(const ffs_superblock* fs, int32_t b) { return static_cast<off_t>(b) << fs->fs_bshift; }
inline int32_t blkoff(const ffs_superblock* fs, off_t o) { return static_cast<int32_t>(o & fs->fs_qbmask); }
inline int64_t fragroundup(const ffs_superblock* fs, int64_t size) { return (size + fs->fs_qfmask) & ~fs->fs_qfmask; }
inline int64_t blkroundup(const ffs_superblock* fs, int64_t size) { return (size + fs->fs_qbmask) & ~fs->fs_qbmask; }
inline int32_t numfrags(const ffs_superblock* fs, int64_t size) { return static_cast<int32_t>(size >> fs->fs_fshift); }
inline int32_t blkstofrags(const ffs_superblock* fs, int32_t b) { return b << fs->fs_fragshift; }
inline int32_t fragnum(const ffs_superblock* fs, int32_t d) { return d & (fs->fs_frag - 1); }
inline int32_t blknum(const ffs_superblock* fs, int32_t d) { return d & ~(fs->fs_frag - 1); }
inline int32_t fragstoblks(const ffs_superblock* fs, int32_t f) { return f >> fs->fs_fragshift; }
// Bytes of logical block lbn of a file of size bytes: only the last block below the indirect
// range may be a run of fragments.
inline int32_t blksize(const ffs_superblock* fs, uint64_t size, int32_t lbn) {
    if (lbn >= FFS_NDADDR || size >= static_cast<uint64_t>(lbn + 1) << fs->fs_bshift) return fs->fs_bsize;
    return static_cast<int32_t>(fragroundup(fs, blkoff(fs, static_cast<off_t>(size))));
}
inline int32_t sblksize(const ffs_superblock* fs, uint64_t size, int32_t lbn) { return blksize(fs, size, lbn); }

// Checks a superblock read from a disk before anything trusts it: EINVAL with a reason for
// one that would make the code divide by zero, index outside a map or read past a buffer.
[[nodiscard]] int ffs_sbcheck(const ffs_superblock* fs, const char** why);

}  // namespace rk
