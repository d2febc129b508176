// Soft updates for allocation: a new inode or block waits for its cylinder-group map, a new
// pointer (in the inode or in an indirect block) waits for the map and the block's contents,
// and a replaced fragment is freed only once the new pointer is safe.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_softdep.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

workhead* bufdeps(buf* bp) { return reinterpret_cast<workhead*>(&bp->b_dep); }

}  // namespace

bmsafemap* bmsafemap_lookup(buf* bp) {
    for (workitem* wk = static_cast<workitem*>(bp->b_dep); wk != nullptr; wk = wk->wk_next)
        if (wk->wk_type == D_BMSAFEMAP) return WK_AS<bmsafemap>(wk, D_BMSAFEMAP);
    free_lock(&lk);
    auto* sm = static_cast<bmsafemap*>(softdep_alloc(D_BMSAFEMAP, sizeof(bmsafemap)));
    sm->sm_buf = bp;
    acquire_lock(&lk);
    worklist_insert(bufdeps(bp), &sm->sm_list);
    return sm;
}

void softdep_setup_inomapdep(buf* bp, inode* ip, uint32_t newinum) {
    acquire_lock(&lk);
    inodedep* id;
    if (inodedep_lookup(ip->i_fs, newinum, LOOKUP_ALLOC, &id) != 0) panic("softdep_setup_inomapdep: found inode");
    id->id_buf = bp;
    id->id_list.wk_state &= ~PREREQ_WRITTEN;
    bmsafemap* sm = bmsafemap_lookup(bp);
    lnk_insert_head<inodedep, &inodedep::id_deps>(&sm->sm_inodedephd, id);
    free_lock(&lk);
}

void softdep_setup_blkmapdep(buf* bp, ffs_superblock* fs, int32_t newblkno) {
    newblk* nb;
    if (newblk_lookup(fs, newblkno, LOOKUP_ALLOC, &nb) != 0) panic("softdep_setup_blkmapdep: found block");
    acquire_lock(&lk);
    nb->nb_bmsafemap = bmsafemap_lookup(bp);
    lnk_insert_head<newblk, &newblk::nb_deps>(&nb->nb_bmsafemap->sm_newblkhd, nb);
    free_lock(&lk);
}

freefrag* newfreefrag(inode* ip, int32_t blkno, long size) {
    ffs_superblock* fs = ip->i_fs;
    if (blkno == 0) return nullptr;
    if (fragnum(fs, blkno) + numfrags(fs, size) > fs->fs_frag) panic("newfreefrag: frag size");
    auto* ff = static_cast<freefrag*>(softdep_alloc(D_FREEFRAG, sizeof(freefrag)));
    ff->ff_list.wk_state = static_cast<uint16_t>(ip->i_din.di_uid & ~ON_WORKLIST);
    ff->ff_inum = ip->i_number;
    ff->ff_fs = fs;
    ff->ff_devvp = ip->i_devvp;
    ff->ff_blkno = blkno;
    ff->ff_fragsize = static_cast<int32_t>(size);
    return ff;
}

void handle_workitem_freefrag(freefrag* ff) {
    inode* tip = temp_inode(ff->ff_devvp, ff->ff_fs, ff->ff_inum, ff->ff_list.wk_state & ~ON_WORKLIST);
    if (tip->i_ump != nullptr) ffs_blkfree(tip, ff->ff_blkno, ff->ff_fragsize);
    temp_inode_free(tip);
    workitem_free(&ff->ff_list, D_FREEFRAG);
}

// ---------------------------------------------------------------- direct pointers

