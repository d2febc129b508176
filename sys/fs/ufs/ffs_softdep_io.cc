// Soft updates at the disk: before a buffer with dependencies is written, every change in it
// that is not yet safe is taken out of the data; when the write completes the changes are put
// back (the buffer dirty again) and whatever the write made safe moves on. A failed write
// advances nothing: the data is restored and the file system is made read-only.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_dir.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"

namespace rk {

int stat_indir_blk_ptrs, stat_inode_bitmap, stat_direct_blk_ptrs, stat_dir_entry;

namespace {

ufs_direct* entry_at(buf* bp, int32_t off) { return reinterpret_cast<ufs_direct*>(bp->b_data + off); }

void initiate_write_filepage(pagedep* pd, buf* bp) {
    if (pd->pd_list.wk_state & WRITE_STARTED) {
        printf("initiate_write_filepage: already started\n");
        return;
    }
    pd->pd_list.wk_state |= WRITE_STARTED;
    acquire_lock(&lk);
    for (diradd* head : pd->pd_diraddhd)
        for (diradd* dap = head; dap != nullptr; dap = dap->da_pdlist.next) {
            ufs_direct* ep = entry_at(bp, dap->da_offset);
            if (ep->d_ino != dap->da_newinum)
                panic("%s: dir inum %d != new %d", "initiate_write_filepage", ep->d_ino, dap->da_newinum);
            ep->d_ino = (dap->da_list.wk_state & NAME_CHANGE) ? dap->da_previous->dm_oldinum : 0;
            dap->da_list.wk_state = static_cast<uint16_t>((dap->da_list.wk_state & ~ATTACHED) | ROLLED_BACK);
        }
    free_lock(&lk);
}

void initiate_write_inodeblock(inodedep* id, buf* bp) {
    if (id->id_list.wk_state & WRITE_STARTED) panic("initiate_write_inodeblock: already started");
    id->id_list.wk_state |= WRITE_STARTED;
    ffs_superblock* fs = id->id_fs;
    auto* dp = reinterpret_cast<ufs_dinode*>(bp->b_data) + ino_to_fsbo(fs, id->id_ino);
    if ((id->id_list.wk_state & PREREQ_WRITTEN) == 0) {
        if (id->id_savedino != nullptr) panic("initiate_write_inodeblock: already doing I/O");
        auto* saved = static_cast<ufs_dinode*>(malloc(sizeof(ufs_dinode), M_INODEDEP, M_WAITOK));
        *saved = *dp;
        id->id_savedino = saved;
        memset(dp, 0, sizeof *dp);
        return;
    }
    id->id_savedsize = static_cast<int64_t>(dp->di_size);
    if (id->id_inoupdt == nullptr) return;
    acquire_lock(&lk);
    uint32_t deplist = 0;
    int32_t prevlbn = -1;
    for (allocdirect* adp = id->id_inoupdt; adp != nullptr; adp = adp->ad_next.next) {
        if (adp->ad_lbn <= prevlbn && adp != id->id_inoupdt) panic("softdep_write_inodeblock: lbn order");
        prevlbn = adp->ad_lbn;
        if (adp->ad_lbn < FFS_NDADDR && dp->di_db[adp->ad_lbn] != adp->ad_newblkno)
            panic("%s: direct pointer #%ld mismatch %d != %d", "softdep_write_inodeblock", static_cast<long>(adp->ad_lbn),
                  dp->di_db[adp->ad_lbn], adp->ad_newblkno);
        if (adp->ad_lbn >= FFS_NDADDR && dp->di_ib[adp->ad_lbn - FFS_NDADDR] != adp->ad_newblkno)
            panic("%s: indirect pointer #%ld mismatch %d != %d", "softdep_write_inodeblock",
                  static_cast<long>(adp->ad_lbn - FFS_NDADDR), dp->di_ib[adp->ad_lbn - FFS_NDADDR], adp->ad_newblkno);
        deplist |= 1u << adp->ad_lbn;
        if ((adp->ad_list.wk_state & ATTACHED) == 0)
            panic("softdep_write_inodeblock: Unknown state 0x%x", adp->ad_list.wk_state);
        adp->ad_list.wk_state = static_cast<uint16_t>((adp->ad_list.wk_state & ~ATTACHED) | ROLLED_BACK);
    }
    allocdirect* adp = id->id_inoupdt;
    allocdirect* lastdirect = nullptr;
    for (; adp != nullptr && adp->ad_lbn < FFS_NDADDR; adp = adp->ad_next.next) {
        lastdirect = adp;
        dp->di_db[adp->ad_lbn] = adp->ad_oldblkno;
        if (adp->ad_oldsize == 0 || adp->ad_oldsize == fs->fs_bsize) continue;
        // The old block was a fragment: the disk may claim nothing past it.
        dp->di_size = static_cast<uint64_t>(fs->fs_bsize) * static_cast<uint64_t>(adp->ad_lbn) +
                      static_cast<uint64_t>(adp->ad_oldsize);
        for (int i = adp->ad_lbn + 1; i < FFS_NDADDR; i++) {
            if (dp->di_db[i] != 0 && (deplist & (1u << i)) == 0) panic("softdep_write_inodeblock: lost dep1");
            dp->di_db[i] = 0;
        }
        for (int i = 0; i < FFS_NIADDR; i++) {
            if (dp->di_ib[i] != 0 && (deplist & (1u << (i + FFS_NDADDR))) == 0)
                panic("softdep_write_inodeblock: lost dep2");
            dp->di_ib[i] = 0;
        }
        free_lock(&lk);
        return;
    }
    if (lastdirect != nullptr &&
        static_cast<uint64_t>(lastdirect->ad_lbn + 1) * static_cast<uint64_t>(fs->fs_bsize) >= dp->di_size) {
        int i = lastdirect->ad_lbn;
        while (i >= 0 && dp->di_db[i] == 0) i--;
        dp->di_size = static_cast<uint64_t>(i + 1) * static_cast<uint64_t>(fs->fs_bsize);
    }
    for (; adp != nullptr; adp = adp->ad_next.next) dp->di_ib[adp->ad_lbn - FFS_NDADDR] = 0;
    free_lock(&lk);
}

}  // namespace

void softdep_disk_io_initiation(buf* bp) {
    if (bp->b_flags & B_READ) panic("softdep_disk_io_initiation: read");
    for (workitem *wk = static_cast<workitem*>(bp->b_dep), *next; wk != nullptr; wk = next) {
        next = wk->wk_next;
        switch (wk->wk_type) {
        case D_PAGEDEP: initiate_write_filepage(WK_AS<pagedep>(wk, D_PAGEDEP), bp); break;
        case D_INODEDEP: initiate_write_inodeblock(WK_AS<inodedep>(wk, D_INODEDEP), bp); break;
        case D_INDIRDEP: {
            auto* ind = WK_AS<indirdep>(wk, D_INDIRDEP);
            if (ind->ir_list.wk_state & BEING_FREED) panic("disk_io_initiation: indirdep gone");
            if (ind->ir_deplisthd == nullptr) {
                // Every pointer is real: the block goes out as it is and the record ends.
                acquire_lock(&lk);
                worklist_remove(wk);
                free_lock(&lk);
                ind->ir_savebp->b_flags |= B_INVAL | B_NOCACHE;
                ind->ir_savebp->b_lock.lk_lockholder = curproc != nullptr ? curproc->p_pid : LK_KERNPROC;
                brelse(ind->ir_savebp);
                workitem_free(wk, D_INDIRDEP);
                break;
            }
            auto* saved = static_cast<char*>(malloc(static_cast<unsigned long>(bp->b_bcount), M_INDIRDEP, M_WAITOK));
            acquire_lock(&lk);
            ind->ir_list.wk_state = static_cast<uint16_t>((ind->ir_list.wk_state & ~ATTACHED) | ROLLED_BACK);
            ind->ir_saveddata = saved;
            memcpy(saved, bp->b_data, static_cast<size_t>(bp->b_bcount));
            memcpy(bp->b_data, ind->ir_savebp->b_data, static_cast<size_t>(bp->b_bcount));
            free_lock(&lk);
            break;
        }
        case D_MKDIR:
        case D_BMSAFEMAP:
        case D_ALLOCDIRECT:
        case D_ALLOCINDIR: break;
        default: panic("handle_disk_io_initiation: Unexpected type %s", TYPENAME(wk->wk_type));
        }
    }
}

}  // namespace rk
