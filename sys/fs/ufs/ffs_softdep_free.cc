// Soft updates for freeing: a file truncated to nothing gives its blocks back, and a deleted
// inode its number, only after the zeroed inode is on disk, so a crash can leak storage but
// never leave it claimed twice.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_bmap.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

workhead* bufdeps(buf* bp) { return reinterpret_cast<workhead*>(&bp->b_dep); }

}  // namespace

inode* temp_inode(vnode* devvp, ffs_superblock* fs, uint32_t ino, uint32_t uid) {
    auto* tip = static_cast<inode*>(malloc(sizeof(inode), M_TEMP, M_WAITOK));
    *tip = inode{};
    tip->i_devvp = devvp;
    tip->i_fs = fs;
    tip->i_number = ino;
    tip->i_din.di_uid = uid;
    tip->i_ump = softdep_ump(fs);
    return tip;
}

void temp_inode_free(inode* tip) { free(tip, M_TEMP); }

int free_inodedep(inodedep* id) {
    if ((id->id_list.wk_state & ON_WORKLIST) || (id->id_list.wk_state & ALL_WRITTEN) != ALL_WRITTEN ||
        id->id_pendinghd != nullptr || id->id_bufwait != nullptr || id->id_inowait != nullptr ||
        id->id_inoupdt != nullptr || id->id_newinoupdt != nullptr || id->id_nlinkdelta != 0 ||
        id->id_savedino != nullptr)
        return 0;
    lnk_remove<inodedep, &inodedep::id_hash>(id);
    workitem_free(&id->id_list, D_INODEDEP);
    num_inodedep--;
    return 1;
}

int check_inode_unwritten(inodedep* id) {
    if ((id->id_list.wk_state & PREREQ_WRITTEN) != 0 || id->id_pendinghd != nullptr || id->id_bufwait != nullptr ||
        id->id_inowait != nullptr || id->id_inoupdt != nullptr || id->id_newinoupdt != nullptr ||
        id->id_nlinkdelta != 0)
        return 0;
    id->id_list.wk_state |= ALL_WRITTEN;
    lnk_remove<inodedep, &inodedep::id_deps>(id);
    id->id_buf = nullptr;
    if (id->id_list.wk_state & ON_WORKLIST) worklist_remove(&id->id_list);
    if (id->id_savedino != nullptr) {
        free(id->id_savedino, M_INODEDEP);
        id->id_savedino = nullptr;
    }
    if (free_inodedep(id) == 0) panic("check_inode_unwritten: busy inode");
    return 1;
}

