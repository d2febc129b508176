// Advisory record locks. Invariant: on a file's list the locks of one owner never overlap and
// each owner's locks run in ascending start order; a waiting request is on no file list but on
// the blocked list of the lock it waits for, which its lf_next names. Process context; one
// processor and no preemption, so a list changes only across a sleep.
#include "kern/lockf/lockf.h"

#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

int maxlockdepth = 50;

namespace {

constexpr off_t OFF_MAX = INT64_MAX;
// The deadlock walk knows a lock waiter by this very string, not by its letters.
constexpr char LOCKF_WMESG[] = "lockf";

enum class owners { self, others };

// How a list record L lies against a request R.
enum class overlap : int {
    none = 0,
    same = 1,        // the same bytes
    contains = 2,    // L contains R
    contained = 3,   // R contains L
    ends_inside = 4,  // L starts before R and ends inside it
    starts_inside = 5,  // L starts inside R and ends after it
};

// The last byte a lock covers; a lock to the end of the file covers every offset.
off_t last(const lockf* l) { return l->lf_end == -1 ? OFF_MAX : l->lf_end; }

void lf_free(lockf* l) { free(l, M_LOCKF); }

// Classifies the first record from lf on that overlaps lock among the owners asked for; *prev
// comes back as the link that points at it (or, with none, at the end or the own record
// past the range), *found as the record.
overlap lf_findoverlap(lockf* lf, const lockf* lock, owners which, lockf*** prev, lockf** found) {
    off_t start = lock->lf_start, end = last(lock);
    for (; lf != nullptr; *prev = &lf->lf_next, lf = lf->lf_next) {
        *found = lf;
        if ((which == owners::self) != (lf->lf_id == lock->lf_id)) continue;
        if (lf->lf_start > end) {
            if (which == owners::self) break;
            continue;
        }
        if (last(lf) < start) continue;
        if (lf->lf_start == start && last(lf) == end) return overlap::same;
        if (lf->lf_start <= start && last(lf) >= end) return overlap::contains;
        if (start <= lf->lf_start && end >= last(lf)) return overlap::contained;
        if (lf->lf_start < start) return overlap::ends_inside;
        if (lf->lf_start > start) return overlap::starts_inside;
        panic("lf_findoverlap: default");
    }
    *found = lf;
    return overlap::none;
}

// Wakes every request waiting for l; each looks for its blocker again.
void lf_wakelock(lockf* l) {
    while (lockf* waiter = l->lf_blkhd.first()) {
        l->lf_blkhd.remove(waiter);
        waiter->lf_next = nullptr;
        wakeup(waiter);
    }
}

// The first lock of another owner that overlaps lock where either one is exclusive.
lockf* lf_getblock(const lockf* lock) {
    lockf** prev = lock->lf_head;
    lockf* lf = *prev;
    lockf* found;
    while (lf_findoverlap(lf, lock, owners::others, &prev, &found) != overlap::none) {
        if (lock->lf_type == F_WRLCK || found->lf_type == F_WRLCK) return found;
        lf = found->lf_next;
    }
    return nullptr;
}

// Puts inner (linked to nothing yet) inside outer's range: outer keeps the bytes before it, a
// copy of outer the bytes after it. *prev is the link to outer.
void lf_split(lockf** prev, lockf* outer, lockf* inner) {
    if (outer->lf_start == inner->lf_start) {
        outer->lf_start = inner->lf_end + 1;
        inner->lf_next = outer;
        *prev = inner;
        return;
    }
    if (last(outer) == last(inner)) {
        outer->lf_end = inner->lf_start - 1;
        inner->lf_next = outer->lf_next;
        outer->lf_next = inner;
        return;
    }
    auto* after = static_cast<lockf*>(malloc(sizeof(lockf), M_LOCKF, M_WAITOK));
    new (after) lockf{outer->lf_flags, outer->lf_type, inner->lf_end + 1, outer->lf_end, outer->lf_id,
                      outer->lf_head, outer->lf_inode, outer->lf_next, {}, {}};
    outer->lf_end = inner->lf_start - 1;
    inner->lf_next = after;
    outer->lf_next = inner;
}

// Whether lock, waiting for block, would close a cycle: the chain of POSIX owners asleep on
// a lock, each waiting for the next one's lock, leads back to lock's owner.
bool lf_deadlocks(const lockf* lock, const lockf* block) {
    auto* owner = static_cast<const proc*>(block->lf_id);
    for (int depth = 0; depth < maxlockdepth; depth++) {
        if (owner->p_wchan == nullptr || owner->p_wmesg != LOCKF_WMESG) return false;
        const lockf* next = static_cast<const lockf*>(owner->p_wchan)->lf_next;
        if (next == nullptr || !(next->lf_flags & F_POSIX)) return false;
        owner = static_cast<const proc*>(next->lf_id);
        if (owner == lock->lf_id) return true;
    }
    return false;
}

// Sleeps until nothing blocks lock; frees it and returns the error when it may not wait, would
// deadlock or is interrupted.
[[nodiscard]] int lf_wait(lockf* lock);
[[nodiscard]] int lf_clearlock(const lockf* unlock);

// Merges lock into its owner's locks: the owner's bytes in its range take its type.
void lf_merge(lockf* lock) {
    lockf** prev = lock->lf_head;
    lockf* lf = *prev;
    lockf* found;
    bool needtolink = true;
    for (;;) {
        overlap ov = lf_findoverlap(lf, lock, owners::self, &prev, &found);
        if (ov != overlap::none) lf = found->lf_next;
        switch (ov) {
        case overlap::none:
            if (needtolink) {
                *prev = lock;
                lock->lf_next = found;
            }
            return;
        case overlap::same:
            // A read lock replacing a write lock lets readers waiting for it in.
            if (lock->lf_type == F_RDLCK && found->lf_type == F_WRLCK) lf_wakelock(found);
            found->lf_type = lock->lf_type;
            lf_free(lock);
            return;
        case overlap::contains:
            if (found->lf_type == lock->lf_type) {
                lf_free(lock);
                return;
            }
            lf_split(prev, found, lock);
            lf_wakelock(found);
            return;
        case overlap::contained:
            if (lock->lf_type == F_RDLCK && found->lf_type == F_WRLCK) {
                lf_wakelock(found);
            } else {
                // Waiters now wait for the lock that takes the bytes over.
                while (lockf* waiter = found->lf_blkhd.first()) {
                    found->lf_blkhd.remove(waiter);
                    lock->lf_blkhd.insert_tail(waiter);
                    waiter->lf_next = lock;
                }
            }
            if (needtolink) {
                *prev = lock;
                lock->lf_next = found->lf_next;
                prev = &lock->lf_next;
                needtolink = false;
            } else {
                *prev = found->lf_next;
            }
            lf_free(found);
            continue;
        case overlap::ends_inside:
            found->lf_end = lock->lf_start - 1;
            lock->lf_next = found->lf_next;
            found->lf_next = lock;
            prev = &lock->lf_next;
            needtolink = false;
            lf_wakelock(found);
            continue;
        case overlap::starts_inside:
            if (needtolink) {
                *prev = lock;
                lock->lf_next = found;
            }
            found->lf_start = lock->lf_end + 1;
            lf_wakelock(found);
            return;
        }
    }
}

int lf_wait(lockf* lock) {
    int priority = (lock->lf_type == F_WRLCK ? PLOCK + 4 : PLOCK) | PCATCH;
    while (lockf* block = lf_getblock(lock)) {
        int error = 0;
        if (!(lock->lf_flags & F_WAIT))
            error = EAGAIN;
        else if ((lock->lf_flags & F_POSIX) && (block->lf_flags & F_POSIX) && lf_deadlocks(lock, block))
            error = EDEADLK;
        if (error != 0) {
            lf_free(lock);
            return error;
        }
        // A whole-file lock turning exclusive lets go of its shared lock first, so that two
        // such upgrades cannot wait for each other.
        if ((lock->lf_flags & F_FLOCK) && lock->lf_type == F_WRLCK) {
            lock->lf_type = F_UNLCK;
            (void)lf_clearlock(lock);
            lock->lf_type = F_WRLCK;
        }
        lock->lf_next = block;
        block->lf_blkhd.insert_tail(lock);
        error = tsleep(lock, priority, LOCKF_WMESG, 0);
        if (lockf_blocked::linked(lock)) {  // not woken by its blocker: a signal
            lock->lf_next->lf_blkhd.remove(lock);
            lock->lf_next = nullptr;
        }
        if (error != 0) {
            lf_free(lock);
            return error;
        }
    }
    return 0;
}

int lf_setlock(lockf* lock) {
    if (int error = lf_wait(lock); error != 0) return error;
    lf_merge(lock);
    return 0;
}

// Removes the owner's locks on unlock's range, waking whoever waited for them.
int lf_clearlock(const lockf* unlock) {
    lockf** prev = unlock->lf_head;
    lockf* lf = *prev;
    lockf* found;
    for (;;) {
        overlap ov = lf_findoverlap(lf, unlock, owners::self, &prev, &found);
        if (ov == overlap::none) return 0;
        lf_wakelock(found);
        lf = found->lf_next;
        switch (ov) {
        case overlap::none:
            return 0;
        case overlap::same:
            *prev = found->lf_next;
            lf_free(found);
            return 0;
        case overlap::contains:
            if (found->lf_start == unlock->lf_start) {
                found->lf_start = unlock->lf_end + 1;
                return 0;
            }
            if (last(found) == last(unlock)) {
                found->lf_end = unlock->lf_start - 1;
                return 0;
            }
            {
                // The part after the hole is a copy that nobody waits for yet.
                auto* after = static_cast<lockf*>(malloc(sizeof(lockf), M_LOCKF, M_WAITOK));
                new (after) lockf{found->lf_flags, found->lf_type, unlock->lf_end + 1, found->lf_end, found->lf_id,
                                  found->lf_head, found->lf_inode, found->lf_next, {}, {}};
                found->lf_end = unlock->lf_start - 1;
                found->lf_next = after;
            }
            return 0;
        case overlap::contained:
            *prev = found->lf_next;
            lf_free(found);
            continue;
        case overlap::ends_inside:
            found->lf_end = unlock->lf_start - 1;
            prev = &found->lf_next;
            continue;
        case overlap::starts_inside:
            found->lf_start = unlock->lf_end + 1;
            return 0;
        }
    }
}

// Describes in fl the first lock that would block lock, or F_UNLCK for none.
void lf_getlock(const lockf* lock, struct flock* fl) {
    const lockf* block = lf_getblock(lock);
    if (block == nullptr) {
        fl->l_type = F_UNLCK;
        return;
    }
    fl->l_type = block->lf_type;
    fl->l_whence = SEEK_SET;
    fl->l_start = block->lf_start;
    fl->l_len = block->lf_end == -1 ? 0 : block->lf_end - block->lf_start + 1;
    fl->l_pid = (block->lf_flags & F_POSIX) ? static_cast<const proc*>(block->lf_id)->p_pid : -1;
}

// The first and last byte fl names on a file of size bytes; EINVAL for a bad whence, a
// negative start, a negative length or a range past the largest offset.
[[nodiscard]] int lf_range(const struct flock* fl, off_t size, off_t* start, off_t* end) {
    switch (fl->l_whence) {
    case SEEK_SET:
    case SEEK_CUR:
        *start = fl->l_start;
        break;
    case SEEK_END:
        if (fl->l_start > OFF_MAX - size) return EINVAL;
        *start = size + fl->l_start;
        break;
    default:
        return EINVAL;
    }
    if (*start < 0) return EINVAL;
    if (fl->l_len == 0) {
        *end = -1;
        return 0;
    }
    if (fl->l_len < 0 || fl->l_len - 1 > OFF_MAX - *start) return EINVAL;
    *end = *start + (fl->l_len - 1);
    return 0;
}

}  // namespace

int lf_advlock(const advlock_args* ap, lockf** head, off_t size) {
    struct flock* fl = ap->a_fl;
    off_t start, end;
    if (int error = lf_range(fl, size, &start, &end); error != 0) return error;
    if (*head == nullptr && ap->a_op != F_SETLK_OP) {
        fl->l_type = F_UNLCK;
        return 0;
    }
    if (ap->a_op == F_SETLK_OP && fl->l_type != F_RDLCK && fl->l_type != F_WRLCK) return EINVAL;
    auto* lock = static_cast<lockf*>(malloc(sizeof(lockf), M_LOCKF, M_WAITOK));
    new (lock) lockf{static_cast<int16_t>(ap->a_flags), fl->l_type, start, end, ap->a_id, head, nullptr, nullptr, {}, {}};
    switch (ap->a_op) {
    case F_SETLK_OP:
        return lf_setlock(lock);
    case F_UNLCK_OP: {
        int error = lf_clearlock(lock);
        lf_free(lock);
        return error;
    }
    case F_GETLK_OP:
        lf_getlock(lock, fl);
        lf_free(lock);
        return 0;
    default:
        lf_free(lock);
        return EINVAL;
    }
}

}  // namespace rk
