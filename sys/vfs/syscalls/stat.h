// The file-status record that fstat copies out, and the old and new forms of ofstat and
// nfstat with their conversions.
#pragma once

#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

struct stat {
    uint32_t st_dev;
    uint32_t st_ino;
    uint16_t st_mode;
    uint16_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    uint32_t st_rdev;
    timespec st_atimespec;
    timespec st_mtimespec;
    timespec st_ctimespec;
    int64_t st_size __attribute__((aligned(4)));
    int64_t st_blocks __attribute__((aligned(4)));
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    int32_t st_lspare;
    int64_t st_qspare[2] __attribute__((aligned(4)));
};
static_assert(sizeof(stat) == 96, "fstat copies this out");

// The old layout (ofstat): 16-bit ids and a 32-bit size.
struct ostat {
    uint16_t st_dev;
    uint32_t st_ino;
    uint16_t st_mode;
    uint16_t st_nlink;
    uint16_t st_uid;
    uint16_t st_gid;
    uint16_t st_rdev;
    int32_t st_size;  // -2 when the size needs more than 32 bits
    timespec st_atimespec;
    timespec st_mtimespec;
    timespec st_ctimespec;
    uint32_t st_blksize;
    uint32_t st_blocks;  // the low word
    uint32_t st_flags;
    uint32_t st_gen;
};
static_assert(sizeof(ostat) == 64, "ofstat copies this out");
static_assert(offsetof(ostat, st_size) == 20 && offsetof(ostat, st_atimespec) == 24 &&
              offsetof(ostat, st_blksize) == 48);

// The new layout (nfstat): mode and link count widened, no 32-bit spare.
struct nstat {
    uint32_t st_dev;
    uint32_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    uint32_t st_rdev;
    timespec st_atimespec;
    timespec st_mtimespec;
    timespec st_ctimespec;
    int64_t st_size __attribute__((aligned(4)));
    int64_t st_blocks __attribute__((aligned(4)));
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    int64_t st_qspare[2] __attribute__((aligned(4)));
};
static_assert(sizeof(nstat) == 96, "nfstat copies this out");
static_assert(offsetof(nstat, st_size) == 52 && offsetof(nstat, st_qspare) == 80);

void cvtstat(const stat* st, ostat* ost);
void cvtnstat(const stat* sb, nstat* nsb);

}  // namespace rk