void free_allocdirect(allocdirect** head, allocdirect* adp, int delay) {
    if (lk.lkt_held == -1) panic("free_allocdirect: lock not held");
    if ((adp->ad_list.wk_state & PREREQ_WRITTEN) == 0) lnk_remove<allocdirect, &allocdirect::ad_deps>(adp);
    (void)head;
    lnk_remove<allocdirect, &allocdirect::ad_next>(adp);
    if ((adp->ad_list.wk_state & WRITTEN) == 0 && (adp->ad_list.wk_state & ON_WORKLIST)) worklist_remove(&adp->ad_list);
    if (adp->ad_freefrag != nullptr) {
        if (delay) worklist_insert(&adp->ad_inodedep->id_bufwait, &adp->ad_freefrag->ff_list);
        else add_to_worklist(&adp->ad_freefrag->ff_list);
    }
    if (mkdir_dep* m = adp->ad_mkdir; m != nullptr) {
        // The block and its pointer are safe: the name waits for the next inode write.
        m->md_adp = nullptr;
        worklist_insert(&adp->ad_inodedep->id_bufwait, &m->md_list);
    }
    workitem_free(&adp->ad_list, D_ALLOCDIRECT);
}

void allocdirect_merge(allocdirect** head, allocdirect* newadp, allocdirect* oldadp) {
    if (lk.lkt_held == -1) panic("allocdirect_merge: lock not held");
    if (newadp->ad_oldblkno != oldadp->ad_newblkno || newadp->ad_oldsize != oldadp->ad_newsize ||
        newadp->ad_lbn >= FFS_NDADDR)
        panic("allocdirect_check: old %d != new %d || lbn %ld >= %d", newadp->ad_oldblkno, oldadp->ad_newblkno,
              static_cast<long>(newadp->ad_lbn), FFS_NDADDR);
    newadp->ad_oldblkno = oldadp->ad_oldblkno;
    newadp->ad_oldsize = oldadp->ad_oldsize;
    if (mkdir_dep* m = oldadp->ad_mkdir; m != nullptr) {
        oldadp->ad_mkdir = nullptr;
        newadp->ad_mkdir = m;
        m->md_adp = newadp;
    }
    if (oldadp->ad_freefrag != nullptr || oldadp->ad_oldblkno == 0) {
        freefrag* ff = newadp->ad_freefrag;
        newadp->ad_freefrag = oldadp->ad_freefrag;
        oldadp->ad_freefrag = ff;
    }
    free_allocdirect(head, oldadp, 0);
}

namespace {

// Ties a pointer record to its new block's map: done already, or wait for the map buffer.
void adopt_newblk_direct(ffs_superblock* fs, allocdirect* adp) {
    newblk* nb;
    if (newblk_lookup(fs, adp->ad_newblkno, 0, &nb) == 0) panic("softdep_setup_allocdirect: lost block");
    if (nb->nb_state == PREREQ_WRITTEN) {
        adp->ad_list.wk_state |= PREREQ_WRITTEN;
    } else {
        bmsafemap* sm = nb->nb_bmsafemap;
        adp->ad_buf = sm->sm_buf;
        lnk_remove<newblk, &newblk::nb_deps>(nb);
        lnk_insert_head<allocdirect, &allocdirect::ad_deps>(&sm->sm_allocdirecthd, adp);
    }
    newblk_free(nb);
}

void adopt_newblk_indir(ffs_superblock* fs, allocindir* aip) {
    newblk* nb;
    if (newblk_lookup(fs, aip->ai_newblkno, 0, &nb) == 0) panic("setup_allocindir: lost block");
    if (nb->nb_state == PREREQ_WRITTEN) {
        aip->ai_list.wk_state |= PREREQ_WRITTEN;
    } else {
        bmsafemap* sm = nb->nb_bmsafemap;
        aip->ai_buf = sm->sm_buf;
        lnk_remove<newblk, &newblk::nb_deps>(nb);
        lnk_insert_head<allocindir, &allocindir::ai_deps>(&sm->sm_allocindirhd, aip);
    }
    newblk_free(nb);
}

allocdirect* last_of(allocdirect* head) {
    while (head != nullptr && head->ad_next.next != nullptr) head = head->ad_next.next;
    return head;
}

}  // namespace

