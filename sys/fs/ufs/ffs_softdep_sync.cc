// Soft updates on fsync and under load: pushing out what a file's buffers and names depend on,
// taking dirty buffers safely (getdirtybuf), waiting for a vnode's writes, and holding back
// processes that pile up dependencies faster than the syncer retires them.
#include "fs/ufs/ffs_softdep.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "vfs/vnode/vnode.h"

namespace rk {

int tickdelay = 2, req_clear_inodedeps, req_clear_remove, proc_waiting;
int stat_worklist_push, stat_blk_limit_push, stat_ino_limit_push, stat_blk_limit_hit, stat_ino_limit_hit,
    stat_sync_limit_hit;
extern int stat_indir_blk_ptrs, stat_inode_bitmap, stat_direct_blk_ptrs, stat_dir_entry;

SYSCTL_INT(_debug, OID_AUTO, max_softdeps, CTLFLAG_RW, &max_softdeps, 0);
SYSCTL_INT(_debug, OID_AUTO, tickdelay, CTLFLAG_RW, &tickdelay, 0);
SYSCTL_INT(_debug, OID_AUTO, worklist_push, CTLFLAG_RW, &stat_worklist_push, 0);
SYSCTL_INT(_debug, OID_AUTO, blk_limit_push, CTLFLAG_RW, &stat_blk_limit_push, 0);
SYSCTL_INT(_debug, OID_AUTO, ino_limit_push, CTLFLAG_RW, &stat_ino_limit_push, 0);
SYSCTL_INT(_debug, OID_AUTO, blk_limit_hit, CTLFLAG_RW, &stat_blk_limit_hit, 0);
SYSCTL_INT(_debug, OID_AUTO, ino_limit_hit, CTLFLAG_RW, &stat_ino_limit_hit, 0);
SYSCTL_INT(_debug, OID_AUTO, sync_limit_hit, CTLFLAG_RW, &stat_sync_limit_hit, 0);
SYSCTL_INT(_debug, OID_AUTO, indir_blk_ptrs, CTLFLAG_RW, &stat_indir_blk_ptrs, 0);
SYSCTL_INT(_debug, OID_AUTO, inode_bitmap, CTLFLAG_RW, &stat_inode_bitmap, 0);
SYSCTL_INT(_debug, OID_AUTO, direct_blk_ptrs, CTLFLAG_RW, &stat_direct_blk_ptrs, 0);
SYSCTL_INT(_debug, OID_AUTO, dir_entry, CTLFLAG_RW, &stat_dir_entry, 0);

namespace {

callout_handle handle;
int* stat_countp;

// Sleeps on chan with the soft-updates lock released (and the level kept).
void sleep_unlocked(const void* chan, int pri, const char* wmesg) {
    intrmask_t saved = lk.lkt_spl;
    free_lock_interlocked(&lk);
    (void)tsleep(chan, pri, wmesg, 0);
    acquire_lock_interlocked(&lk);
    lk.lkt_spl = saved;
}

int write_sync(buf* bp) {
    free_lock(&lk);
    int error = VOP_BWRITE(bp->b_vp, bp);
    acquire_lock(&lk);
    return error;
}

// Whether the calling process holds vp's lock; with no process, whether it was taken with none.
bool held_by_caller(vnode* vp) {
    const lock* lk = &VTOI(vp)->i_lock;
    return lk->lk_exclusivecount != 0 && lk->lk_lockholder == (curproc != nullptr ? curproc->p_pid : LK_KERNPROC);
}

}  // namespace

int softdep_vget(mount* mp, uint32_t ino, vnode** vpp) {
    *vpp = nullptr;
    vnode* vp = ufs_ihashlookup(VFSTOUFS(mp)->um_devvp, ino);
    if (vp != nullptr && held_by_caller(vp)) return EDEADLK;
    return VFS_VGET(mp, ino, vpp);
}

int getdirtybuf(buf** bpp, int waitfor) {
    for (;;) {
        buf* bp = *bpp;
        if (bp == nullptr) return 0;
        if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, curproc) == 0) {
            if (bp->b_xflags & BX_BKGRDINPROG) {
                (void)lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc);
                if (waitfor != MNT_WAIT) return 0;
                bp->b_xflags |= BX_BKGRDWAIT;
                sleep_unlocked(&bp->b_xflags, 16, "getbuf");
                continue;
            }
            if ((bp->b_flags & B_DELWRI) == 0) {
                (void)lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc);
                return 0;
            }
            bremfree(bp);
            return 1;
        }
        if (waitfor != MNT_WAIT) return 0;
        // The level stays at splbio until the sleep: a write's completion interrupt run in
        // between would release the buffer first, and the wait would then take it at once.
        intrmask_t saved = lk.lkt_spl;
        free_lock_interlocked(&lk);
        int error = lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_SLEEPFAIL, nullptr, curproc);
        acquire_lock_interlocked(&lk);
        lk.lkt_spl = saved;
        if (error != ENOLCK) panic("getdirtybuf: inconsistent lock");
    }
}

