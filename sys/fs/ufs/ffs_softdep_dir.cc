// Soft updates for directory entries: a new entry waits for its inode (and a new directory's
// name for its "." / ".." block and its parent's link count); a removed entry's inode loses its
// link only once the block without the entry is on disk.
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_dir.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/bio/vfs_syncer.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

workhead* bufdeps(buf* bp) { return reinterpret_cast<workhead*>(&bp->b_dep); }
diradd** dahash(pagedep* pd, int32_t off) { return &pd->pd_diraddhd[(off >> 2) % DAHASHSZ]; }
pagedep* pagedep_of(diradd* dap) {
    return (dap->da_list.wk_state & NAME_CHANGE) ? dap->da_previous->dm_pagedep : dap->da_pagedep;
}

diradd* find_diradd(diradd* head, int32_t off) {
    for (; head != nullptr; head = head->da_pdlist.next)
        if (head->da_offset == off) return head;
    return nullptr;
}

}  // namespace

bool first_block_pending(const inodedep* id) {
    const allocdirect* lists[2] = {id->id_inoupdt, id->id_newinoupdt};
    for (const allocdirect* l : lists)
        for (; l != nullptr; l = l->ad_next.next)
            if (l->ad_lbn == 0 && l->ad_oldblkno == 0) return true;
    return false;
}

bool inode_is_dir(vnode* devvp, uint32_t ino) {
    vnode* vp = ufs_ihashlookup(devvp, ino);
    return vp != nullptr && VTOI(vp) != nullptr && (VTOI(vp)->i_din.di_mode & IFMT) == IFDIR;
}

bool inode_nameable(inodedep* id, vnode* devvp) {
    if ((id->id_list.wk_state & ALL_WRITTEN) != ALL_WRITTEN) return false;
    return !first_block_pending(id) || !inode_is_dir(devvp, id->id_ino);
}