void softdep_setup_allocdirect(inode* ip, int32_t lbn, int32_t newblkno, int32_t oldblkno, long newsize, long oldsize,
                               buf* bp) {
    auto* adp = static_cast<allocdirect*>(softdep_alloc(D_ALLOCDIRECT, sizeof(allocdirect)));
    adp->ad_lbn = lbn;
    adp->ad_newblkno = newblkno;
    adp->ad_oldblkno = oldblkno;
    adp->ad_newsize = static_cast<int32_t>(newsize);
    adp->ad_oldsize = static_cast<int32_t>(oldsize);
    adp->ad_list.wk_state = ATTACHED;
    if (newblkno != oldblkno) adp->ad_freefrag = newfreefrag(ip, oldblkno, oldsize);
    acquire_lock(&lk);
    inodedep* id;
    (void)inodedep_lookup(ip->i_fs, ip->i_number, LOOKUP_ALLOC, &id);
    adp->ad_inodedep = id;
    adopt_newblk_direct(ip->i_fs, adp);
    worklist_insert(bufdeps(bp), &adp->ad_list);
    if (lbn >= FFS_NDADDR) {
        if (oldblkno != 0) panic("softdep_setup_allocdirect: non-zero indir");
    } else if ((ip->i_din.di_mode & IFMT) == IFDIR) {
        pagedep* pd;
        if (pagedep_lookup(ip, lbn, LOOKUP_ALLOC, &pd) == 0) worklist_insert(bufdeps(bp), &pd->pd_list);
    }
    allocdirect* last = last_of(id->id_newinoupdt);
    if (last == nullptr || last->ad_lbn <= lbn) {
        if (last == nullptr) lnk_insert_head<allocdirect, &allocdirect::ad_next>(&id->id_newinoupdt, adp);
        else lnk_insert_after<allocdirect, &allocdirect::ad_next>(last, adp);
        if (last != nullptr && last->ad_lbn == lbn) allocdirect_merge(&id->id_newinoupdt, adp, last);
        free_lock(&lk);
        return;
    }
    allocdirect* at = id->id_newinoupdt;
    while (at != nullptr && at->ad_lbn < lbn) at = at->ad_next.next;
    if (at == nullptr) panic("softdep_setup_allocdirect: lost entry");
    // Insert before at.
    adp->ad_next.next = at;
    adp->ad_next.prevp = at->ad_next.prevp;
    *at->ad_next.prevp = adp;
    at->ad_next.prevp = &adp->ad_next.next;
    if (at->ad_lbn == lbn) allocdirect_merge(&id->id_newinoupdt, adp, at);
    free_lock(&lk);
}

// ---------------------------------------------------------------- pointers in indirect blocks

void free_allocindir(allocindir* aip, inodedep* id) {
    if (lk.lkt_held == -1) panic("free_allocindir: lock not held");
    if ((aip->ai_list.wk_state & PREREQ_WRITTEN) == 0) lnk_remove<allocindir, &allocindir::ai_deps>(aip);
    if (aip->ai_list.wk_state & ON_WORKLIST) worklist_remove(&aip->ai_list);
    lnk_remove<allocindir, &allocindir::ai_next>(aip);
    if (aip->ai_freefrag != nullptr) {
        if (id == nullptr) add_to_worklist(&aip->ai_freefrag->ff_list);
        else worklist_insert(&id->id_bufwait, &aip->ai_freefrag->ff_list);
    }
    workitem_free(&aip->ai_list, D_ALLOCINDIR);
}