void drain_output(vnode* vp, int islocked) {
    if (!islocked) acquire_lock(&lk);
    while (vp->v_numoutput) {
        vp->v_flag |= VBWAIT;
        sleep_unlocked(&vp->v_numoutput, 17, "drainvp");
    }
    if (!islocked) free_lock(&lk);
}

namespace {

// Writes the map buffers the inode's pointers wait for: no-wait pass, then a waiting one.
// The no-wait pass leaves writes of several maps on their way; the waiting pass waits for
// each of them (one wait may free records: the lists are looked at again after it), not only
// the first, or the inode would go out with the pointers of the others rolled back.
int flush_inodedep_deps(ffs_superblock* fs, uint32_t ino) {
    constexpr int kWaited = 16;
    buf* waited[kWaited];
    int nwaited = 0;
    for (int waitfor = MNT_NOWAIT;;) {
        free_lock(&lk);
        acquire_lock(&lk);
        inodedep* id;
        if (inodedep_lookup(fs, ino, 0, &id) == 0) return 0;
        bool wrote = false;
        allocdirect* lists[2] = {id->id_inoupdt, id->id_newinoupdt};
        for (allocdirect* head : lists) {
            for (allocdirect* adp = head; adp != nullptr; adp = adp->ad_next.next) {
                if (adp->ad_list.wk_state & PREREQ_WRITTEN) continue;
                buf* bp = adp->ad_buf;
                if (waitfor == MNT_WAIT) {
                    bool seen = false;
                    for (int i = 0; i < nwaited; i++) seen = seen || waited[i] == bp;
                    if (seen) continue;
                    if (nwaited == kWaited) break;
                    waited[nwaited++] = bp;
                }
                if (getdirtybuf(&bp, waitfor) == 0) {
                    if (waitfor == MNT_NOWAIT) continue;
                    wrote = true;  // waited for a write on its way: look again
                    break;
                }
                if (waitfor == MNT_NOWAIT) {
                    free_lock(&lk);
                    bawrite(bp);
                    acquire_lock(&lk);
                } else if (int error = write_sync(bp); error != 0) {
                    return error;
                }
                wrote = true;
                break;  // the write may have freed the record: start again from the lookup
            }
            if (wrote) break;
        }
        if (wrote) continue;
        if (waitfor == MNT_WAIT) break;
        waitfor = MNT_WAIT;
    }
    inodedep* id;
    if (inodedep_lookup(fs, ino, 0, &id) != 0) (void)free_inodedep(id);
    return 0;
}

// A name's new directory is fsynced before the name goes out. The fsyncing process may hold
// it itself (a create or rename under it): it is used as it is (*mine). Another process may
// hold it while waiting for the directory being synced (a lookup walking down, a rename): it is
// not waited for here but reported busy, and the fsync waits for it with its own directory let
// go (wait_for_new_dir). The new directory's fsync (FFS_WAIT_NEWDIR) leaves the new directories
// of its own names alone: their names may lead back to the directory held here (one moved
// under the other), and a wait for them would be made with it held.
constexpr int kNewDirBusy = -1;

int held_or_vget(mount* mp, uint32_t ino, vnode** vpp, bool* mine) {
    vnode* vp = ufs_ihashlookup(VFSTOUFS(mp)->um_devvp, ino);
    if (vp != nullptr && held_by_caller(vp)) {
        *vpp = vp;
        *mine = true;
        return 0;
    }
    if (vp != nullptr) {
        if (vget(vp, LK_EXCLUSIVE | LK_NOWAIT, curproc) == 0) {
            *vpp = vp;
            return 0;
        }
        return kNewDirBusy;
    }
    return VFS_VGET(mp, ino, vpp);
}

int flush_pagedep_deps(vnode* pvp, mount* mp, diradd** head, uint32_t* busy) {
    ufsmount* ump = VFSTOUFS(mp);
    while (diradd* dap = *head) {
        if (dap->da_list.wk_state & MKDIR_PARENT) {
            free_lock(&lk);
            int error = ffs_update(pvp, true);
            acquire_lock(&lk);
            if (error != 0) return error;
            if (dap != *head) continue;
            if (dap->da_list.wk_state & MKDIR_PARENT) panic("flush_pagedep_deps: MKDIR_PARENT");
        }
        if (dap->da_list.wk_state & MKDIR_BODY) {
            uint32_t inum = dap->da_newinum;
            free_lock(&lk);
            vnode* vp = nullptr;
            bool mine = false;
            int error = held_or_vget(mp, inum, &vp, &mine);
            if (error == kNewDirBusy) *busy = inum;
            // The body waits for its block, the map and then an inode write: waiting fsyncs.
            for (int tries = 0; error == 0 && tries < 3; tries++) {
                error = VOP_FSYNC(vp, nullptr, FFS_WAIT_NEWDIR, curproc);
                if (dap != *head || (dap->da_list.wk_state & MKDIR_BODY) == 0) break;
            }
            if (vp != nullptr) {
                if (error == 0) drain_output(vp, 0);
                if (!mine) vput(vp);
            }
            acquire_lock(&lk);
            if (error != 0) return error;
            if (dap != *head) continue;
            if (dap->da_list.wk_state & MKDIR_BODY) panic("flush_pagedep_deps: MKDIR_BODY");
        }
        uint32_t inum = dap->da_newinum;
        inodedep* id;
        if (inodedep_lookup(ump->um_fs, inum, 0, &id) == 0) panic("flush_pagedep_deps: lost inode");
        if (first_block_pending(id) && inode_is_dir(ump->um_devvp, inum)) {
            // The directory's block, its map and its inode go out first.
            free_lock(&lk);
            vnode* vp = nullptr;
            bool mine = false;
            int error = held_or_vget(mp, inum, &vp, &mine);
            if (error == kNewDirBusy) *busy = inum;
            for (int tries = 0; error == 0 && tries < 3; tries++) {
                error = VOP_FSYNC(vp, nullptr, FFS_WAIT_NEWDIR, curproc);
                if (dap != *head) break;
            }
            if (vp != nullptr && !mine) vput(vp);
            acquire_lock(&lk);
            if (error != 0) return error;
            if (dap != *head) continue;
        }
        if ((id->id_list.wk_state & PREREQ_WRITTEN) == 0) {
            buf* bp = id->id_buf;
            if (getdirtybuf(&bp, MNT_WAIT)) {
                if (int error = write_sync(bp); error != 0) return error;
            }
            if (dap != *head) continue;
        }
        free_lock(&lk);
        ffs_superblock* fs = ump->um_fs;
        buf* bp = nullptr;
        int error = bread(ump->um_devvp, static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, inum))), fs->fs_bsize,
                          nullptr, &bp);
        if (error != 0) brelse(bp);
        else error = VOP_BWRITE(bp->b_vp, bp);
        acquire_lock(&lk);
        if (error != 0) return error;
        if (dap == *head) panic("flush_pagedep_deps: flush failed");
    }
    return 0;
}