void deallocate_dependencies(buf* bp, inodedep* id) {
    while (workitem* wk = static_cast<workitem*>(bp->b_dep)) {
        worklist_remove(wk);
        switch (wk->wk_type) {
        case D_PAGEDEP: {
            auto* pd = WK_AS<pagedep>(wk, D_PAGEDEP);
            for (auto& head : pd->pd_diraddhd)
                while (head != nullptr) free_diradd(head);
            while (pd->pd_pendinghd != nullptr) free_diradd(pd->pd_pendinghd);
            while (dirrem* dm = pd->pd_dirremhd) {
                lnk_remove<dirrem, &dirrem::dm_next>(dm);
                dm->dm_dirinum = pd->pd_ino;
                if (id == nullptr || (id->id_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) add_to_worklist(&dm->dm_list);
                else worklist_insert(&id->id_bufwait, &dm->dm_list);
            }
            lnk_remove<pagedep, &pagedep::pd_hash>(pd);
            workitem_free(&pd->pd_list, D_PAGEDEP);
            break;
        }
        case D_INDIRDEP: {
            auto* ind = WK_AS<indirdep>(wk, D_INDIRDEP);
            if (ind->ir_list.wk_state & BEING_FREED) panic("deallocate_dependencies: already gone");
            ind->ir_list.wk_state |= BEING_FREED;
            while (allocindir* aip = ind->ir_deplisthd) free_allocindir(aip, id);
            if (bp->b_lblkno >= 0 || bp->b_blkno != ind->ir_savebp->b_lblkno) panic("deallocate_dependencies: not indir");
            memcpy(ind->ir_savebp->b_data, bp->b_data, static_cast<size_t>(bp->b_bcount));
            worklist_insert(bufdeps(ind->ir_savebp), &ind->ir_list);
            break;
        }
        case D_ALLOCINDIR: free_allocindir(WK_AS<allocindir>(wk, D_ALLOCINDIR), id); break;
        case D_INODEDEP:
        case D_ALLOCDIRECT: panic("deallocate_dependencies: Unexpected type %s", TYPENAME(wk->wk_type));
        default: panic("deallocate_dependencies: Unknown type %s", TYPENAME(wk->wk_type));
        }
    }
}

void softdep_setup_freeblocks(inode* ip, off_t length) {
    ffs_superblock* fs = ip->i_fs;
    if (length != 0) panic("softde_setup_freeblocks: non-zero length");
    auto* fb = static_cast<freeblks*>(softdep_alloc(D_FREEBLKS, sizeof(freeblks)));
    fb->fb_uid = ip->i_din.di_uid;
    fb->fb_previousinum = ip->i_number;
    fb->fb_devvp = ip->i_devvp;
    fb->fb_fs = fs;
    fb->fb_oldsize = ip->i_din.di_size;
    fb->fb_newsize = 0;
    fb->fb_chkcnt = ip->i_din.di_blocks;
    for (int i = 0; i < FFS_NDADDR; i++) {
        fb->fb_dblks[i] = ip->i_din.di_db[i];
        ip->i_din.di_db[i] = 0;
    }
    for (int i = 0; i < FFS_NIADDR; i++) {
        fb->fb_iblks[i] = ip->i_din.di_ib[i];
        ip->i_din.di_ib[i] = 0;
    }
    ip->i_din.di_blocks = 0;
    ip->i_din.di_size = 0;
    buf* bp = nullptr;
    int error = bread(ip->i_devvp, static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, ip->i_number))), fs->fs_bsize,
                      nullptr, &bp);
    if (error != 0) {
        // The block's other inodes are not known: writing it would destroy them. The blocks stay
        // claimed by the inode on disk (leaked at worst) and are not freed.
        softdep_error("softdep_setup_freeblocks", error);
        bp->b_flags |= B_INVAL | B_NOCACHE;
        brelse(bp);
        workitem_free(&fb->fb_list, D_FREEBLKS);
        return;
    }
    memcpy(bp->b_data + ino_to_fsbo(fs, ip->i_number) * FFS_DINODE_SIZE, &ip->i_din, sizeof(ufs_dinode));
    acquire_lock(&lk);
    inodedep* id;
    (void)inodedep_lookup(fs, ip->i_number, LOOKUP_ALLOC, &id);
    if (id->id_list.wk_state & WRITE_STARTED) panic("softdep_setup_freeblocks: inode busy");
    bool delay = (id->id_list.wk_state & PREREQ_WRITTEN) != 0;
    if (delay) worklist_insert(&id->id_bufwait, &fb->fb_list);
    merge_inode_lists(id);
    while (allocdirect* adp = id->id_inoupdt) free_allocdirect(&id->id_inoupdt, adp, 1);
    free_lock(&lk);
    bdwrite(bp);
    vnode* vp = ITOV(ip);
    acquire_lock(&lk);
    drain_output(vp, 1);
    for (;;) {
        buf* dbp = vp->v_dirtyblkhd.first();
        if (dbp == nullptr || getdirtybuf(&dbp, MNT_WAIT) == 0) break;
        inodedep* cur;
        (void)inodedep_lookup(fs, ip->i_number, 0, &cur);
        deallocate_dependencies(dbp, cur);
        dbp->b_flags |= B_INVAL | B_NOCACHE;
        free_lock(&lk);
        brelse(dbp);
        acquire_lock(&lk);
    }
    if (inodedep_lookup(fs, ip->i_number, 0, &id) != 0) (void)free_inodedep(id);
    free_lock(&lk);
    if (!delay) handle_workitem_freeblocks(fb);
}

void softdep_freefile(vnode* pvp, uint32_t ino, uint16_t mode) {
    inode* pip = VTOI(pvp);
    auto* fx = static_cast<freefile*>(softdep_alloc(D_FREEFILE, sizeof(freefile)));
    fx->fx_mode = mode;
    fx->fx_oldinum = ino;
    fx->fx_devvp = pip->i_devvp;
    fx->fx_fs = pip->i_fs;
    acquire_lock(&lk);
    inodedep* id;
    if (inodedep_lookup(pip->i_fs, ino, 0, &id) != 0 && check_inode_unwritten(id)) {
        free_lock(&lk);
        handle_workitem_freefile(fx);
        return;
    }
    // The map may say free only once the cleared inode is on disk, also when its other
    // records are gone already (a cleanup under the limits retires them early).
    if (id == nullptr) (void)inodedep_lookup(pip->i_fs, ino, LOOKUP_ALLOC, &id);
    worklist_insert(&id->id_inowait, &fx->fx_list);
    free_lock(&lk);
}

