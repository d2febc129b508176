// The on-disk format's checks without a disk: superblock sanity (the table of faults a mount
// must refuse, and the limits it must accept), the names of indirect blocks, and directory
// entry sizes and damage.
#include <gtest/gtest.h>

#include "fs/ufs/ffs_fs.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_dinode.h"
#include "fs/ufs/ufs_dir.h"
#include "host.h"
#include "kern/errno.h"

namespace rk {
namespace {

int log2i(int v) {
    int n = 0;
    while ((1 << n) < v) n++;
    return n;
}

// A consistent superblock of one group at the given geometry.
ffs_superblock make_sb(int bsize, int fsize) {
    ffs_superblock fs{};
    fs.fs_magic = FFS_MAGIC;
    fs.fs_bsize = bsize;
    fs.fs_fsize = fsize;
    fs.fs_frag = bsize / fsize;
    fs.fs_bshift = log2i(bsize);
    fs.fs_fshift = log2i(fsize);
    fs.fs_fragshift = log2i(fs.fs_frag);
    fs.fs_fsbtodb = log2i(fsize / FFS_SECTOR);
    fs.fs_bmask = ~(bsize - 1);
    fs.fs_fmask = ~(fsize - 1);
    fs.fs_qbmask = bsize - 1;
    fs.fs_qfmask = fsize - 1;
    fs.fs_sbsize = 2048;
    fs.fs_inopb = bsize / 128;
    fs.fs_nindir = bsize / 4;
    fs.fs_ipg = fs.fs_inopb * 2;
    fs.fs_fpg = fs.fs_frag * 512;
    fs.fs_ncg = 1;
    fs.fs_size = fs.fs_fpg;
    fs.fs_dsize = fs.fs_fpg - 64;
    fs.fs_cgsize = fsize;
    fs.fs_cssize = fsize;
    fs.fs_csaddr = 40;
    fs.fs_cghdr = 24;
    fs.fs_inoarea = 32;
    fs.fs_minfree = 8;
    fs.fs_maxbpg = 2048;
    return fs;
}

TEST(FfsSuperblock, AcceptsTheGeometriesAndTheLimits) {
    for (auto [b, f] : {std::pair{8192, 1024}, {16384, 2048}, {4096, 512}, {65536, 8192}, {4096, 4096}}) {
        ffs_superblock fs = make_sb(b, f);
        const char* why = nullptr;
        EXPECT_EQ(ffs_sbcheck(&fs, &why), 0) << b << "/" << f << ": " << (why ? why : "");
    }
    ffs_superblock fs = make_sb(8192, 1024);
    fs.fs_sbsize = FFS_SBSIZE;
    EXPECT_EQ(ffs_sbcheck(&fs, nullptr), 0);
}

TEST(FfsSuperblock, RefusesWhatWouldFaultTheCode) {
    struct Case {
        const char* name;
        void (*spoil)(ffs_superblock*);
    };
    const Case cases[] = {
        {"bad magic", [](ffs_superblock* fs) { fs->fs_magic = 0x011955; }},
        {"fragments per block 3", [](ffs_superblock* fs) { fs->fs_frag = 3; }},
        {"fragments per block 16", [](ffs_superblock* fs) { fs->fs_frag = 16; }},
        {"fragments per block 0", [](ffs_superblock* fs) { fs->fs_frag = 0; }},
        {"no inodes per group", [](ffs_superblock* fs) { fs->fs_ipg = 0; }},
        {"no fragments per group", [](ffs_superblock* fs) { fs->fs_fpg = 0; }},
        {"negative fragments per group", [](ffs_superblock* fs) { fs->fs_fpg = -8; }},
        {"no inodes per block", [](ffs_superblock* fs) { fs->fs_inopb = 0; }},
        {"superblock size 8193", [](ffs_superblock* fs) { fs->fs_sbsize = 8193; }},
        {"superblock size below its fixed part", [](ffs_superblock* fs) { fs->fs_sbsize = 1024; }},
        {"block size 65537", [](ffs_superblock* fs) { fs->fs_bsize = 65537; }},
        {"block size 131072", [](ffs_superblock* fs) { *fs = make_sb(131072, 16384); }},
        {"block size 1379", [](ffs_superblock* fs) { fs->fs_bsize = 1379; }},
        {"shift disagrees", [](ffs_superblock* fs) { fs->fs_bshift = 30; }},
        {"pointers per block disagree", [](ffs_superblock* fs) { fs->fs_nindir = 7; }},
        {"no groups", [](ffs_superblock* fs) { fs->fs_ncg = 0; }},
        {"groups past the end", [](ffs_superblock* fs) { fs->fs_ncg = 3; }},
        {"group block larger than a block", [](ffs_superblock* fs) { fs->fs_cgsize = fs->fs_bsize + 1; }},
        {"summary too small", [](ffs_superblock* fs) { fs->fs_cssize = 8; }},
        {"summary outside", [](ffs_superblock* fs) { fs->fs_csaddr = fs->fs_size; }},
    };
    for (const Case& c : cases) {
        ffs_superblock fs = make_sb(8192, 1024);
        c.spoil(&fs);
        const char* why = nullptr;
        EXPECT_EQ(ffs_sbcheck(&fs, &why), EINVAL) << c.name;
        EXPECT_NE(why, nullptr) << c.name;
    }
}

TEST(FfsFormat, BlockSizesOfAFile) {
    ffs_superblock fs = make_sb(8192, 1024);
    for (int lbn = 0; lbn <= 10; lbn++) EXPECT_EQ(blksize(&fs, 91137, lbn), 8192);
    EXPECT_EQ(blksize(&fs, 91137, 11), 2048);
    EXPECT_EQ(blksize(&fs, 98305, 12), 8192);
}

TEST(FfsFormat, IndirectBlocksAreNamedByWhatTheyCover) {
    ffs_superblock fs = make_sb(8192, 1024);  // 2048 pointers a block
    struct Case {
        daddr_t bn;
        int num;
        daddr_t top;
        int first_off;
    };
    const Case cases[] = {
        {11, 0, 0, 0},
        {12, 1, -12, 0},
        {12 + 2047, 1, -12, 2047},
        {12 + 2048, 2, -2061, 0},
        {12 + 2048 + 2048, 2, -2061, 1},
        {12 + 2048 + 2048 * 2048, 3, -4196366, 0},
    };
    for (const Case& c : cases) {
        indir a[FFS_NIADDR + 1];
        int num = -1;
        ASSERT_EQ(ufs_getlbns(&fs, c.bn, a, &num), 0) << c.bn;
        EXPECT_EQ(num, c.num) << c.bn;
        if (num == 0) continue;
        EXPECT_EQ(a[0].in_lbn, c.top) << c.bn;
        EXPECT_EQ(a[0].in_off, c.first_off) << c.bn;
    }
    // The second level of the double indirect range: data from 12 + 2048 + 2048 on.
    indir a[FFS_NIADDR + 1];
    int num;
    ASSERT_EQ(ufs_getlbns(&fs, 12 + 2048 + 2048 + 5, a, &num), 0);
    EXPECT_EQ(a[1].in_lbn, -(12 + 2048 + 2048));
    EXPECT_EQ(a[1].in_off, 5);
    int64_t past = 12 + 2048 + 2048LL * 2048 + 2048LL * 2048 * 2048;
    if (past <= INT32_MAX) EXPECT_EQ(ufs_getlbns(&fs, static_cast<daddr_t>(past), a, &num), EFBIG);
    EXPECT_EQ(ufs_getlbns(&fs, -1, a, &num), EINVAL);
}

TEST(UfsDirent, DamagedEntriesAreRecognised) {
    alignas(4) char chunk[DIRBLKSIZ] = {};
    auto* ep = reinterpret_cast<ufs_direct*>(chunk);
    auto set = [&](uint32_t ino, uint16_t reclen, uint8_t namlen, const char* name) {
        memset(chunk, 0, sizeof chunk);
        ep->d_ino = ino;
        ep->d_reclen = reclen;
        ep->d_type = DT_REG;
        ep->d_namlen = namlen;
        memcpy(ep->d_name, name, strlen(name));
    };
    // Each case: the entry, whether it is bad, and what the check says on the console.
    struct Case {
        uint32_t ino;
        uint16_t reclen;
        uint8_t namlen;
        const char* name;
        bool bad;
        const char* said;
        const char* why;
    } cases[] = {
        {5, DIRBLKSIZ, 3, "abc", false, "", "a sound entry"},
        {5, 0, 3, "abc", true, "First bad\n", "a zero length would loop for ever"},
        {5, 14, 3, "abc", true, "First bad\n", "not a multiple of 4"},
        {5, DIRBLKSIZ + 4, 3, "abc", true, "First bad\n", "past the chunk"},
        {5, 12, 8, "abcdefgh", true, "First bad\n", "shorter than its name"},
        {5, 20, 4, "ab", true, "Second bad\n", "a NUL inside the name"},
        {5, 20, 2, "abcd", true, "", "no NUL after the name"},
        {0, 20, 2, "abcd", false, "", "the name of a free entry is not read"},
    };
    host::console_take();
    for (const Case& c : cases) {
        set(c.ino, c.reclen, c.namlen, c.name);
        EXPECT_EQ(ufs_dirbadentry(ep, DIRBLKSIZ, false), c.bad) << c.why;
        EXPECT_EQ(host::console_take(), c.said) << c.why;
        EXPECT_EQ(ufs_direntcheck(ep, DIRBLKSIZ, false) != ufs_direntfault::none, c.bad) << c.why;
        EXPECT_EQ(host::console_take(), "") << "the quiet check says nothing: " << c.why;
    }
}

}  // namespace
}  // namespace rk
