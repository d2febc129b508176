// The 128-byte on-disk inode, its mode and flag bits, and how a file's logical blocks are named,
// including the negative numbers of indirect blocks.
#pragma once

#include "fs/ufs/ffs_fs.h"
#include "kern/types.h"

namespace rk {

struct ufs_dinode {
    uint16_t di_mode;
    int16_t di_nlink;
    uint16_t di_ouid;  // owner and group of the oldest inode format
    uint16_t di_ogid;
    uint64_t di_size;
    int32_t di_atime;
    int32_t di_atimensec;
    int32_t di_mtime;
    int32_t di_mtimensec;
    int32_t di_ctime;
    int32_t di_ctimensec;
    int32_t di_db[FFS_NDADDR];
    int32_t di_ib[FFS_NIADDR];
    uint32_t di_flags;
    int32_t di_blocks;  // 512-byte sectors held
    int32_t di_gen;
    uint32_t di_uid;
    uint32_t di_gid;
    int32_t di_spare[2];
};
static_assert(offsetof(ufs_dinode, di_size) == 8);
static_assert(offsetof(ufs_dinode, di_db) == 40);
static_assert(offsetof(ufs_dinode, di_ib) == 88);
static_assert(offsetof(ufs_dinode, di_flags) == 100);
static_assert(offsetof(ufs_dinode, di_uid) == 112);
static_assert(sizeof(ufs_dinode) == 128);

constexpr int FFS_DINODE_SIZE = 128;
constexpr int FFS_MAXSYMLINKLEN = (FFS_NDADDR + FFS_NIADDR) * 4;  // a link target kept in the pointers

// Mode: the type in the top four bits.
constexpr uint16_t IFMT = 0170000, IFIFO = 0010000, IFCHR = 0020000, IFDIR = 0040000, IFBLK = 0060000,
                   IFREG = 0100000, IFLNK = 0120000, IFSOCK = 0140000;
constexpr uint16_t ISUID = 04000, ISGID = 02000, ISVTX = 01000;
constexpr uint16_t IPERMS = 07777;

// File flags: the low 16 bits are the owner's, the high 16 the superuser's.
constexpr uint32_t UF_NODUMP = 0x1, UF_IMMUTABLE = 0x2, UF_APPEND = 0x4, UF_OPAQUE = 0x8, UF_NOUNLINK = 0x10,
                   SF_ARCHIVED = 0x10000, SF_IMMUTABLE = 0x20000, SF_APPEND = 0x40000, SF_NOUNLINK = 0x100000;
constexpr uint32_t UF_SETTABLE = 0xffff;
constexpr uint32_t IMMUTABLE_FLAGS = UF_IMMUTABLE | SF_IMMUTABLE;
constexpr uint32_t APPEND_FLAGS = UF_APPEND | SF_APPEND;
constexpr uint32_t NOUNLINK_FLAGS = UF_NOUNLINK | SF_NOUNLINK;

}  // namespace rk