// The directory being fsynced lets itself go while it waits for a new directory another
// process holds, as that process may be waiting for it (the new directory, made or moved into
// this one, can since have taken it below itself). The new directory is synced meanwhile, so
// the next pass finds its name's dependency met.
int wait_for_new_dir(vnode* dvp, mount* mp, uint32_t ino) {
    (void)VOP_UNLOCK(dvp, 0, curproc);
    vnode* vp;
    int error = VFS_VGET(mp, ino, &vp);
    if (error == 0) {
        error = VOP_FSYNC(vp, nullptr, MNT_WAIT, curproc);
        vput(vp);
    } else if (error == ENOENT) {
        error = 0;  // gone meanwhile: nothing waits for it any more
    }
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, curproc);
    if (error == 0 && dvp->v_type == VBAD) error = EBADF;
    return error;
}

// The block lbn of directory parentino written, after its inode when flushparent.
int write_name_block(mount* mp, uint32_t parentino, int32_t lbn, bool flushparent) {
    vnode* pvp;
    if (int error = VFS_VGET(mp, parentino, &pvp); error != 0) return error;
    int error = flushparent ? ffs_update(pvp, true) : 0;
    if (error == 0) {
        inode* pip = VTOI(pvp);
        buf* bp = nullptr;
        error = bread(pvp, lbn, blksize(pip->i_fs, pip->i_din.di_size, lbn), nullptr, &bp);
        if (error == 0) error = VOP_BWRITE(bp->b_vp, bp);
        else brelse(bp);
    }
    vput(pvp);
    return error;
}

}  // namespace