void diradd_inode_written(diradd* dap, inodedep* id) {
    dap->da_list.wk_state |= WRITTEN;
    if ((dap->da_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) {
        lnk_remove<diradd, &diradd::da_pdlist>(dap);
        lnk_insert_head<diradd, &diradd::da_pdlist>(&pagedep_of(dap)->pd_pendinghd, dap);
    }
    worklist_insert(&id->id_pendinghd, &dap->da_list);
}

void softdep_setup_directory_add(buf* bp, inode* dp, off_t diroffset, uint32_t newinum, buf* newdirbp) {
    ffs_superblock* fs = dp->i_fs;
    if (newinum == FFS_WINO) {
        if (newdirbp != nullptr) bdwrite(newdirbp);
        return;
    }
    int32_t lbn = lblkno(fs, diroffset), offset = blkoff(fs, diroffset);
    auto* dap = static_cast<diradd*>(softdep_alloc(D_DIRADD, sizeof(diradd)));
    dap->da_offset = offset;
    dap->da_newinum = newinum;
    dap->da_list.wk_state = ATTACHED;
    if (newdirbp == nullptr) {
        dap->da_list.wk_state |= PREREQ_WRITTEN;
        acquire_lock(&lk);
    } else {
        dap->da_list.wk_state |= MKDIR_PARENT | MKDIR_BODY;
        auto* body = static_cast<mkdir_dep*>(softdep_alloc(D_MKDIR, sizeof(mkdir_dep)));
        body->md_list.wk_state = MKDIR_BODY;
        body->md_diradd = dap;
        body->md_buf = newdirbp;
        auto* parent = static_cast<mkdir_dep*>(softdep_alloc(D_MKDIR, sizeof(mkdir_dep)));
        parent->md_list.wk_state = MKDIR_PARENT;
        parent->md_diradd = dap;
        acquire_lock(&lk);
        lnk_insert_head<mkdir_dep, &mkdir_dep::md_mkdirs>(&mkdirlisthd, body);
        // "." and ".." count only once the inode points at their block on disk: the record
        // follows the block's pointer record (and then the inode write), not the block alone.
        allocdirect* first = nullptr;
        for (workitem* wk = static_cast<workitem*>(newdirbp->b_dep); wk != nullptr && first == nullptr; wk = wk->wk_next)
            if (wk->wk_type == D_ALLOCDIRECT && WK_AS<allocdirect>(wk, D_ALLOCDIRECT)->ad_lbn == 0)
                first = WK_AS<allocdirect>(wk, D_ALLOCDIRECT);
        if (first != nullptr && first->ad_mkdir == nullptr) {
            first->ad_mkdir = body;
            body->md_adp = first;
        } else {
            worklist_insert(bufdeps(newdirbp), &body->md_list);
        }
        free_lock(&lk);
        bdwrite(newdirbp);
        acquire_lock(&lk);
        inodedep* pid;
        if (inodedep_lookup(fs, dp->i_number, 0, &pid) == 0 ||
            (pid->id_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) {
            dap->da_list.wk_state &= ~MKDIR_PARENT;
            workitem_free(&parent->md_list, D_MKDIR);
        } else {
            lnk_insert_head<mkdir_dep, &mkdir_dep::md_mkdirs>(&mkdirlisthd, parent);
            worklist_insert(&pid->id_bufwait, &parent->md_list);
        }
    }
    pagedep* pd;
    if (pagedep_lookup(dp, lbn, LOOKUP_ALLOC, &pd) == 0) worklist_insert(bufdeps(bp), &pd->pd_list);
    dap->da_pagedep = pd;
    lnk_insert_head<diradd, &diradd::da_pdlist>(dahash(pd, offset), dap);
    inodedep* id;
    (void)inodedep_lookup(fs, newinum, LOOKUP_ALLOC, &id);
    if (inode_nameable(id, dp->i_devvp)) diradd_inode_written(dap, id);
    else worklist_insert(&id->id_bufwait, &dap->da_list);
    free_lock(&lk);
}

void softdep_change_directoryentry_offset(inode* dp, caddr_t base, caddr_t oldloc, caddr_t newloc, int entrysize) {
    ffs_superblock* fs = dp->i_fs;
    int32_t lbn = lblkno(fs, dp->i_offset);
    int32_t offset = blkoff(fs, dp->i_offset);
    acquire_lock(&lk);
    pagedep* pd;
    if (pagedep_lookup(dp, lbn, 0, &pd) != 0) {
        auto oldoff = static_cast<int32_t>(offset + (oldloc - base));
        auto newoff = static_cast<int32_t>(offset + (newloc - base));
        if (diradd* dap = find_diradd(*dahash(pd, oldoff), oldoff); dap != nullptr) {
            dap->da_offset = newoff;
            if (dahash(pd, oldoff) != dahash(pd, newoff)) {
                lnk_remove<diradd, &diradd::da_pdlist>(dap);
                lnk_insert_head<diradd, &diradd::da_pdlist>(dahash(pd, newoff), dap);
            }
        } else if (diradd* pap = find_diradd(pd->pd_pendinghd, oldoff); pap != nullptr) {
            pap->da_offset = newoff;
        }
    }
    memmove(newloc, oldloc, static_cast<size_t>(entrysize));
    free_lock(&lk);
}

void free_diradd(diradd* dap) {
    if (lk.lkt_held == -1) panic("free_diradd: lock not held");
    if (dap->da_list.wk_state & ON_WORKLIST) worklist_remove(&dap->da_list);
    lnk_remove<diradd, &diradd::da_pdlist>(dap);
    pagedep* pd;
    if (dap->da_list.wk_state & NAME_CHANGE) {
        dirrem* dm = dap->da_previous;
        pd = dm->dm_pagedep;
        dm->dm_dirinum = pd->pd_ino;
        add_to_worklist(&dm->dm_list);
    } else {
        pd = dap->da_pagedep;
    }
    inodedep* id;
    if (inodedep_lookup(VFSTOUFS(pd->pd_mnt)->um_fs, dap->da_newinum, 0, &id) != 0) (void)free_inodedep(id);
    if (dap->da_list.wk_state & (MKDIR_PARENT | MKDIR_BODY)) {
        for (mkdir_dep* m = mkdirlisthd; m != nullptr;) {
            mkdir_dep* next = m->md_mkdirs.next;
            if (m->md_diradd == dap) {
                if (m->md_list.wk_state & ON_WORKLIST) worklist_remove(&m->md_list);
                dap->da_list.wk_state &= ~m->md_list.wk_state;
                if (m->md_adp != nullptr) m->md_adp->ad_mkdir = nullptr;
                lnk_remove<mkdir_dep, &mkdir_dep::md_mkdirs>(m);
                workitem_free(&m->md_list, D_MKDIR);
            }
            m = next;
        }
        if (dap->da_list.wk_state & (MKDIR_PARENT | MKDIR_BODY)) panic("free_diradd: unfound ref");
    }
    workitem_free(&dap->da_list, D_DIRADD);
}

namespace {

// The removal record of the entry at dp's current offset; returns with the lock held.
dirrem* newdirrem(buf* bp, inode* dp, inode* ip, int isrmdir, dirrem** prevdirremp) {
    if (ip == nullptr) panic("newdirrem: whiteout");
    if (num_dirrem > max_softdeps / 2 && speedup_syncer() == 0) (void)request_cleanup(CLEANUP_REMOVALS, 0);
    num_dirrem++;
    auto* dm = static_cast<dirrem*>(softdep_alloc(D_DIRREM, sizeof(dirrem)));
    dm->dm_list.wk_state = isrmdir ? RMDIR_ENTRY : 0;
    dm->dm_mnt = ITOV(ip)->v_mount;
    dm->dm_oldinum = ip->i_number;
    *prevdirremp = nullptr;
    acquire_lock(&lk);
    ffs_superblock* fs = dp->i_fs;
    int32_t lbn = lblkno(fs, dp->i_offset), offset = blkoff(fs, dp->i_offset);
    pagedep* pd;
    if (pagedep_lookup(dp, lbn, LOOKUP_ALLOC, &pd) == 0) worklist_insert(bufdeps(bp), &pd->pd_list);
    dm->dm_pagedep = pd;
    diradd* dap = find_diradd(*dahash(pd, offset), offset);
    if (dap == nullptr) dap = find_diradd(pd->pd_pendinghd, offset);
    if (dap == nullptr) return dm;
    if ((dap->da_list.wk_state & ATTACHED) == 0) panic("newdirrem: not ATTACHED");
    if (dap->da_newinum != ip->i_number)
        panic("newdirrem: inum %d should be %d", ip->i_number, dap->da_newinum);
    if (dap->da_list.wk_state & NAME_CHANGE) {
        *prevdirremp = dap->da_previous;
        dap->da_list.wk_state &= ~NAME_CHANGE;
        dap->da_pagedep = pd;
    }
    dm->dm_list.wk_state |= WRITTEN;
    free_diradd(dap);
    return dm;
}

}  // namespace

void softdep_setup_remove(buf* bp, inode* dp, inode* ip, int isrmdir) {
    dirrem* prev;
    dirrem* dm = newdirrem(bp, dp, ip, isrmdir, &prev);
    if ((dm->dm_list.wk_state & WRITTEN) == 0) {
        lnk_insert_head<dirrem, &dirrem::dm_next>(&dm->dm_pagedep->pd_dirremhd, dm);
        free_lock(&lk);
        return;
    }
    if (prev != nullptr) lnk_insert_head<dirrem, &dirrem::dm_next>(&dm->dm_pagedep->pd_dirremhd, prev);
    dm->dm_dirinum = dm->dm_pagedep->pd_ino;
    // The caller holds the removed inode's vnode locked: the link goes at the next work-list run.
    add_to_worklist(&dm->dm_list);
    free_lock(&lk);
}

void softdep_setup_directory_change(buf* bp, inode* dp, inode* ip, uint32_t newinum, int isrmdir) {
    ffs_superblock* fs = dp->i_fs;
    int32_t offset = blkoff(fs, dp->i_offset);
    diradd* dap = nullptr;
    if (newinum != FFS_WINO) {
        dap = static_cast<diradd*>(softdep_alloc(D_DIRADD, sizeof(diradd)));
        dap->da_list.wk_state = NAME_CHANGE | ATTACHED | PREREQ_WRITTEN;
        dap->da_offset = offset;
        dap->da_newinum = newinum;
    }
    dirrem* prev;
    dirrem* dm = newdirrem(bp, dp, ip, isrmdir, &prev);
    pagedep* pd = dm->dm_pagedep;
    if (isrmdir > 1) dm->dm_list.wk_state |= NAME_CHANGE;
    if (dap == nullptr) {
        if ((dm->dm_list.wk_state & WRITTEN) == 0) {
            lnk_insert_head<dirrem, &dirrem::dm_next>(&pd->pd_dirremhd, dm);
        } else {
            dm->dm_dirinum = pd->pd_ino;
            add_to_worklist(&dm->dm_list);
        }
        free_lock(&lk);
        return;
    }
    if ((dm->dm_list.wk_state & WRITTEN) == 0) {
        dap->da_previous = dm;
    } else {
        if (prev != nullptr) {
            dap->da_previous = prev;
        } else {
            dap->da_list.wk_state &= ~NAME_CHANGE;
            dap->da_pagedep = pd;
        }
        dm->dm_dirinum = pd->pd_ino;
        add_to_worklist(&dm->dm_list);
    }
    inodedep* id;
    if (inodedep_lookup(fs, newinum, LOOKUP_ALLOC, &id) != 0 && !inode_nameable(id, dp->i_devvp)) {
        lnk_insert_head<diradd, &diradd::da_pdlist>(dahash(pd, offset), dap);
        worklist_insert(&id->id_bufwait, &dap->da_list);
    } else {
        dap->da_list.wk_state |= WRITTEN;
        lnk_insert_head<diradd, &diradd::da_pdlist>(&pd->pd_pendinghd, dap);
        worklist_insert(&id->id_pendinghd, &dap->da_list);
    }
    free_lock(&lk);
}

void softdep_change_linkcnt(inode* ip) {
    acquire_lock(&lk);
    inodedep* id;
    (void)inodedep_lookup(ip->i_fs, ip->i_number, LOOKUP_ALLOC, &id);
    if (ip->i_din.di_nlink < ip->i_effnlink) panic("softdep_change_linkcnt: bad delta");
    id->id_nlinkdelta = static_cast<int16_t>(ip->i_din.di_nlink - ip->i_effnlink);
    free_lock(&lk);
}

void handle_workitem_remove(dirrem* dm) {
    for (;;) {
        vnode* vp;
        if (int error = softdep_vget(dm->dm_mnt, dm->dm_oldinum, &vp); error != 0) {
            if (error == EDEADLK) {  // its process holds the inode locked: the removal waits
                acquire_lock(&lk);
                add_to_worklist(&dm->dm_list);
                free_lock(&lk);
                return;
            }
            softdep_error("handle_workitem_remove: vget", error);
            num_dirrem--;
            workitem_free(&dm->dm_list, D_DIRREM);
            return;
        }
        inode* ip = VTOI(vp);
        acquire_lock(&lk);
        inodedep* id;
        if (inodedep_lookup(ip->i_fs, dm->dm_oldinum, 0, &id) == 0) panic("handle_workitem_remove: lost inodedep");
        if ((dm->dm_list.wk_state & RMDIR_ENTRY) == 0) {
            ip->i_din.di_nlink--;
            ip->i_flag |= IN_CHANGE;
            if (ip->i_din.di_nlink < ip->i_effnlink) panic("handle_workitem_remove: bad file delta");
            id->id_nlinkdelta = static_cast<int16_t>(ip->i_din.di_nlink - ip->i_effnlink);
            free_lock(&lk);
            vput(vp);
            num_dirrem--;
            workitem_free(&dm->dm_list, D_DIRREM);
            return;
        }
        if (ip->i_din.di_nlink > 2) {
            // Another name's removal (a rename's old name) is not on disk yet: the directory
            // keeps its block until it is, and asks again after its inode's next write.
            ip->i_flag |= IN_CHANGE;
            worklist_insert(&id->id_inowait, &dm->dm_list);
            free_lock(&lk);
            vput(vp);
            return;
        }
        ip->i_din.di_nlink = static_cast<int16_t>(ip->i_din.di_nlink - 2);
        ip->i_flag |= IN_CHANGE;
        if (ip->i_din.di_nlink < ip->i_effnlink) panic("handle_workitem_remove: bad dir delta");
        id->id_nlinkdelta = static_cast<int16_t>(ip->i_din.di_nlink - ip->i_effnlink);
        free_lock(&lk);
        if (int error = ffs_truncate(vp, 0, 0, proc_ucred(curproc)); error != 0)
            softdep_error("handle_workitem_remove: truncate", error);
        if (dm->dm_list.wk_state & NAME_CHANGE) {
            vput(vp);
            num_dirrem--;
            workitem_free(&dm->dm_list, D_DIRREM);
            return;
        }
        // Next the parent loses the link its ".." gave.
        acquire_lock(&lk);
        dm->dm_list.wk_state = 0;
        uint32_t oldinum = dm->dm_oldinum;
        dm->dm_oldinum = dm->dm_dirinum;
        if (inodedep_lookup(ip->i_fs, oldinum, 0, &id) == 0 || check_inode_unwritten(id)) {
            free_lock(&lk);
            vput(vp);
            continue;
        }
        worklist_insert(&id->id_inowait, &dm->dm_list);
        free_lock(&lk);
        vput(vp);
        return;
    }
}

}  // namespace rk
