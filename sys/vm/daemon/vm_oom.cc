// The page-out daemon's victim when swap is gone and memory at its minimum: the largest
// process, a user's before root's, its size counting the stores it left in files it maps
// shared. Runs in the daemon, which never waits here for a lock.
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/cred/ucred.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"

namespace rk {

// A process with root's identity, real or effective.
static bool privileged(const proc* p) {
    const proc_cred* pc = p->p_cred;
    if (pc == nullptr) return true;
    return pc->p_ruid == 0 || (pc->pc_ucred != nullptr && pc->pc_ucred->cr_uid == 0);
}

// Root's processes wait at most this long for a user's dying one to give its pages back.
constexpr int kRootDeferSeconds = 5;

// A user's process killed or exiting that still holds pages: they are on their way back.
static bool user_dying_with_pages(const proc* p) {
    if (p->p_stat != PSTATE_RUN && p->p_stat != PSTATE_SLEEP && p->p_stat != PSTATE_STOP) return false;
    if ((p->p_flag & P_EXITING) == 0 && !sigismember(&p->p_siglist, SIGKILL)) return false;
    return !privileged(p) && p->p_vmspace != nullptr && p->p_vmspace->vm_pmap.pm_stats.resident_count > 0;
}

// What one victim choice may cost the daemon: map entries of one process, file objects and
// pages looked at in all. Processes sharing a file share its count, so many mappings of one
// file cost one walk of its pages.
constexpr int kSharedEntriesMax = 256, kWeighedObjectsMax = 16, kWeighPagesMax = 8192;
constexpr int kWeighRun = 64;  // pages looked at with interrupts held off

int vm_oom_pages_weighed;

namespace {

// The file objects one choice has counted, with their dirty pages.
struct Weighing {
    const vm_object* obj[kWeighedObjectsMax];
    int dirty[kWeighedObjectsMax];
    int n = 0;
    int pages_left = kWeighPagesMax;
};

}  // namespace

// A file object the entry maps shared and writable that may hold dirty pages.
static vm_object* shared_file_object(const vm_map_entry* e) {
    if ((e->eflags & (MAP_ENTRY_IS_SUB_MAP | MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY | MAP_ENTRY_IN_TRANSITION)) ||
        (e->protection & VM_PROT_WRITE) == 0)
        return nullptr;
    vm_object* obj = e->object.vm_object;
    if (obj == nullptr || obj->type != OBJT_VNODE || (obj->flags & OBJ_MIGHTBEDIRTY) == 0) return nullptr;
    return obj;
}

// The object's dirty pages, counted once in a choice and within what is left of its budget;
// -1 when the choice has no room for another object.
static int object_dirty_pages(vm_object* obj, Weighing* w) {
    for (int i = 0; i < w->n; i++)
        if (w->obj[i] == obj) return w->dirty[i];
    if (w->n == kWeighedObjectsMax) return -1;
    int dirty = 0;
    {
        // At splvm, as a write's completion may free pages of the list; interrupts are let in
        // every few pages, and a list changed meanwhile ends the count with what it saw.
        SplGuard g(splvm);
        int run = 0;
        for (vm_page* m = obj->memq.first(); m != nullptr && w->pages_left > 0;) {
            w->pages_left--;
            vm_oom_pages_weighed++;
            vm_page_test_dirty(m);
            if (m->dirty != 0) dirty++;
            m = vm_object_pagelist::next(m);
            if (++run == kWeighRun && m != nullptr) {
                run = 0;
                const int generation = obj->generation;
                g.lowered([] {});
                if (obj->generation != generation) break;
            }
        }
    }
    w->obj[w->n] = obj;
    w->dirty[w->n++] = dirty;
    return dirty;
}

// Dirty pages of the files a process maps shared and writable, each file once: its stores stay
// in the file's object, not in its page tables, so its resident set shows few of them. A map
// locked meanwhile counts none.
static int shared_dirty_pages(vmspace* vs, Weighing* w) {
    vm_map* map = &vs->vm_map;
    if (lockmgr(&map->lock, LK_SHARED | LK_NOWAIT, nullptr, curproc) != 0) return 0;
    const vm_object* seen[kWeighedObjectsMax];
    int nseen = 0, entries = 0, dirty = 0;
    for (vm_map_entry* e = map->header.next; e != &map->header && entries < kSharedEntriesMax; e = e->next, entries++) {
        vm_object* obj = shared_file_object(e);
        if (obj == nullptr) continue;
        bool counted = false;
        for (int i = 0; i < nseen; i++) counted |= seen[i] == obj;
        if (counted) continue;
        int n = nseen == kWeighedObjectsMax ? -1 : object_dirty_pages(obj, w);
        if (n < 0) break;
        seen[nseen++] = obj;
        dirty += n;
    }
    (void)lockmgr(&map->lock, LK_RELEASE, nullptr, curproc);
    return dirty;
}

// Root's wait for users' dying processes, keyed to the one it began for (its record and pid,
// as records and pids are reused): it runs while that process is still dying, and starts over
// for whichever is dying when it has gone, so a wait left from an earlier shortage never
// counts for a later one.
static struct {
    int since = -1;
    const proc* p = nullptr;
    pid_t pid = 0;
} root_wait;

// The largest process, an unprivileged one before any of root's: a user's programs must not cost
// root's daemons theirs. Its size is its resident set and the dirty pages of files it maps
// shared (a writer of a file mapping larger than memory holds few of its stores in its page
// tables). A victim already killed and still on its way out is not chosen again: the next one
// goes while the shortage lasts. Root's are not taken while a user's killed process still gives
// its pages back (a fork bomb's hundreds take a while to go).
proc* vm_pageout_oom_victim() {
    proc* bigproc = nullptr;
    int bigsize = 0;
    bool bigpriv = true;
    const proc* dying = nullptr;  // the largest of users' dying processes
    bool still_dying = false;     // the one root's wait began for
    Weighing w;
    vm_oom_pages_weighed = 0;
    for (proc* p : allproc) {
        if (user_dying_with_pages(p)) {
            if (p == root_wait.p && p->p_pid == root_wait.pid) still_dying = true;
            if (dying == nullptr || p->p_vmspace->vm_pmap.pm_stats.resident_count >
                                        dying->p_vmspace->vm_pmap.pm_stats.resident_count)
                dying = p;
        }
        if (p->p_stat != PSTATE_RUN && p->p_stat != PSTATE_SLEEP) continue;
        if ((p->p_flag & (P_KERNPROC | P_EXITING)) || p->p_pid == 1) continue;
        if (sigismember(&p->p_siglist, SIGKILL)) continue;
        // A process holds itself while its fault waits for pages; that wait ends on a signal,
        // so the hold is no reason to spare it: the one growing is usually the one to kill.
        bool waits_for_pages = p->p_stat == PSTATE_SLEEP && p->p_wchan == &cnt.v_free_count && p->p_lock == 1;
        if (p->p_lock != 0 && !waits_for_pages) continue;
        // With swap configured, the system's own early processes are left alone.
        if (nswap > 0 && p->p_pid < 48) continue;
        if (p->p_vmspace == nullptr) continue;
        bool priv = privileged(p);
        if (priv && !bigpriv) continue;
        int size = p->p_vmspace->vm_pmap.pm_stats.resident_count + shared_dirty_pages(p->p_vmspace, &w);
        if (size > bigsize || (bigpriv && !priv)) {
            bigproc = p;
            bigsize = size;
            bigpriv = priv;
        }
    }
    // The wait is bounded: a dying process that cannot finish without memory must not stall
    // everyone, so after a few seconds root's are taken after all.
    if (bigproc != nullptr && bigpriv && dying != nullptr) {
        if (!still_dying) root_wait = {ticks, dying, dying->p_pid};
        if (ticks - root_wait.since < kRootDeferSeconds * hz) return nullptr;
    }
    root_wait = {};
    return bigproc;
}

}  // namespace rk