int softdep_fsync(vnode* vp) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    mount* mp = vp->v_mount;
    acquire_lock(&lk);
    inodedep* id;
    if (inodedep_lookup(fs, ip->i_number, 0, &id) == 0) {
        free_lock(&lk);
        return 0;
    }
    if (id->id_inowait != nullptr || id->id_bufwait != nullptr || id->id_inoupdt != nullptr ||
        id->id_newinoupdt != nullptr)
        panic("softdep_fsync: pending ops");
    while (workitem* wk = id->id_pendinghd) {
        if (wk->wk_type != D_DIRADD) panic("softdep_fsync: Unexpected type %s", TYPENAME(wk->wk_type));
        auto* dap = WK_AS<diradd>(wk, D_DIRADD);
        pagedep* pd = (dap->da_list.wk_state & NAME_CHANGE) ? dap->da_previous->dm_pagedep : dap->da_pagedep;
        uint32_t parentino = pd->pd_ino;
        int32_t lbn = pd->pd_lbn;
        if ((dap->da_list.wk_state & (MKDIR_BODY | WRITTEN)) != WRITTEN) panic("softdep_fsync: dirty");
        bool flushparent = (dap->da_list.wk_state & MKDIR_PARENT) != 0;
        if (vp->v_flag & VXLOCK) break;
        free_lock(&lk);
        // The directory that held the name may since have moved under this one: its lock is
        // taken and let go with vp unlocked, never with vp held.
        (void)VOP_UNLOCK(vp, 0, curproc);
        int error = write_name_block(mp, parentino, lbn, flushparent);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
        if (error != 0) return error;
        acquire_lock(&lk);
        if (inodedep_lookup(fs, ip->i_number, 0, &id) == 0) break;
    }
    free_lock(&lk);
    return 0;
}

bool softdep_inode_pending(inode* ip) {
    acquire_lock(&lk);
    inodedep* id;
    bool pending = inodedep_lookup(ip->i_fs, ip->i_number, 0, &id) != 0 &&
                   (id->id_inoupdt != nullptr || id->id_newinoupdt != nullptr ||
                    (id->id_list.wk_state & PREREQ_WRITTEN) == 0);
    free_lock(&lk);
    return pending;
}

