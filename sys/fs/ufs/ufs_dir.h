// Directory entries as they lie in 512-byte directory chunks, and the checks an entry read from
// a disk must pass before its name or length is used.
#pragma once

#include "kern/types.h"
#include "vfs/syscalls/dirent.h"

namespace rk {

constexpr int DIRBLKSIZ = 512;  // an entry never crosses one of these
constexpr int UFS_MAXNAMLEN = 255;

// Entry types are the mode's type >> 12, as vfs/syscalls/dirent.h names them.

struct ufs_direct {
    uint32_t d_ino;     // 0: unused
    uint16_t d_reclen;  // a multiple of 4
    uint8_t d_type;     // old format: the low byte of the name length
    uint8_t d_namlen;   // old format: its high byte, always 0
    char d_name[UFS_MAXNAMLEN + 1];
};
static_assert(offsetof(ufs_direct, d_reclen) == 4);
static_assert(offsetof(ufs_direct, d_namlen) == 7);
static_assert(offsetof(ufs_direct, d_name) == 8);

constexpr int DIRENT_HDR = 8;

// Bytes an entry with a name of namlen needs: the header, the name, a NUL, padded to 4.
constexpr int ufs_dirsiz(int namlen) { return DIRENT_HDR + ((namlen + 4) & ~3); }
static_assert(ufs_dirsiz(3) == 12 && ufs_dirsiz(4) == 16 && ufs_dirsiz(7) == 16 && ufs_dirsiz(8) == 20);

// The name length, in either format (old: a 16-bit length where the type would be).
inline int ufs_namlen(const ufs_direct* ep, bool oldfmt) { return oldfmt ? ep->d_type : ep->d_namlen; }

// What is wrong with the entry at ep, with `room` bytes left in its chunk: its record (length
// not a multiple of 4, past the chunk or too short for its name), a NUL inside its name, or no
// NUL after it.
enum class ufs_direntfault { none, record, nul_in_name, unterminated };
ufs_direntfault ufs_direntcheck(const ufs_direct* ep, int room, bool oldfmt);
// True when the entry cannot be trusted; a bad record says "First bad", a NUL in the name
// "Second bad".
bool ufs_dirbadentry(const ufs_direct* ep, int room, bool oldfmt);

// What one chunk of a large directory holds, kept in memory (ufs_dirsum of the inode) so a scan
// passes over chunks that can neither hold the name sought nor give room for it. Made by a scan
// from the chunk's checked bytes in the cache; forgotten when the directory code changes the
// chunk or its block is read anew, so the entries in the block stay the truth.
struct ufs_chunksum {
    uint32_t names[16];  // three bits of a hash of each name in use
    uint16_t maxspare;  // the spare room of the roomiest entry
    uint16_t spare;     // all the chunk's spare room
    uint16_t lastend;   // end of the last entry in use, 0 when none is
    bool valid;
};

struct inode;
// Forgets what is kept of the chunk holding offset off of directory dp.
void ufs_dirsum_forget(inode* dp, int64_t off);
// Gives back all that is kept of dp's chunks.
void ufs_dirsum_free(inode* dp);

// The first chunk of a new directory: "." and ".." (old format: type 0 and the lengths as u16).
struct ufs_dirtemplate {
    uint32_t dot_ino;
    int16_t dot_reclen;
    uint8_t dot_type;
    uint8_t dot_namlen;
    char dot_name[4];
    uint32_t dotdot_ino;
    int16_t dotdot_reclen;
    uint8_t dotdot_type;
    uint8_t dotdot_namlen;
    char dotdot_name[4];
};
static_assert(sizeof(ufs_dirtemplate) == 24);
// The templates in each format, inode numbers 0: the caller fills them in.
extern const ufs_dirtemplate mastertemplate;
extern const ufs_dirtemplate omastertemplate;

}  // namespace rk
