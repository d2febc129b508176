// Changes to directories: entering, removing and rewriting names, the emptiness test and the
// ancestry test of rename. The directory is locked and its last lookup's state is current.
#pragma once

#include "fs/ufs/ufs_dir.h"
#include "fs/ufs/ufs_inode.h"

namespace rk {

struct componentname;

// ip's entry for cnp's name, laid out for ip's file system (old format: no type, the length
// where the type goes).
void ufs_makedirentry(const inode* ip, const componentname* cnp, ufs_direct* newdir);
// A new name's entry (ufs_makedirentry's) for ufs_direnter, kept off the kernel stack: it is 264 bytes, and the
// operations that enter names run soft updates' work and disk interrupts above them.
class ufs_newentry {
public:
    ufs_newentry(uint32_t ino, uint8_t type, const componentname* cnp);  // current format only
    ufs_newentry(const inode* ip, const componentname* cnp);
    ~ufs_newentry();
    ufs_newentry(const ufs_newentry&) = delete;
    ufs_newentry& operator=(const ufs_newentry&) = delete;
    ufs_direct* get() const { return d_; }

private:
    ufs_direct* d_;
};
// Enters newdir in dvp where the create lookup just before left room for it (i_offset,
// i_count: a run of one chunk to compact, or 0 for a new chunk), then gives back the chunks past
// i_endoff, dvp held throughout (the cut is skipped where it would have to let dvp go). tvp,
// the new name's vnode when locked by the caller, is unlocked around that cut.
// With soft updates newdirbp (a new directory's first block) is handed on and written later.
[[nodiscard]] int ufs_direnter(vnode* dvp, vnode* tvp, ufs_direct* newdir, cred* cr, buf* newdirbp = nullptr);
// Removes the entry the last lookup found; ip (may be null) loses a link.
[[nodiscard]] int ufs_dirremove(vnode* dvp, inode* ip, bool isrmdir = false);
// Points the entry the last lookup found at newino; oip loses a link.
// isrmdir: 0 the old entry named a file, 1 a directory, above 1 the directory's new parent.
[[nodiscard]] int ufs_dirrewrite(inode* dp, inode* oip, uint32_t newino, uint8_t newtype, int isrmdir = 0);
// The inode cnp's name has in vdp (0 and ENOENT when absent); the state the last lookup left
// for a following change stays as it was.
[[nodiscard]] int ufs_dirnames(vnode* vdp, const componentname* cnp, uint32_t* ino);
// True when ip holds nothing but "." (itself), ".." (parentino) and whiteouts.
bool ufs_dirempty(inode* ip, uint32_t parentino);
// May directory source move under target? EINVAL when target is source or below it. The
// caller holds the mount's rename lock, so no other move changes the chain before its own is
// done. Consumes the lock and reference of target; a ".." chain longer than the file system
// has inodes (a cycle on a damaged disk) gives EIO instead of climbing for ever.
[[nodiscard]] int ufs_checkpath(inode* source, inode* target);

}  // namespace rk