int softdep_sync_metadata(vnode* vp, cred* cr, int waitfor, proc* p) {
    bool names = waitfor != FFS_WAIT_NEWDIR;
    // A disk's fsync pushes the file system mounted on it; the device has no inode of its own.
    bool disk = vn_isdisk(vp, nullptr) != 0;
    mount* mp = disk ? vp->v_rdev->si_un.disk.si_mountpoint : vp->v_mount;
    if (mp == nullptr || (mp->mnt_flag & MNT_SOFTDEP) == 0) return 0;
    acquire_lock(&lk);
    if (!disk) {
        inode* ip = VTOI(vp);
        if (int error = flush_inodedep_deps(ip->i_fs, ip->i_number); error != 0) {
            free_lock(&lk);
            return error;
        }
    }
    uint32_t busy = 0;
again:
    for (int pass = MNT_NOWAIT;; pass = MNT_WAIT) {
        drain_output(vp, 1);
        buf* bp = vp->v_dirtyblkhd.first();
        if (getdirtybuf(&bp, MNT_WAIT) == 0) {
            free_lock(&lk);
            return 0;
        }
        while (bp != nullptr) {
            int error = 0;
            for (workitem* wk = static_cast<workitem*>(bp->b_dep); wk != nullptr && error == 0; wk = wk->wk_next) {
                buf* nbp = nullptr;
                switch (wk->wk_type) {
                case D_ALLOCDIRECT: {
                    auto* adp = WK_AS<allocdirect>(wk, D_ALLOCDIRECT);
                    if (!(adp->ad_list.wk_state & PREREQ_WRITTEN)) nbp = adp->ad_buf;
                    break;
                }
                case D_ALLOCINDIR: {
                    auto* aip = WK_AS<allocindir>(wk, D_ALLOCINDIR);
                    if (!(aip->ai_list.wk_state & PREREQ_WRITTEN)) nbp = aip->ai_buf;
                    break;
                }
                case D_INDIRDEP:
                    for (allocindir* aip = WK_AS<indirdep>(wk, D_INDIRDEP)->ir_deplisthd; aip != nullptr;
                         aip = aip->ai_next.next) {
                        if (aip->ai_list.wk_state & PREREQ_WRITTEN) continue;
                        buf* mb = aip->ai_buf;
                        if (getdirtybuf(&mb, MNT_WAIT) == 0) continue;
                        error = write_sync(mb);
                        break;
                    }
                    break;
                case D_INODEDEP: error = flush_inodedep_deps(WK_AS<inodedep>(wk, D_INODEDEP)->id_fs,
                                                             WK_AS<inodedep>(wk, D_INODEDEP)->id_ino);
                    break;
                case D_PAGEDEP:
                    if (!names) break;
                    for (auto& head : WK_AS<pagedep>(wk, D_PAGEDEP)->pd_diraddhd)
                        if (head != nullptr && error == 0) error = flush_pagedep_deps(vp, mp, &head, &busy);
                    break;
                case D_MKDIR: nbp = WK_AS<mkdir_dep>(wk, D_MKDIR)->md_buf; break;
                case D_BMSAFEMAP: nbp = WK_AS<bmsafemap>(wk, D_BMSAFEMAP)->sm_buf; break;
                default: panic("softdep_sync_metadata: Unknown type %s", TYPENAME(wk->wk_type));
                }
                if (nbp != nullptr && getdirtybuf(&nbp, pass)) {
                    if (pass == MNT_NOWAIT) {
                        free_lock(&lk);
                        bawrite(nbp);
                        acquire_lock(&lk);
                    } else {
                        error = write_sync(nbp);
                    }
                }
            }
            if (error != 0) {
                free_lock(&lk);
                bawrite(bp);
                if (error != kNewDirBusy) return error;
                if (VTOI(vp)->i_flag & IN_KEEPHELD) return EBUSY;  // its holder is mid-change
                if ((error = wait_for_new_dir(vp, mp, busy)) != 0) return error;
                acquire_lock(&lk);
                goto again;
            }
            buf* next = TailqNextDirty(bp);
            if (getdirtybuf(&next, MNT_WAIT) == 0) next = nullptr;
            free_lock(&lk);
            bawrite(bp);
            acquire_lock(&lk);
            bp = next;
        }
        if (pass == MNT_WAIT) break;
        free_lock(&lk);
        acquire_lock(&lk);
    }
    drain_output(vp, 1);
    bool dirty = !vp->v_dirtyblkhd.empty();
    free_lock(&lk);
    // What the disk still holds dirty belongs to the file system: sync it whole, unless its
    // mount is locked (an unmount or another sync is at work on it).
    if (dirty && disk && lockstatus(&mp->mnt_lock, nullptr) == 0) return VFS_SYNC(mp, MNT_WAIT, cr, p);
    return 0;
}