namespace {

int indir_trunc(inode* ip, int32_t dbn, int level, int32_t lbn, int64_t* countp) {
    ffs_superblock* fs = ip->i_fs;
    int64_t lbnadd = 1;
    for (int i = level; i > 0; i--) lbnadd *= fs->fs_nindir;
    acquire_lock(&lk);
    buf* bp = incore(ip->i_devvp, static_cast<daddr_t>(fsbtodb(fs, dbn)));
    if (bp != nullptr && bp->b_dep != nullptr) {
        workitem* wk = static_cast<workitem*>(bp->b_dep);
        indirdep* ind = wk->wk_type == D_INDIRDEP ? WK_AS<indirdep>(wk, D_INDIRDEP) : nullptr;
        if (ind == nullptr || ind->ir_savebp != bp || (ind->ir_list.wk_state & BEING_FREED) == 0)
            panic("indir_trunc: lost indirdep");
        worklist_remove(wk);
        workitem_free(wk, D_INDIRDEP);
        if (bp->b_dep != nullptr) panic("indir_trunc: dangling dep");
        free_lock(&lk);
        // The save buffer is the kernel's; take it for this process to release.
        bp->b_lock.lk_lockholder = curproc != nullptr ? curproc->p_pid : LK_KERNPROC;
    } else {
        free_lock(&lk);
        bp = nullptr;
        if (int error = bread(ip->i_devvp, static_cast<daddr_t>(fsbtodb(fs, dbn)), fs->fs_bsize, nullptr, &bp);
            error != 0) {
            brelse(bp);
            return error;
        }
    }
    int allerror = 0;
    auto* bap = reinterpret_cast<int32_t*>(bp->b_data);
    for (int i = fs->fs_nindir - 1; i >= 0; i--) {
        int32_t nb = bap[i];
        if (nb == 0) continue;
        if (level != 0) {
            if (int error = indir_trunc(ip, nb, level - 1, static_cast<int32_t>(lbn + i * lbnadd), countp); error != 0)
                allerror = error;
        }
        ffs_blkfree(ip, nb, fs->fs_bsize);
        *countp += fs->fs_bsize / FFS_SECTOR;
    }
    bp->b_flags |= B_INVAL | B_NOCACHE;
    brelse(bp);
    return allerror;
}

}  // namespace

void handle_workitem_freeblocks(freeblks* fb) {
    inode& tip = *temp_inode(fb->fb_devvp, fb->fb_fs, fb->fb_previousinum, fb->fb_uid);
    tip.i_din.di_size = fb->fb_oldsize;
    ffs_superblock* fs = fb->fb_fs;
    int64_t count = 0;
    int allerror = 0;
    if (tip.i_ump != nullptr) {
        int64_t n = fs->fs_nindir;
        int32_t baselbns[FFS_NIADDR] = {FFS_NDADDR, static_cast<int32_t>(FFS_NDADDR + n),
                                        static_cast<int32_t>(FFS_NDADDR + n + n * n)};
        for (int level = FFS_NIADDR - 1; level >= 0; level--) {
            int32_t bn = fb->fb_iblks[level];
            if (bn == 0) continue;
            if (int error = indir_trunc(&tip, bn, level, baselbns[level], &count); error != 0) allerror = error;
            ffs_blkfree(&tip, bn, fs->fs_bsize);
            count += fs->fs_bsize / FFS_SECTOR;
        }
        for (int i = FFS_NDADDR - 1; i >= 0; i--) {
            int32_t bn = fb->fb_dblks[i];
            if (bn == 0) continue;
            long bsize = blksize(fs, fb->fb_oldsize, i);
            ffs_blkfree(&tip, bn, bsize);
            count += bsize / FFS_SECTOR;
        }
        if (count != fb->fb_chkcnt) printf("handle_workitem_freeblocks: block count\n");
    }
    temp_inode_free(&tip);
    if (allerror != 0) softdep_error("handle_workitem_freeblks", allerror);
    workitem_free(&fb->fb_list, D_FREEBLKS);
}

void handle_workitem_freefile(freefile* fx) {
    acquire_lock(&lk);
    inodedep* id;
    if (inodedep_lookup(fx->fx_fs, fx->fx_oldinum, 0, &id) != 0) panic("handle_workitem_freefile: inodedep survived");
    free_lock(&lk);
    ufsmount* ump = softdep_ump(fx->fx_fs);
    if (ump != nullptr) {
        if (int error = ffs_freefile(ump, fx->fx_oldinum, fx->fx_mode); error != 0)
            softdep_error("handle_workitem_freefile", error);
    }
    workitem_free(&fx->fx_list, D_FREEFILE);
}

}  // namespace rk
