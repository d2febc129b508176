// The file-status record that fstat copies out (the old and new forms and their conversions
// come with the file systems).
#pragma once

#include "kern/time.h"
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

}  // namespace rk