void softdep_fsync_mountdev(vnode* vp) {
    if (vp->v_type != VBLK) panic("softdep_fsync_mountdev: vnode not a disk");
    acquire_lock(&lk);
    for (buf* bp = vp->v_dirtyblkhd.first(); bp != nullptr;) {
        buf* next = TailqNextDirty(bp);
        if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, curproc) != 0) {
            bp = next;
            continue;
        }
        if ((bp->b_flags & B_DELWRI) == 0) panic("softdep_fsync_mountdev: not dirty");
        auto* wk = static_cast<workitem*>(bp->b_dep);
        if (wk == nullptr || wk->wk_type != D_BMSAFEMAP || (bp->b_xflags & BX_BKGRDINPROG)) {
            (void)lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc);
            bp = next;
            continue;
        }
        bremfree(bp);
        free_lock(&lk);
        bawrite(bp);
        acquire_lock(&lk);
        bp = vp->v_dirtyblkhd.first();
    }
    drain_output(vp, 1);
    free_lock(&lk);
}

int softdep_flush_all(mount* mp) {
    ufsmount* ump = VFSTOUFS(mp);
    for (int round = 0; round < 64; round++) {
        (void)softdep_process_worklist(mp);
        int error = VFS_SYNC(mp, MNT_WAIT, nullptr, curproc);
        (void)vn_lock(ump->um_devvp, LK_EXCLUSIVE | LK_RETRY, curproc);
        int e2 = VOP_FSYNC(ump->um_devvp, nullptr, MNT_WAIT, curproc);
        (void)VOP_UNLOCK(ump->um_devvp, 0, curproc);
        if (error == 0) error = e2;
        if (error != 0) return error;
        if (num_on_worklist == 0 && ump->um_devvp->v_dirtyblkhd.first() == nullptr) {
            bool dirty = false;
            for (vnode* vp : mp->mnt_vnodelist) dirty = dirty || vp->v_dirtyblkhd.first() != nullptr;
            if (!dirty) return 0;
        }
    }
    return EBUSY;
}

// ---------------------------------------------------------------- limits

namespace {

void pause_timer(void*) {
    if (stat_countp != nullptr) *stat_countp += 1;
    wakeup_one(&proc_waiting);
    if (proc_waiting > 0) handle = timeout(pause_timer, nullptr, tickdelay > 2 ? tickdelay : 2);
    else handle.callout = nullptr;
}

}  // namespace

int request_cleanup(int resource, int islocked) {
    proc* p = curproc;
    if (p != nullptr && p == softdep_syncer_proc()) return 0;
    if (num_on_worklist > max_softdeps / 10) {
        if (islocked) free_lock(&lk);
        (void)process_worklist_item(nullptr, LK_NOWAIT);
        (void)process_worklist_item(nullptr, LK_NOWAIT);
        stat_worklist_push += 2;
        if (islocked) acquire_lock(&lk);
        return 1;
    }
    switch (resource) {
    case CLEANUP_INODES:
        stat_ino_limit_push++;
        req_clear_inodedeps++;
        stat_countp = &stat_ino_limit_hit;
        break;
    case CLEANUP_REMOVALS:
        stat_blk_limit_push++;
        req_clear_remove++;
        stat_countp = &stat_blk_limit_hit;
        break;
    default: panic("request_cleanup: unknown type");
    }
    if (!islocked) acquire_lock(&lk);
    proc_waiting++;
    if (handle.callout == nullptr) handle = timeout(pause_timer, nullptr, tickdelay > 2 ? tickdelay : 2);
    sleep_unlocked(&proc_waiting, 40, "softupdate");
    proc_waiting--;
    if (!islocked) free_lock(&lk);
    return 1;
}

