// Advisory record locks: byte ranges locked by a process (POSIX record locks) or by an open
// file (whole-file locks), kept on one list per file that the file system holds.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct flock;

struct lockf {
    int16_t lf_flags;  // F_WAIT, F_FLOCK, F_POSIX
    int16_t lf_type;   // F_RDLCK, F_UNLCK, F_WRLCK
    off_t lf_start;
    off_t lf_end;      // -1: to the end of the file
    void* lf_id;       // the owning process (POSIX) or open file (whole-file)
    lockf** lf_head;   // the file's list
    void* lf_inode;    // the file system's, if it wants one
    lockf* lf_next;    // next on the file's list; while waiting, the lock waited for
    TailqEntry<lockf> lf_block;  // on the blocked list of the lock waited for
    Tailq<lockf, &lockf::lf_block> lf_blkhd;  // requests waiting for this lock
};
static_assert(sizeof(lockf) == 52);

using lockf_blocked = Tailq<lockf, &lockf::lf_block>;

// What the file system's advisory-lock operation passes on: the owner, F_GETLK_OP, F_SETLK_OP
// or F_UNLCK_OP, the caller's request (l_start already includes the file position for
// SEEK_CUR) and F_FLOCK or F_POSIX, with F_WAIT to sleep on a conflict.
struct advlock_args {
    void* a_id;
    int a_op;
    struct flock* a_fl;
    int a_flags;
};

// The request on the file whose list is *head and whose size is size. EAGAIN for a conflict
// without F_WAIT, EDEADLK when waiting would close a cycle of waiting processes, EINVAL for a
// bad range, whence or operation; a signal ends a wait with EINTR or ERESTART.
[[nodiscard]] int lf_advlock(const advlock_args* ap, lockf** head, off_t size);

extern int maxlockdepth;  // the longest chain of waiting owners followed for a cycle

}  // namespace rk
