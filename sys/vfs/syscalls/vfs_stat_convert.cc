// The older file-status layouts, converted from the stat record.
#include "vfs/syscalls/stat.h"

namespace rk {

void cvtstat(const stat* st, ostat* ost) {
    *ost = ostat{};
    ost->st_dev = static_cast<uint16_t>(st->st_dev);
    ost->st_ino = st->st_ino;
    ost->st_mode = st->st_mode;
    ost->st_nlink = st->st_nlink;
    ost->st_uid = static_cast<uint16_t>(st->st_uid);
    ost->st_gid = static_cast<uint16_t>(st->st_gid);
    ost->st_rdev = static_cast<uint16_t>(st->st_rdev);
    ost->st_size = (static_cast<uint64_t>(st->st_size) >> 32) > 0 ? -2 : static_cast<int32_t>(st->st_size);
    ost->st_atimespec = st->st_atimespec;
    ost->st_mtimespec = st->st_mtimespec;
    ost->st_ctimespec = st->st_ctimespec;
    ost->st_blksize = st->st_blksize;
    ost->st_blocks = static_cast<uint32_t>(st->st_blocks);
    ost->st_flags = st->st_flags;
    ost->st_gen = st->st_gen;
}

void cvtnstat(const stat* sb, nstat* nsb) {
    *nsb = nstat{};
    nsb->st_dev = sb->st_dev;
    nsb->st_ino = sb->st_ino;
    nsb->st_mode = sb->st_mode;
    nsb->st_nlink = sb->st_nlink;
    nsb->st_uid = sb->st_uid;
    nsb->st_gid = sb->st_gid;
    nsb->st_rdev = sb->st_rdev;
    nsb->st_atimespec = sb->st_atimespec;
    nsb->st_mtimespec = sb->st_mtimespec;
    nsb->st_ctimespec = sb->st_ctimespec;
    nsb->st_size = sb->st_size;
    nsb->st_blocks = sb->st_blocks;
    nsb->st_blksize = sb->st_blksize;
    nsb->st_flags = sb->st_flags;
    nsb->st_gen = sb->st_gen;
    nsb->st_qspare[0] = sb->st_qspare[0];
    nsb->st_qspare[1] = sb->st_qspare[1];
}

}  // namespace rk
