// Soft updates' shared machinery: the lock, the creation semaphores, the work list and its
// processing by the syncer, the three hash tables, set-up at start and mount, and the unmount
// flush. Everything here runs under lk except where a function says it takes it.
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ffs_cg.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/support/eventhandler.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/vfs_syncer.h"

namespace rk {

lockit lk = {0, -1};
malloc_type* memtype[D_LAST + 1] = {M_PAGEDEP, M_INODEDEP, M_NEWBLK, M_BMSAFEMAP, M_ALLOCDIRECT, M_INDIRDEP, M_ALLOCINDIR,
                                    M_FREEFRAG, M_FREEBLKS, M_FREEFILE, M_DIRADD, M_MKDIR, M_DIRREM};
workhead softdep_workitem_pending;
workitem* worklist_tail;
int num_on_worklist, num_inodedep, num_dirrem, max_softdeps;
int softdep_worklist_busy, softdep_worklist_req;
mkdir_dep* mkdirlisthd;

namespace {

pagedep** pagedep_hashtbl;
u_long pagedep_hash;
inodedep** inodedep_hashtbl;
u_long inodedep_hash;
newblk** newblk_hashtbl;
u_long newblk_hash;
sema pagedep_in_progress, inodedep_in_progress, newblk_in_progress;
proc* filesys_syncer;

pid_t curpid() { return curproc != nullptr ? curproc->p_pid : 0; }

}  // namespace

proc* softdep_syncer_proc() { return filesys_syncer; }
u_long softdep_pagedep_hashmask() { return pagedep_hash; }
pagedep* softdep_pagedep_chain(int i) { return pagedep_hashtbl[i]; }
u_long softdep_inodedep_hashmask() { return inodedep_hash; }
inodedep* softdep_inodedep_chain(int i) { return inodedep_hashtbl[i]; }

const char* TYPENAME(int kind) { return kind >= 0 && kind <= D_LAST ? memtype[kind]->ks_shortdesc : "???"; }

ufsmount* softdep_ump(const ffs_superblock* fs) {
    for (mount* mp = mountlist.first(); mp != nullptr; mp = decltype(mountlist)::next(mp)) {
        if (mp->mnt_data == nullptr || mp->mnt_vfc == nullptr || strcmp(mp->mnt_vfc->vfc_name, "ufs") != 0) continue;
        if (VFSTOUFS(mp)->um_fs == fs) return VFSTOUFS(mp);
    }
    return nullptr;
}

void softdep_error(const char* func, int error) { printf("%s: got error %d while accessing filesystem\n", func, error); }

void acquire_lock(lockit* l) {
    if (l->lkt_held != -1) {
        if (l->lkt_held == curpid()) panic("softdep_lock: locking against myself");
        panic("softdep_lock: lock held by %d", l->lkt_held);
    }
    l->lkt_spl = splbio();
    l->lkt_held = curpid();
}

void free_lock(lockit* l) {
    if (l->lkt_held == -1) panic("softdep_unlock: lock not held");
    l->lkt_held = -1;
    splx(l->lkt_spl);
}

void acquire_lock_interlocked(lockit* l) {
    if (l->lkt_held != -1) {
        if (l->lkt_held == curpid()) panic("softdep_lock_interlocked: locking against self");
        panic("softdep_lock_interlocked: lock held by %d", l->lkt_held);
    }
    l->lkt_held = curpid();
}

void free_lock_interlocked(lockit* l) {
    if (l->lkt_held == -1) panic("softdep_unlock_interlocked: lock not held");
    l->lkt_held = -1;
}

void sema_init(sema* s, const char* name, int prio, int timo) {
    s->value = 0;
    s->holder = -1;
    s->name = name;
    s->prio = prio;
    s->timo = timo;
}

int sema_get(sema* s, lockit* interlock) {
    if (s->value++ > 0) {
        intrmask_t saved = 0;
        if (interlock != nullptr) {
            saved = interlock->lkt_spl;
            free_lock_interlocked(interlock);
        }
        (void)tsleep(s, s->prio, s->name, s->timo);
        if (interlock != nullptr) {
            acquire_lock_interlocked(interlock);
            interlock->lkt_spl = saved;
            free_lock(interlock);
        }
        return 0;
    }
    s->holder = curpid();
    if (interlock != nullptr) free_lock(interlock);
    return 1;
}

void sema_release(sema* s) {
    if (s->value <= 0 || s->holder != curpid()) panic("sema_release: not held");
    if (--s->value > 0) {
        s->value = 0;
        wakeup(s);
    }
    s->holder = -1;
}

void worklist_insert(workhead* head, workitem* item) {
    if (lk.lkt_held == -1) panic("worklist_insert: lock not held");
    if (item->wk_state & ON_WORKLIST) panic("worklist_insert: already on list");
    item->wk_state |= ON_WORKLIST;
    item->wk_next = *head;
    if (*head != nullptr) (*head)->wk_prevp = &item->wk_next;
    *head = item;
    item->wk_prevp = head;
}

void worklist_remove(workitem* item) {
    if (lk.lkt_held == -1) panic("worklist_remove: lock not held");
    if ((item->wk_state & ON_WORKLIST) == 0) panic("worklist_remove: not on list");
    item->wk_state &= ~ON_WORKLIST;
    if (item == worklist_tail) {
        // The tail moves to the item before it: the one whose next-link prevp designates.
        worklist_tail = item->wk_prevp == &softdep_workitem_pending
                            ? nullptr
                            : reinterpret_cast<workitem*>(reinterpret_cast<char*>(item->wk_prevp) -
                                                          offsetof(workitem, wk_next));
    }
    if (item->wk_next != nullptr) item->wk_next->wk_prevp = item->wk_prevp;
    *item->wk_prevp = item->wk_next;
    item->wk_next = nullptr;
    item->wk_prevp = nullptr;
}

void workitem_free(workitem* item, int kind) {
    if (item->wk_state & ON_WORKLIST) panic("workitem_free: still on list");
    if (item->wk_type != kind) panic("workitem_free: type mismatch");
    free(item, memtype[kind]);
}

void add_to_worklist(workitem* wk) {
    if (wk->wk_state & ON_WORKLIST) panic("add_to_worklist: already on list");
    wk->wk_state |= ON_WORKLIST;
    wk->wk_next = nullptr;
    if (worklist_tail == nullptr) {
        softdep_workitem_pending = wk;
        wk->wk_prevp = &softdep_workitem_pending;
    } else {
        worklist_tail->wk_next = wk;
        wk->wk_prevp = &worklist_tail->wk_next;
    }
    worklist_tail = wk;
    num_on_worklist++;
}

void* softdep_alloc(int kind, size_t size) {
    auto* wk = static_cast<workitem*>(malloc(size, memtype[kind], M_WAITOK | M_ZERO));
    if (kind != D_NEWBLK) wk->wk_type = static_cast<uint16_t>(kind);
    return wk;
}

// ---------------------------------------------------------------- hash tables

namespace {

inline u_long addr_key(const void* p) { return static_cast<u_long>(reinterpret_cast<uintptr_t>(p) >> 13); }

pagedep** pagedep_chain(mount* mp, uint32_t ino, int32_t lbn) {
    return &pagedep_hashtbl[(addr_key(mp) + ino + static_cast<u_long>(lbn)) & pagedep_hash];
}
inodedep** inodedep_chain(ffs_superblock* fs, uint32_t ino) {
    return &inodedep_hashtbl[(addr_key(fs) + ino) & inodedep_hash];
}
newblk** newblk_chain(ffs_superblock* fs, int32_t blkno) {
    return &newblk_hashtbl[(addr_key(fs) + static_cast<u_long>(blkno)) & newblk_hash];
}

}  // namespace

int pagedep_lookup(inode* ip, int32_t lbn, int flags, pagedep** pp) {
    if (lk.lkt_held == -1) panic("pagedep_lookup: lock not held");
    mount* mp = ITOV(ip)->v_mount;
    pagedep** chain = pagedep_chain(mp, ip->i_number, lbn);
    for (;;) {
        for (pagedep* p = *chain; p != nullptr; p = p->pd_hash.next)
            if (p->pd_ino == ip->i_number && p->pd_lbn == lbn && p->pd_mnt == mp) {
                *pp = p;
                return 1;
            }
        *pp = nullptr;
        if ((flags & LOOKUP_ALLOC) == 0) return 0;
        if (sema_get(&pagedep_in_progress, &lk) == 0) {
            acquire_lock(&lk);
            continue;
        }
        auto* p = static_cast<pagedep*>(softdep_alloc(D_PAGEDEP, sizeof(pagedep)));
        p->pd_mnt = mp;
        p->pd_ino = ip->i_number;
        p->pd_lbn = lbn;
        acquire_lock(&lk);
        lnk_insert_head<pagedep, &pagedep::pd_hash>(chain, p);
        sema_release(&pagedep_in_progress);
        *pp = p;
        return 0;
    }
}

int inodedep_lookup(ffs_superblock* fs, uint32_t ino, int flags, inodedep** pp) {
    if (lk.lkt_held == -1) panic("inodedep_lookup: lock not held");
    inodedep** chain = inodedep_chain(fs, ino);
    bool firsttry = true;
    for (;;) {
        for (inodedep* p = *chain; p != nullptr; p = p->id_hash.next)
            if (p->id_ino == ino && p->id_fs == fs) {
                *pp = p;
                return 1;
            }
        *pp = nullptr;
        if ((flags & LOOKUP_ALLOC) == 0) return 0;
        if (firsttry && num_inodedep > max_softdeps) {
            firsttry = false;
            if (speedup_syncer() == 0 && request_cleanup(CLEANUP_INODES, 1)) continue;
        }
        if (sema_get(&inodedep_in_progress, &lk) == 0) {
            acquire_lock(&lk);
            continue;
        }
        num_inodedep++;
        auto* p = static_cast<inodedep*>(softdep_alloc(D_INODEDEP, sizeof(inodedep)));
        p->id_fs = fs;
        p->id_ino = ino;
        p->id_list.wk_state = ALL_WRITTEN;
        p->id_savedsize = -1;
        acquire_lock(&lk);
        lnk_insert_head<inodedep, &inodedep::id_hash>(chain, p);
        sema_release(&inodedep_in_progress);
        *pp = p;
        return 0;
    }
}

int newblk_lookup(ffs_superblock* fs, int32_t blkno, int flags, newblk** pp) {
    newblk** chain = newblk_chain(fs, blkno);
    for (;;) {
        for (newblk* p = *chain; p != nullptr; p = p->nb_hash.next)
            if (p->nb_newblkno == blkno && p->nb_fs == fs) {
                *pp = p;
                return 1;
            }
        *pp = nullptr;
        if ((flags & LOOKUP_ALLOC) == 0) return 0;
        if (sema_get(&newblk_in_progress, nullptr) == 0) continue;
        auto* p = static_cast<newblk*>(malloc(sizeof(newblk), M_NEWBLK, M_WAITOK | M_ZERO));
        p->nb_fs = fs;
        p->nb_newblkno = blkno;
        lnk_insert_head<newblk, &newblk::nb_hash>(chain, p);
        sema_release(&newblk_in_progress);
        *pp = p;
        return 0;
    }
}

void newblk_free(newblk* nb) {
    lnk_remove<newblk, &newblk::nb_hash>(nb);
    free(nb, M_NEWBLK);
}

// ---------------------------------------------------------------- set-up

namespace {

// A panic taken with the soft-updates lock held leaves records half changed, and the final
// sync would take the lock again (a second panic that hides the first): the file systems
// that use soft updates are left as a crash leaves them.
void softdep_panic_sync(void*, int) {
    if (panicstr == nullptr || lk.lkt_held != curpid()) return;
    for (mount* mp = mountlist.first(); mp != nullptr; mp = decltype(mountlist)::next(mp)) {
        if ((mp->mnt_flag & (MNT_SOFTDEP | MNT_RDONLY)) != MNT_SOFTDEP) continue;
        printf("%s: not synced: the panic came with soft updates locked\n", VFSTOUFS(mp)->um_fs->fs_fsmnt);
        mp->mnt_flag |= MNT_RDONLY;
    }
}

}  // namespace

void softdep_initialize() {
    static bool done;
    if (done) return;
    done = true;
    mkdirlisthd = nullptr;
    softdep_workitem_pending = nullptr;
    worklist_tail = nullptr;
    int dv = desiredvnodes > 0 ? desiredvnodes : 64;
    auto bylimit = static_cast<uint32_t>(M_INODEDEP->ks_limit) / (2 * sizeof(inodedep));
    max_softdeps = static_cast<int>(min<uint32_t>(static_cast<uint32_t>(dv) * 8, bylimit == 0 ? ~0u : bylimit));
    pagedep_hashtbl = static_cast<pagedep**>(hashinit(max(dv / 5, 2), M_PAGEDEP, &pagedep_hash));
    inodedep_hashtbl = static_cast<inodedep**>(hashinit(dv, M_INODEDEP, &inodedep_hash));
    newblk_hashtbl = static_cast<newblk**>(hashinit(64, M_NEWBLK, &newblk_hash));
    sema_init(&pagedep_in_progress, "pagedep", 16, 0);
    sema_init(&inodedep_in_progress, "inodedep", 16, 0);
    sema_init(&newblk_in_progress, "newblk", 16, 0);
    bioops.io_start = softdep_disk_io_initiation;
    bioops.io_complete = softdep_disk_write_complete;
    bioops.io_deallocate = softdep_deallocate_dependencies;
    bioops.io_fsync = softdep_fsync;
    bioops.io_sync = [](void* mp) { (void)softdep_process_worklist(static_cast<mount*>(mp)); };
    bioops.io_movedeps = softdep_move_dependencies;
    bioops.io_countdeps = softdep_count_dependencies;
    (void)eventhandler_register(nullptr, "shutdown_pre_sync", softdep_panic_sync, nullptr, SHUTDOWN_PRI_FIRST);
}

int softdep_mount(vnode* devvp, mount* mp, ffs_superblock* fs, cred* cr) {
    (void)devvp;
    (void)cr;
    softdep_initialize();
    mp->mnt_flag = (mp->mnt_flag & ~MNT_ASYNC) | MNT_SOFTDEP;
    if (fs->fs_clean) return 0;
    ufsmount* ump = VFSTOUFS(mp);
    cg_summary total = {};
    for (int32_t c = 0; c < fs->fs_ncg; c++) {
        CgBuf g;
        if (!cg_read(ump, c, &g)) return EIO;
        total.cs_ndir += g.cgp->cg_cs.cs_ndir;
        total.cs_nbfree += g.cgp->cg_cs.cs_nbfree;
        total.cs_nifree += g.cgp->cg_cs.cs_nifree;
        total.cs_nffree += g.cgp->cg_cs.cs_nffree;
        ump->um_csp[c] = g.cgp->cg_cs;
        g.release();
    }
    if (memcmp(&total, &fs->fs_cstotal, sizeof total) != 0) printf("ffs_mountfs: superblock updated for soft updates\n");
    fs->fs_cstotal = total;
    return 0;
}

// ---------------------------------------------------------------- the work list

int process_worklist_item(mount* mp, int flags) {
    acquire_lock(&lk);
    workitem* wk = softdep_workitem_pending;
    if (flags & LK_NOWAIT) {
        for (; wk != nullptr && wk->wk_type == D_DIRREM; wk = wk->wk_next) {
            auto* dm = WK_AS<dirrem>(wk, D_DIRREM);
            vnode* devvp = VFSTOUFS(dm->dm_mnt)->um_devvp;
            vnode* vp = ufs_ihashlookup(devvp, dm->dm_oldinum);
            // A removed directory whose inode was never written goes on to its parent at once.
            vnode* pvp = (dm->dm_list.wk_state & RMDIR_ENTRY) ? ufs_ihashlookup(devvp, dm->dm_dirinum) : nullptr;
            if ((vp == nullptr || !VOP_ISLOCKED(vp, nullptr)) && (pvp == nullptr || !VOP_ISLOCKED(pvp, nullptr)))
                break;
        }
    }
    if (wk == nullptr) {
        free_lock(&lk);
        return 0;
    }
    worklist_remove(wk);
    num_on_worklist--;
    free_lock(&lk);
    int matched = 0;
    switch (wk->wk_type) {
    case D_DIRREM: {
        auto* dm = WK_AS<dirrem>(wk, D_DIRREM);
        matched = dm->dm_mnt == mp;
        handle_workitem_remove(dm);
        break;
    }
    case D_FREEBLKS: {
        auto* fb = WK_AS<freeblks>(wk, D_FREEBLKS);
        matched = mp != nullptr && fb->fb_fs == VFSTOUFS(mp)->um_fs;
        handle_workitem_freeblocks(fb);
        break;
    }
    case D_FREEFRAG: {
        auto* ff = WK_AS<freefrag>(wk, D_FREEFRAG);
        matched = mp != nullptr && ff->ff_fs == VFSTOUFS(mp)->um_fs;
        handle_workitem_freefrag(ff);
        break;
    }
    case D_FREEFILE: {
        auto* fx = WK_AS<freefile>(wk, D_FREEFILE);
        matched = mp != nullptr && fx->fx_fs == VFSTOUFS(mp)->um_fs;
        handle_workitem_freefile(fx);
        break;
    }
    default: panic("%s_process_worklist: Unknown type %s", "softdep", TYPENAME(wk->wk_type));
    }
    return matched;
}

int softdep_process_worklist(mount* matchmnt) {
    filesys_syncer = curproc;
    if (matchmnt == nullptr) {
        if (softdep_worklist_busy < 0) return -1;
        softdep_worklist_busy++;
    }
    auto cleanups = [] {
        if (req_clear_inodedeps) {
            clear_inodedeps(curproc);
            req_clear_inodedeps--;
            wakeup_one(&proc_waiting);
        }
        if (req_clear_remove) {
            clear_remove(curproc);
            req_clear_remove--;
            wakeup_one(&proc_waiting);
        }
    };
    cleanups();
    int matchcnt = 0, loopcount = 1;
    time_t starttime = time_second;
    while (num_on_worklist > 0) {
        matchcnt += process_worklist_item(matchmnt, 0);
        if (matchmnt == nullptr && softdep_worklist_req) {
            matchcnt = -1;
            break;
        }
        cleanups();
        if ((loopcount++ % 128) == 0) bwillwrite();
        if (matchmnt == nullptr && starttime != time_second) {
            matchcnt = -1;
            break;
        }
    }
    if (matchmnt == nullptr) {
        if (--softdep_worklist_busy == 0 && softdep_worklist_req) wakeup(&softdep_worklist_req);
    }
    return matchcnt;
}

int softdep_flushfiles(mount* oldmnt, int flags, proc* p) {
    while (softdep_worklist_busy) {
        softdep_worklist_req++;
        (void)tsleep(&softdep_worklist_req, 16, "softflush", 0);
        softdep_worklist_req--;
    }
    softdep_worklist_busy = -1;
    auto done = [](int error) {
        softdep_worklist_busy = 0;
        if (softdep_worklist_req) wakeup(&softdep_worklist_req);
        return error;
    };
    int error = ffs_flushfiles(oldmnt, flags, p);
    if (error != 0) return done(error);
    int loopcnt = 10;
    vnode* devvp = VFSTOUFS(oldmnt)->um_devvp;
    while (loopcnt > 0) {
        if (softdep_process_worklist(oldmnt) == 0) {
            loopcnt--;
            if ((error = ffs_flushfiles(oldmnt, flags, p)) != 0) break;
            if (softdep_process_worklist(oldmnt) == 0) break;
        }
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
        error = VOP_FSYNC(devvp, nullptr, MNT_WAIT, p);
        (void)VOP_UNLOCK(devvp, 0, p);
        if (error != 0) break;
    }
    done(0);
    if (loopcnt == 0) {
        if (oldmnt->mnt_kern_flag & MNTK_UNMOUNT) panic("softdep_flushfiles: looping");
        return EBUSY;
    }
    return error;
}

namespace {

// The first records left at an unmount are listed, as a clue to what kept them.
constexpr int SHOW_LEFT = 8;

void show_left(const inodedep* p) {
    printf("  inodedep ino %u state %#x delta %d%s", p->id_ino, p->id_list.wk_state, p->id_nlinkdelta,
           p->id_inoupdt != nullptr || p->id_newinoupdt != nullptr ? " ptrs" : "");
    const workhead lists[3] = {p->id_pendinghd, p->id_bufwait, p->id_inowait};
    for (int l = 0; l < 3; l++)
        for (workitem* wk = lists[l]; wk != nullptr; wk = wk->wk_next)
            printf(" %s:%s", l == 0 ? "pending" : l == 1 ? "bufwait" : "inowait", TYPENAME(wk->wk_type));
    printf("\n");
}

}  // namespace

int softdep_forget_mount(mount* mp, ffs_superblock* fs) {
    int n = 0;
    acquire_lock(&lk);
    for (u_long i = 0; i <= pagedep_hash; i++)
        for (pagedep *p = pagedep_hashtbl[i], *next; p != nullptr; p = next) {
            next = p->pd_hash.next;
            if (p->pd_mnt != mp) continue;
            if (n < SHOW_LEFT)
                printf("  pagedep ino %u lbn %d%s%s\n", p->pd_ino, p->pd_lbn,
                       p->pd_dirremhd != nullptr ? " dirrems" : "", p->pd_pendinghd != nullptr ? " pending" : "");
            lnk_remove<pagedep, &pagedep::pd_hash>(p);
            n++;
        }
    for (u_long i = 0; i <= inodedep_hash; i++)
        for (inodedep *p = inodedep_hashtbl[i], *next; p != nullptr; p = next) {
            next = p->id_hash.next;
            if (p->id_fs != fs) continue;
            if (n < SHOW_LEFT) show_left(p);
            lnk_remove<inodedep, &inodedep::id_hash>(p);
            num_inodedep--;
            n++;
        }
    for (u_long i = 0; i <= newblk_hash; i++)
        for (newblk *p = newblk_hashtbl[i], *next; p != nullptr; p = next) {
            next = p->nb_hash.next;
            if (p->nb_fs != fs) continue;
            lnk_remove<newblk, &newblk::nb_hash>(p);
            n++;
        }
    for (workitem *wk = softdep_workitem_pending, *next; wk != nullptr; wk = next) {
        next = wk->wk_next;
        bool mine = (wk->wk_type == D_DIRREM && WK_AS<dirrem>(wk, D_DIRREM)->dm_mnt == mp) ||
                    (wk->wk_type == D_FREEBLKS && WK_AS<freeblks>(wk, D_FREEBLKS)->fb_fs == fs) ||
                    (wk->wk_type == D_FREEFRAG && WK_AS<freefrag>(wk, D_FREEFRAG)->ff_fs == fs) ||
                    (wk->wk_type == D_FREEFILE && WK_AS<freefile>(wk, D_FREEFILE)->fx_fs == fs);
        if (!mine) continue;
        if (n < SHOW_LEFT) printf("  work %s\n", TYPENAME(wk->wk_type));
        worklist_remove(wk);
        num_on_worklist--;
        n++;
    }
    free_lock(&lk);
    if (n != 0) printf("%s: %d soft-update records left after a write error\n", fs->fs_fsmnt, n);
    return n;
}

void softdep_move_dependencies(buf* oldbp, buf* newbp) {
    if (newbp->b_dep != nullptr) panic("softdep_move_dependencies: need merge code");
    acquire_lock(&lk);
    auto* oldhead = reinterpret_cast<workhead*>(&oldbp->b_dep);
    auto* newhead = reinterpret_cast<workhead*>(&newbp->b_dep);
    workitem* last = nullptr;
    while (workitem* wk = *oldhead) {
        worklist_remove(wk);
        if (last == nullptr) worklist_insert(newhead, wk);
        else worklist_insert(&last->wk_next, wk);
        last = wk;
    }
    free_lock(&lk);
}

}  // namespace rk