namespace {

// Fsyncs inode ino of mp; wait for the last of a block's inodes.
bool fsync_inode(mount* mp, uint32_t ino, int waitfor, proc* p, const char* what) {
    vnode* vp;
    if (int error = softdep_vget(mp, ino, &vp); error != 0) {
        if (error == EDEADLK) return true;  // ours, under the caller's locks: the next inode
        softdep_error("clear_inodedeps: vget", error);
        return false;
    }
    if (int error = VOP_FSYNC(vp, proc_ucred(p), waitfor, p); error != 0) softdep_error(what, error);
    if (waitfor == MNT_NOWAIT) drain_output(vp, 0);
    vput(vp);
    return true;
}

}  // namespace

namespace {

// One dirty buffer of the in-core inode ino written (synchronously); false when there is none
// to take. The vnode is looked up afresh each time: the write may sleep.
bool write_one_dirty(vnode* devvp, uint32_t ino) {
    vnode* vp = ufs_ihashlookup(devvp, ino);
    if (vp == nullptr) return false;
    for (buf* bp = vp->v_dirtyblkhd.first(); bp != nullptr; bp = TailqNextDirty(bp)) {
        if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, curproc) != 0) continue;
        if ((bp->b_flags & B_DELWRI) == 0 || (bp->b_xflags & BX_BKGRDINPROG)) {
            (void)lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc);
            continue;
        }
        bremfree(bp);
        (void)bwrite(bp);
        return true;
    }
    return false;
}

void run_worklist_nowait() {
    for (int n = num_on_worklist; n > 0 && num_on_worklist > 0; n--) {
        int before = num_on_worklist;
        (void)process_worklist_item(nullptr, LK_NOWAIT);
        if (num_on_worklist >= before) break;  // only locked removals left
    }
}

}  // namespace

namespace {

// Records whose work can still free what is asked: removals not yet run, frees not yet done.
long frees_pending(CleanupFor what) {
    long n = num_dirrem;
    if (what == CleanupFor::Inodes) return n + memtype[D_FREEFILE]->ks_inuse;
    return n + memtype[D_FREEBLKS]->ks_inuse + memtype[D_FREEFRAG]->ks_inuse;
}

int64_t free_frags(const ffs_superblock* fs) {
    return (static_cast<int64_t>(fs->fs_cstotal.cs_nbfree) << fs->fs_fragshift) + fs->fs_cstotal.cs_nffree;
}

}  // namespace

// The syncer's part for the frees that wait, done by the allocator: the directory blocks that
// hold removals written, the removals run, the zeroed inodes' blocks written, the frees run.
// Locked vnodes are never waited for, so the caller may hold its directory's lock. Each round
// flushes the device: it stops as soon as what was asked came free, or nothing could free it.
int softdep_request_cleanup(ufsmount* ump, CleanupFor what) {
    proc* p = curproc;
    if (p != nullptr && p == softdep_syncer_proc()) return 0;
    ffs_superblock* fs = ump->um_fs;
    mount* mp = ump->um_mountp;
    const int32_t had_inodes = fs->fs_cstotal.cs_nifree;
    const int64_t had_frags = free_frags(fs);
    auto freed = [&] {
        return what == CleanupFor::Inodes ? fs->fs_cstotal.cs_nifree > had_inodes : free_frags(fs) > had_frags;
    };
    for (int round = 0; round < 4 && !freed() && frees_pending(what) > 0; round++) {
        constexpr size_t MAXDIRS = 32;
        uint32_t dirs[MAXDIRS];
        size_t ndirs = 0;
        acquire_lock(&lk);
        for (int i = 0; i <= static_cast<int>(softdep_pagedep_hashmask()) && ndirs < MAXDIRS; i++) {
            for (pagedep* pd = softdep_pagedep_chain(i); pd != nullptr && ndirs < MAXDIRS; pd = pd->pd_hash.next) {
                if (pd->pd_mnt != mp || pd->pd_dirremhd == nullptr) continue;
                size_t k = 0;
                while (k < ndirs && dirs[k] != pd->pd_ino) k++;
                if (k == ndirs) dirs[ndirs++] = pd->pd_ino;
            }
        }
        free_lock(&lk);
        for (size_t k = 0; k < ndirs; k++) {
            for (int n = 0; n < 64 && write_one_dirty(ump->um_devvp, dirs[k]); n++) {
            }
        }
        run_worklist_nowait();
        if (freed()) break;
        (void)vn_lock(ump->um_devvp, LK_EXCLUSIVE | LK_RETRY, p);
        (void)VOP_FSYNC(ump->um_devvp, nullptr, MNT_WAIT, p);
        (void)VOP_UNLOCK(ump->um_devvp, 0, p);
        run_worklist_nowait();
    }
    return freed() ? 1 : 0;
}