namespace {

allocindir* newallocindir(inode* ip, int ptrno, int32_t newblkno, int32_t oldblkno) {
    auto* aip = static_cast<allocindir*>(softdep_alloc(D_ALLOCINDIR, sizeof(allocindir)));
    aip->ai_list.wk_state = ATTACHED;
    aip->ai_offset = ptrno;
    aip->ai_newblkno = newblkno;
    aip->ai_oldblkno = oldblkno;
    aip->ai_freefrag = newfreefrag(ip, oldblkno, ip->i_fs->fs_bsize);
    return aip;
}

void setup_allocindir_phase2(buf* bp, inode* ip, allocindir* aip) {
    if (bp->b_lblkno >= 0) panic("setup_allocindir_phase2: not indir blk");
    indirdep* newindir = nullptr;
    for (;;) {
        acquire_lock(&lk);
        indirdep* ind = nullptr;
        for (workitem* wk = static_cast<workitem*>(bp->b_dep); wk != nullptr; wk = wk->wk_next)
            if (wk->wk_type == D_INDIRDEP) {
                ind = WK_AS<indirdep>(wk, D_INDIRDEP);
                break;
            }
        if (ind == nullptr && newindir != nullptr) {
            ind = newindir;
            worklist_insert(bufdeps(bp), &ind->ir_list);
            newindir = nullptr;
        }
        free_lock(&lk);
        if (ind != nullptr) {
            acquire_lock(&lk);
            adopt_newblk_indir(ip->i_fs, aip);
            aip->ai_indirdep = ind;
            if (aip->ai_oldblkno != 0) {
                allocindir* old = ind->ir_deplisthd;
                while (old != nullptr && old->ai_offset != aip->ai_offset) old = old->ai_next.next;
                if (old != nullptr) {
                    if (old->ai_newblkno != aip->ai_oldblkno) panic("setup_allocindir_phase2: blkno");
                    aip->ai_oldblkno = old->ai_oldblkno;
                    freefrag* ff = aip->ai_freefrag;
                    aip->ai_freefrag = old->ai_freefrag;
                    old->ai_freefrag = ff;
                    free_allocindir(old, nullptr);
                }
            }
            lnk_insert_head<allocindir, &allocindir::ai_next>(&ind->ir_deplisthd, aip);
            reinterpret_cast<int32_t*>(ind->ir_savebp->b_data)[aip->ai_offset] = aip->ai_oldblkno;
            free_lock(&lk);
        }
        if (newindir != nullptr) {
            newindir->ir_savebp->b_flags |= B_INVAL | B_NOCACHE;
            brelse(newindir->ir_savebp);
            workitem_free(&newindir->ir_list, D_INDIRDEP);
            newindir = nullptr;
        }
        if (ind != nullptr) return;
        newindir = static_cast<indirdep*>(softdep_alloc(D_INDIRDEP, sizeof(indirdep)));
        newindir->ir_list.wk_state = ATTACHED;
        if (bp->b_blkno == bp->b_lblkno) {
            daddr_t bn = 0;
            (void)VOP_BMAP(bp->b_vp, bp->b_lblkno, nullptr, &bn, nullptr, nullptr);
            bp->b_blkno = bn;
        }
        newindir->ir_savebp = getblk(ip->i_devvp, static_cast<daddr_t>(bp->b_blkno), static_cast<int>(bp->b_bcount), 0, 0);
        // Released later by whoever finishes the dependency, not by this process.
        newindir->ir_savebp->b_lock.lk_lockholder = LK_KERNPROC;
        memcpy(newindir->ir_savebp->b_data, bp->b_data, static_cast<size_t>(bp->b_bcount));
    }
}

}  // namespace

void softdep_setup_allocindir_page(inode* ip, int32_t lbn, buf* bp, int ptrno, int32_t newblkno, int32_t oldblkno,
                                   buf* nbp) {
    allocindir* aip = newallocindir(ip, ptrno, newblkno, oldblkno);
    acquire_lock(&lk);
    if ((ip->i_din.di_mode & IFMT) == IFDIR) {
        pagedep* pd;
        if (pagedep_lookup(ip, lbn, LOOKUP_ALLOC, &pd) == 0) worklist_insert(bufdeps(nbp), &pd->pd_list);
    }
    worklist_insert(bufdeps(nbp), &aip->ai_list);
    free_lock(&lk);
    setup_allocindir_phase2(bp, ip, aip);
}

void softdep_setup_allocindir_meta(buf* nbp, inode* ip, buf* bp, int ptrno, int32_t newblkno) {
    allocindir* aip = newallocindir(ip, ptrno, newblkno, 0);
    acquire_lock(&lk);
    worklist_insert(bufdeps(nbp), &aip->ai_list);
    free_lock(&lk);
    setup_allocindir_phase2(bp, ip, aip);
}

}  // namespace rk
