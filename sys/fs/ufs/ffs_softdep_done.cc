// Soft updates after a write: rolled-back changes go back into the buffer, satisfied records
// move on (possibly releasing work to the work list); and the inode's side: loading the
// effective link count, pushing an inode into its buffer, counting pending roll-backs.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_dir.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"

namespace rk {

extern int stat_indir_blk_ptrs, stat_inode_bitmap, stat_direct_blk_ptrs, stat_dir_entry;

namespace {

workhead lost_deps;  // records of buffers whose writes failed for good; the mount is read-only

workhead* bufdeps(buf* bp) { return reinterpret_cast<workhead*>(&bp->b_dep); }
pagedep* pagedep_of(diradd* dap) {
    return (dap->da_list.wk_state & NAME_CHANGE) ? dap->da_previous->dm_pagedep : dap->da_pagedep;
}
ufs_direct* entry_at(buf* bp, int32_t off) { return reinterpret_cast<ufs_direct*>(bp->b_data + off); }
ufs_dinode* dinode_in(buf* bp, inodedep* id) {
    return reinterpret_cast<ufs_dinode*>(bp->b_data) + ino_to_fsbo(id->id_fs, id->id_ino);
}
void set_attached(workitem* wk) { wk->wk_state = static_cast<uint16_t>((wk->wk_state & ~ROLLED_BACK) | ATTACHED); }

// The mount a buffer belongs to: its file's, or the one on its device. A disk's vnode (block or
// character: the device file system gives both) belongs to the mount it sits in, never to the
// one it carries, so a metadata buffer's mount is found by its device.
ufsmount* buf_mount(buf* bp) {
    vnode* vp = bp->b_vp;
    if (vp == nullptr) return nullptr;
    if (vp->v_type != VBLK && vp->v_type != VCHR) return vp->v_mount != nullptr ? VFSTOUFS(vp->v_mount) : nullptr;
    for (mount* mp = mountlist.first(); mp != nullptr; mp = decltype(mountlist)::next(mp))
        if (mp->mnt_data != nullptr && mp->mnt_vfc != nullptr && strcmp(mp->mnt_vfc->vfc_name, "ufs") == 0 &&
            VFSTOUFS(mp)->um_devvp == vp)
            return VFSTOUFS(mp);
    return nullptr;
}

void handle_written_mkdir(mkdir_dep* m, int type) {
    if (m->md_list.wk_state != type) panic("handle_written_mkdir: bad type");
    diradd* dap = m->md_diradd;
    dap->da_list.wk_state &= static_cast<uint16_t>(~type);
    if ((dap->da_list.wk_state & (MKDIR_PARENT | MKDIR_BODY)) == 0) dap->da_list.wk_state |= PREREQ_WRITTEN;
    if ((dap->da_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) {
        lnk_remove<diradd, &diradd::da_pdlist>(dap);
        lnk_insert_head<diradd, &diradd::da_pdlist>(&pagedep_of(dap)->pd_pendinghd, dap);
    }
    lnk_remove<mkdir_dep, &mkdir_dep::md_mkdirs>(m);
    workitem_free(&m->md_list, D_MKDIR);
}

int handle_written_filepage(pagedep* pd, buf* bp) {
    if ((pd->pd_list.wk_state & WRITE_STARTED) == 0) panic("handle_written_filepage: not started");
    pd->pd_list.wk_state &= ~WRITE_STARTED;
    while (dirrem* dm = pd->pd_dirremhd) {
        lnk_remove<dirrem, &dirrem::dm_next>(dm);
        dm->dm_dirinum = pd->pd_ino;
        add_to_worklist(&dm->dm_list);
    }
    while (pd->pd_pendinghd != nullptr) free_diradd(pd->pd_pendinghd);
    bool chgs = false;
    for (auto& head : pd->pd_diraddhd)
        for (diradd *dap = head, *next; dap != nullptr; dap = next) {
            next = dap->da_pdlist.next;
            if (dap->da_list.wk_state & ATTACHED) panic("handle_written_filepage: attached");
            entry_at(bp, dap->da_offset)->d_ino = dap->da_newinum;
            set_attached(&dap->da_list);
            chgs = true;
            if ((dap->da_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) {
                lnk_remove<diradd, &diradd::da_pdlist>(dap);
                lnk_insert_head<diradd, &diradd::da_pdlist>(&pd->pd_pendinghd, dap);
            }
        }
    if (chgs) {
        if ((bp->b_flags & B_DELWRI) == 0) stat_dir_entry++;
        bdirty(bp);
    }
    if (pd->pd_pendinghd != nullptr) return 1;
    for (diradd* head : pd->pd_diraddhd)
        if (head != nullptr) return 1;
    lnk_remove<pagedep, &pagedep::pd_hash>(pd);
    workitem_free(&pd->pd_list, D_PAGEDEP);
    return 0;
}

// Puts the rolled-back pointers and size of the inode back into the buffer; true if any.
bool restore_inode(inodedep* id, ufs_dinode* dp) {
    bool chgs = false;
    for (allocdirect* adp = id->id_inoupdt; adp != nullptr; adp = adp->ad_next.next) {
        if (adp->ad_list.wk_state & ATTACHED) panic("handle_written_inodeblock: new entry");
        if (adp->ad_lbn < FFS_NDADDR) {
            if (dp->di_db[adp->ad_lbn] != adp->ad_oldblkno)
                panic("%s: %s #%ld mismatch %d != %d", "handle_written_inodeblock", "direct pointer",
                      static_cast<long>(adp->ad_lbn), dp->di_db[adp->ad_lbn], adp->ad_oldblkno);
            dp->di_db[adp->ad_lbn] = adp->ad_newblkno;
        } else {
            if (dp->di_ib[adp->ad_lbn - FFS_NDADDR] != 0)
                panic("%s: %s #%ld allocated as %d", "handle_written_inodeblock", "indirect pointer",
                      static_cast<long>(adp->ad_lbn - FFS_NDADDR), dp->di_ib[adp->ad_lbn - FFS_NDADDR]);
            dp->di_ib[adp->ad_lbn - FFS_NDADDR] = adp->ad_newblkno;
        }
        set_attached(&adp->ad_list);
        chgs = true;
    }
    return chgs;
}

int handle_written_inodeblock(inodedep* id, buf* bp) {
    if ((id->id_list.wk_state & WRITE_STARTED) == 0) panic("handle_written_inodeblock: not started");
    id->id_list.wk_state = static_cast<uint16_t>((id->id_list.wk_state & ~WRITE_STARTED) | WRITTEN);
    ufs_dinode* dp = dinode_in(bp, id);
    bool hadchanges = (bp->b_flags & B_DELWRI) != 0;
    if (id->id_savedino != nullptr) {
        *dp = *id->id_savedino;
        free(id->id_savedino, M_INODEDEP);
        id->id_savedino = nullptr;
        if (!hadchanges) stat_inode_bitmap++;
        bdirty(bp);
        return 1;
    }
    bool chgs = restore_inode(id, dp);
    if (chgs && !hadchanges) stat_direct_blk_ptrs++;
    if (id->id_savedsize == -1) panic("handle_written_inodeblock: bad size");
    if (dp->di_size != static_cast<uint64_t>(id->id_savedsize)) {
        dp->di_size = static_cast<uint64_t>(id->id_savedsize);
        chgs = true;
    }
    id->id_savedsize = -1;
    if (chgs) bdirty(bp);
    workitem* filefree = nullptr;
    workhead again = nullptr;  // names of a directory this write carried without its block
    bool unnameable = (dp->di_mode & IFMT) == IFDIR && first_block_pending(id);
    while (workitem* wk = id->id_bufwait) {
        worklist_remove(wk);
        if (wk->wk_type == D_DIRADD && unnameable) {
            worklist_insert(&again, wk);
            continue;
        }
        switch (wk->wk_type) {
        case D_FREEFILE:
            if (filefree != nullptr) panic("handle_written_inodeblock: filefree");
            filefree = wk;
            break;
        case D_MKDIR: {
            auto* m = WK_AS<mkdir_dep>(wk, D_MKDIR);
            handle_written_mkdir(m, m->md_list.wk_state & (MKDIR_PARENT | MKDIR_BODY));
            break;
        }
        case D_DIRADD: diradd_inode_written(WK_AS<diradd>(wk, D_DIRADD), id); break;
        case D_FREEBLKS:
        case D_FREEFRAG:
        case D_DIRREM: add_to_worklist(wk); break;
        default: panic("handle_written_inodeblock: Unknown type %s", TYPENAME(wk->wk_type));
        }
    }
    bool names_wait = again != nullptr;
    while (workitem* wk = again) {
        worklist_remove(wk);
        worklist_insert(&id->id_bufwait, wk);
    }
    // Only now: what the part-done check releases waits for the next write of the inode, as
    // this one may have carried the old pointers.
    workitem* waiting = id->id_bufwait;
    if (id->id_inoupdt != nullptr) handle_allocdirect_partdone(id->id_inoupdt);
    bool released = id->id_bufwait != waiting;
    if (filefree != nullptr) {
        if (free_inodedep(id) == 0) panic("handle_written_inodeblock: live inodedep");
        add_to_worklist(filefree);
        return 0;
    }
    if (free_inodedep(id)) return 0;
    // The first block's pointer completed during this write, after the names were put back:
    // the next write of this block names them, also when the inode does not change again.
    if (names_wait && !first_block_pending(id)) {
        bdirty(bp);
        return 1;
    }
    // So does what the part-done check released (a moved fragment's old place): nothing else
    // may write the inode again, and the record and the fragment stayed until the unmount.
    if (released) {
        bdirty(bp);
        return 1;
    }
    if (id->id_inoupdt == nullptr) return 0;
    return chgs ? 1 : 0;
}

void bmsafemap_written(bmsafemap* sm) {
    while (newblk* nb = sm->sm_newblkhd) {
        nb->nb_state |= PREREQ_WRITTEN;
        nb->nb_bmsafemap = nullptr;
        lnk_remove<newblk, &newblk::nb_deps>(nb);
    }
    while (allocdirect* adp = sm->sm_allocdirecthd) {
        adp->ad_list.wk_state |= PREREQ_WRITTEN;
        adp->ad_buf = nullptr;
        lnk_remove<allocdirect, &allocdirect::ad_deps>(adp);
        handle_allocdirect_partdone(adp);
    }
    while (allocindir* aip = sm->sm_allocindirhd) {
        aip->ai_list.wk_state |= PREREQ_WRITTEN;
        aip->ai_buf = nullptr;
        lnk_remove<allocindir, &allocindir::ai_deps>(aip);
        handle_allocindir_partdone(aip);
    }
    while (inodedep* id = sm->sm_inodedephd) {
        id->id_list.wk_state |= PREREQ_WRITTEN;
        lnk_remove<inodedep, &inodedep::id_deps>(id);
        id->id_buf = nullptr;
    }
    workitem_free(&sm->sm_list, D_BMSAFEMAP);
}

void indirdep_written(indirdep* ind, buf* bp) {
    if (ind->ir_list.wk_state & BEING_FREED) panic("disk_write_complete: indirdep gone");
    memcpy(bp->b_data, ind->ir_saveddata, static_cast<size_t>(bp->b_bcount));
    free(ind->ir_saveddata, M_INDIRDEP);
    ind->ir_saveddata = nullptr;
    set_attached(&ind->ir_list);
    while (allocindir* aip = ind->ir_donehd) {
        handle_allocindir_partdone(aip);
        if (aip == ind->ir_donehd) panic("disk_write_complete: not gone");
    }
    if ((bp->b_flags & B_DELWRI) == 0) stat_indir_blk_ptrs++;
    bdirty(bp);
}

// A write that failed: the data gets its changes back, nothing counts as on disk.
void undo_failed_write(buf* bp) {
    for (workitem* wk = static_cast<workitem*>(bp->b_dep); wk != nullptr; wk = wk->wk_next) {
        switch (wk->wk_type) {
        case D_PAGEDEP: {
            auto* pd = WK_AS<pagedep>(wk, D_PAGEDEP);
            if ((pd->pd_list.wk_state & WRITE_STARTED) == 0) break;
            pd->pd_list.wk_state &= ~WRITE_STARTED;
            for (diradd* head : pd->pd_diraddhd)
                for (diradd* dap = head; dap != nullptr; dap = dap->da_pdlist.next)
                    if (dap->da_list.wk_state & ROLLED_BACK) {
                        entry_at(bp, dap->da_offset)->d_ino = dap->da_newinum;
                        set_attached(&dap->da_list);
                    }
            break;
        }
        case D_INODEDEP: {
            auto* id = WK_AS<inodedep>(wk, D_INODEDEP);
            if ((id->id_list.wk_state & WRITE_STARTED) == 0) break;
            id->id_list.wk_state &= ~WRITE_STARTED;
            ufs_dinode* dp = dinode_in(bp, id);
            if (id->id_savedino != nullptr) {
                *dp = *id->id_savedino;
                free(id->id_savedino, M_INODEDEP);
                id->id_savedino = nullptr;
                break;
            }
            (void)restore_inode(id, dp);
            if (id->id_savedsize != -1) dp->di_size = static_cast<uint64_t>(id->id_savedsize);
            id->id_savedsize = -1;
            break;
        }
        case D_INDIRDEP: {
            auto* ind = WK_AS<indirdep>(wk, D_INDIRDEP);
            if (ind->ir_saveddata == nullptr) break;
            memcpy(bp->b_data, ind->ir_saveddata, static_cast<size_t>(bp->b_bcount));
            free(ind->ir_saveddata, M_INDIRDEP);
            ind->ir_saveddata = nullptr;
            set_attached(&ind->ir_list);
            break;
        }
        default: break;
        }
    }
}

void write_failed(buf* bp, const char* what) {
    softdep_error(what, bp->b_error != 0 ? bp->b_error : EIO);
    if (ufsmount* ump = buf_mount(bp); ump != nullptr && !ump->um_ronly)
        ffs_damaged(ump, 0, "write error on a buffer with dependencies");
}

}  // namespace

void softdep_disk_write_complete(buf* bp) {
    if (lk.lkt_held != -1) panic("softdep_disk_write_complete: lock is held");
    lk.lkt_held = -2;
    if (bp->b_flags & B_ERROR) {
        undo_failed_write(bp);
        if (lk.lkt_held != -2) panic("softdep_disk_write_complete: lock lost");
        lk.lkt_held = -1;
        write_failed(bp, "softdep_disk_write_complete");
        return;
    }
    workhead reattach = nullptr;
    workitem* tail = nullptr;
    while (workitem* wk = static_cast<workitem*>(bp->b_dep)) {
        worklist_remove(wk);
        bool keep = false;
        switch (wk->wk_type) {
        case D_PAGEDEP: keep = handle_written_filepage(WK_AS<pagedep>(wk, D_PAGEDEP), bp) != 0; break;
        case D_INODEDEP: keep = handle_written_inodeblock(WK_AS<inodedep>(wk, D_INODEDEP), bp) != 0; break;
        case D_BMSAFEMAP: bmsafemap_written(WK_AS<bmsafemap>(wk, D_BMSAFEMAP)); break;
        case D_MKDIR: handle_written_mkdir(WK_AS<mkdir_dep>(wk, D_MKDIR), MKDIR_BODY); break;
        case D_ALLOCDIRECT: {
            auto* adp = WK_AS<allocdirect>(wk, D_ALLOCDIRECT);
            adp->ad_list.wk_state |= WRITTEN;
            handle_allocdirect_partdone(adp);
            break;
        }
        case D_ALLOCINDIR: {
            auto* aip = WK_AS<allocindir>(wk, D_ALLOCINDIR);
            aip->ai_list.wk_state |= WRITTEN;
            handle_allocindir_partdone(aip);
            break;
        }
        case D_INDIRDEP:
            indirdep_written(WK_AS<indirdep>(wk, D_INDIRDEP), bp);
            keep = true;
            break;
        default: panic("handle_disk_write_complete: Unknown type %s", TYPENAME(wk->wk_type));
        }
        if (keep) {
            worklist_insert(tail == nullptr ? &reattach : &tail->wk_next, wk);
            tail = wk;
        }
    }
    for (workitem* prev = nullptr; workitem* wk = reattach; prev = wk) {
        worklist_remove(wk);
        worklist_insert(prev == nullptr ? bufdeps(bp) : &prev->wk_next, wk);
    }
    if (lk.lkt_held != -2) panic("softdep_disk_write_complete: lock lost");
    lk.lkt_held = -1;
}

void handle_allocdirect_partdone(allocdirect* adp) {
    if ((adp->ad_list.wk_state & ALL_WRITTEN) != ALL_WRITTEN) return;
    if (adp->ad_buf != nullptr) panic("handle_allocdirect_partdone: dangling dep");
    inodedep* id = adp->ad_inodedep;
    ffs_superblock* fs = id->id_fs;
    allocdirect* l = id->id_inoupdt;
    for (; l != nullptr && l != adp; l = l->ad_next.next)
        if (l->ad_oldsize != 0 && l->ad_oldsize != fs->fs_bsize) return;
    if (l == nullptr) {
        for (l = id->id_newinoupdt; l != nullptr && l != adp; l = l->ad_next.next) {}
        if (l == nullptr) panic("handle_allocdirect_partdone: lost dep");
        return;
    }
    while (adp != nullptr && (adp->ad_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) {
        allocdirect* next = adp->ad_next.next;
        free_allocdirect(&id->id_inoupdt, adp, 1);
        adp = next;
    }
}

void handle_allocindir_partdone(allocindir* aip) {
    if ((aip->ai_list.wk_state & ALL_WRITTEN) != ALL_WRITTEN) return;
    if (aip->ai_buf != nullptr) panic("handle_allocindir_partdone: dangling dependency");
    indirdep* ind = aip->ai_indirdep;
    if (ind->ir_list.wk_state & ROLLED_BACK) {
        lnk_remove<allocindir, &allocindir::ai_next>(aip);
        lnk_insert_head<allocindir, &allocindir::ai_next>(&ind->ir_donehd, aip);
        return;
    }
    reinterpret_cast<int32_t*>(ind->ir_savebp->b_data)[aip->ai_offset] = aip->ai_newblkno;
    lnk_remove<allocindir, &allocindir::ai_next>(aip);
    if (aip->ai_freefrag != nullptr) add_to_worklist(&aip->ai_freefrag->ff_list);
    workitem_free(&aip->ai_list, D_ALLOCINDIR);
}

void merge_inode_lists(inodedep* id) {
    allocdirect* listadp = id->id_inoupdt;
    while (allocdirect* newadp = id->id_newinoupdt) {
        while (listadp != nullptr && listadp->ad_lbn < newadp->ad_lbn) listadp = listadp->ad_next.next;
        lnk_remove<allocdirect, &allocdirect::ad_next>(newadp);
        if (listadp == nullptr) {
            allocdirect* last = id->id_inoupdt;
            while (last != nullptr && last->ad_next.next != nullptr) last = last->ad_next.next;
            if (last == nullptr) lnk_insert_head<allocdirect, &allocdirect::ad_next>(&id->id_inoupdt, newadp);
            else lnk_insert_after<allocdirect, &allocdirect::ad_next>(last, newadp);
            continue;
        }
        newadp->ad_next.next = listadp;
        newadp->ad_next.prevp = listadp->ad_next.prevp;
        *listadp->ad_next.prevp = newadp;
        listadp->ad_next.prevp = &newadp->ad_next.next;
        if (listadp->ad_lbn == newadp->ad_lbn) {
            allocdirect* old = listadp;
            listadp = newadp;
            allocdirect_merge(&id->id_inoupdt, newadp, old);
        } else {
            listadp = newadp;
        }
    }
}

void softdep_load_inodeblock(inode* ip) {
    ip->i_effnlink = ip->i_din.di_nlink;
    acquire_lock(&lk);
    inodedep* id;
    if (inodedep_lookup(ip->i_fs, ip->i_number, 0, &id) != 0) ip->i_effnlink -= id->id_nlinkdelta;
    free_lock(&lk);
}

void softdep_update_inodeblock(inode* ip, buf* bp, int waitfor) {
    acquire_lock(&lk);
    inodedep* id;
    if (inodedep_lookup(ip->i_fs, ip->i_number, 0, &id) == 0) {
        free_lock(&lk);
        if (ip->i_effnlink != ip->i_din.di_nlink) panic("softdep_update_inodeblock: bad link count");
        return;
    }
    if (id->id_nlinkdelta != ip->i_din.di_nlink - ip->i_effnlink) panic("softdep_update_inodeblock: bad delta");
    id->id_list.wk_state &= ~WRITTEN;
    if ((id->id_list.wk_state & ON_WORKLIST) == 0) worklist_insert(bufdeps(bp), &id->id_list);
    merge_inode_lists(id);
    if (id->id_inoupdt != nullptr) handle_allocdirect_partdone(id->id_inoupdt);
    while (workitem* wk = id->id_inowait) {
        worklist_remove(wk);
        worklist_insert(&id->id_bufwait, wk);
    }
    if ((id->id_list.wk_state & PREREQ_WRITTEN) != 0 || waitfor == 0) {
        free_lock(&lk);
        return;
    }
    buf* ibp = id->id_buf;
    int got = getdirtybuf(&ibp, MNT_WAIT);
    free_lock(&lk);
    if (got) {
        if (int error = VOP_BWRITE(ibp->b_vp, ibp); error != 0) softdep_error("softdep_update_inodeblock: bwrite", error);
    }
    if ((id->id_list.wk_state & PREREQ_WRITTEN) == 0 && got) panic("softdep_update_inodeblock: update failed");
}

int softdep_count_dependencies(buf* bp, int wantcount) {
    int retval = 0;
    acquire_lock(&lk);
    for (workitem* wk = static_cast<workitem*>(bp->b_dep); wk != nullptr; wk = wk->wk_next) {
        switch (wk->wk_type) {
        case D_INODEDEP: {
            auto* id = WK_AS<inodedep>(wk, D_INODEDEP);
            if ((id->id_list.wk_state & PREREQ_WRITTEN) == 0) retval++;
            if (id->id_inoupdt != nullptr) retval++;
            break;
        }
        case D_INDIRDEP:
            for (allocindir* aip = WK_AS<indirdep>(wk, D_INDIRDEP)->ir_deplisthd; aip != nullptr; aip = aip->ai_next.next)
                retval++;
            break;
        case D_PAGEDEP:
            for (diradd* head : WK_AS<pagedep>(wk, D_PAGEDEP)->pd_diraddhd)
                for (diradd* dap = head; dap != nullptr; dap = dap->da_pdlist.next) retval++;
            break;
        case D_BMSAFEMAP:
        case D_ALLOCDIRECT:
        case D_ALLOCINDIR:
        case D_MKDIR: break;
        default: panic("softdep_check_for_rollback: Unexpected type %s", TYPENAME(wk->wk_type));
        }
        if (retval != 0 && !wantcount) break;
    }
    free_lock(&lk);
    return retval;
}

void softdep_deallocate_dependencies(buf* bp) {
    if ((bp->b_flags & B_ERROR) == 0) panic("softdep_deallocate_dependencies: dangling deps");
    // The data cannot reach the disk: keep the records (others point at them) off the buffer,
    // say so and stop changing the file system, rather than stopping the system.
    bool held = lk.lkt_held != -1;
    if (!held) acquire_lock(&lk);
    while (workitem* wk = static_cast<workitem*>(bp->b_dep)) {
        worklist_remove(wk);
        worklist_insert(&lost_deps, wk);
    }
    if (!held) free_lock(&lk);
    write_failed(bp, "softdep_deallocate_dependencies: unrecovered I/O error");
}

}  // namespace rk