void clear_remove(proc* p) {
    static int next;
    acquire_lock(&lk);
    for (int cnt = 0; cnt <= static_cast<int>(softdep_pagedep_hashmask()); cnt++) {
        pagedep* pd = softdep_pagedep_chain(next);
        if (++next > static_cast<int>(softdep_pagedep_hashmask())) next = 0;
        for (; pd != nullptr; pd = pd->pd_hash.next) {
            if (pd->pd_dirremhd == nullptr) continue;
            mount* mp = pd->pd_mnt;
            uint32_t ino = pd->pd_ino;
            free_lock(&lk);
            vnode* vp;
            if (int error = softdep_vget(mp, ino, &vp); error != 0) {
                if (error == EDEADLK) {  // ours, under the caller's locks: another directory
                    acquire_lock(&lk);
                    continue;
                }
                softdep_error("clear_remove: vget", error);
                return;
            }
            if (int error = VOP_FSYNC(vp, proc_ucred(p), MNT_NOWAIT, p); error != 0)
                softdep_error("clear_remove: fsync", error);
            drain_output(vp, 0);
            vput(vp);
            return;
        }
    }
    free_lock(&lk);
}

void clear_inodedeps(proc* p) {
    static int next;
    acquire_lock(&lk);
    inodedep* id = nullptr;
    for (int cnt = 0; cnt <= static_cast<int>(softdep_inodedep_hashmask()) && id == nullptr; cnt++) {
        id = softdep_inodedep_chain(next);
        if (++next > static_cast<int>(softdep_inodedep_hashmask())) next = 0;
    }
    if (id == nullptr) {
        free_lock(&lk);
        return;
    }
    ffs_superblock* fs = id->id_fs;
    mount* mp = nullptr;
    for (mount* m = mountlist.first(); m != nullptr; m = decltype(mountlist)::next(m))
        if ((m->mnt_flag & MNT_SOFTDEP) && VFSTOUFS(m)->um_fs == fs) {
            mp = m;
            break;
        }
    if (mp == nullptr) {
        free_lock(&lk);
        return;
    }
    auto ipb = static_cast<uint32_t>(fs->fs_inopb);
    uint32_t first = id->id_ino - id->id_ino % ipb, last = first + ipb - 1;
    inodedep* tmp;
    while (last > first && inodedep_lookup(fs, last, 0, &tmp) == 0) last--;
    for (uint32_t ino = first; ino <= last; ino++) {
        if (inodedep_lookup(fs, ino, 0, &tmp) == 0) continue;
        free_lock(&lk);
        bool ok = ino == last ? fsync_inode(mp, ino, MNT_WAIT, p, "clear_inodedeps: fsync1")
                              : fsync_inode(mp, ino, MNT_NOWAIT, p, "clear_inodedeps: fsync2");
        if (!ok) return;
        acquire_lock(&lk);
    }
    free_lock(&lk);
}

int softdep_slowdown(vnode* vp) {
    (void)vp;
    int max_softdeps_hard = max_softdeps * 11 / 10;
    if (num_dirrem < max_softdeps_hard / 2 && num_inodedep < max_softdeps_hard) return 0;
    stat_sync_limit_hit++;
    return 1;
}

}  // namespace rk
