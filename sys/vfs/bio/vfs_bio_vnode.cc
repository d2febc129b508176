// A buffer's place on its vnode's clean or dirty list, and the syncer wheel that follows the
// dirty list. At splbio: completion moves buffers between the lists.
#include "kern/conf/conf.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/bio/vfs_syncer.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

int reassignbufmethod = 1, reassignbufcalls, reassignbufloops, reassignbufsortgood, reassignbufsortbad;
SYSCTL_INT(_vfs, OID_AUTO, reassignbufmethod, CTLFLAG_RW, &reassignbufmethod, 0);
SYSCTL_INT(_vfs, OID_AUTO, reassignbufcalls, CTLFLAG_RW, &reassignbufcalls, 0);
SYSCTL_INT(_vfs, OID_AUTO, reassignbufloops, CTLFLAG_RW, &reassignbufloops, 0);
SYSCTL_INT(_vfs, OID_AUTO, reassignbufsortgood, CTLFLAG_RW, &reassignbufsortgood, 0);
SYSCTL_INT(_vfs, OID_AUTO, reassignbufsortbad, CTLFLAG_RW, &reassignbufsortbad, 0);

// Unlinks bp from whichever list of its vnode holds it.
static void buf_vnlist_remove(buf* bp) {
    vnode* vp = bp->b_vp;
    if (bp->b_xflags & BX_VNDIRTY)
        vp->v_dirtyblkhd.remove(bp);
    else if (bp->b_xflags & BX_VNCLEAN)
        vp->v_cleanblkhd.remove(bp);
    bp->b_xflags &= ~(BX_VNDIRTY | BX_VNCLEAN);
}

static void syncer_drop_if_clean(vnode* vp) {
    if ((vp->v_flag & VONWORKLIST) && vp->v_dirtyblkhd.empty()) {
        vp->v_flag &= ~VONWORKLIST;
        SyncerSlot::remove(vp);
    }
}

void bgetvp(vnode* vp, buf* bp) {
    if (bp->b_vp != nullptr) panic("bgetvp: not free");
    vhold(vp);
    bp->b_vp = vp;
    bp->b_dev = vn_todev(vp);
    SplGuard g(splbio);
    bp->b_xflags |= BX_VNCLEAN;
    bp->b_xflags &= ~BX_VNDIRTY;
    vp->v_cleanblkhd.insert_tail(bp);
}

void brelvp(buf* bp) {
    vnode* vp = bp->b_vp;
    if (vp == nullptr) panic("brelvp: NULL");
    {
        SplGuard g(splbio);
        buf_vnlist_remove(bp);
        syncer_drop_if_clean(vp);
    }
    bp->b_vp = nullptr;
    vdrop(vp);
}

static int syncer_delay_for(vnode* vp) {
    if (vp->v_type == VDIR) return dirdelay;
    if (vp->v_type == VBLK && vp->v_rdev != nullptr && vp->v_rdev->si_un.disk.si_mountpoint != nullptr) return metadelay;
    return filedelay;
}

// Inserts a dirty buffer into its vnode's dirty list: logical-block order, meta-data last.
static void dirty_list_insert(vnode* vp, buf* bp) {
    auto& list = vp->v_dirtyblkhd;
    buf* head = list.first();
    if (head == nullptr || bp->b_lblkno == 0 || (bp->b_lblkno > 0 && head->b_lblkno < 0) ||
        (bp->b_lblkno > 0 && bp->b_lblkno < head->b_lblkno)) {
        list.insert_head(bp);
        ++reassignbufsortgood;
    } else if (bp->b_lblkno < 0) {
        list.insert_tail(bp);
        ++reassignbufsortgood;
    } else if (reassignbufmethod == 1) {
        buf* tbp = gbincore(vp, bp->b_lblkno - 1);
        if (tbp != nullptr && (tbp->b_xflags & BX_VNDIRTY)) {
            list.insert_after(tbp, bp);
            ++reassignbufsortgood;
        } else {
            ++reassignbufsortbad;
            buf* last = list.last();
            while (last != nullptr && last->b_lblkno < 0) last = list.prev(last);
            if (last != nullptr)
                list.insert_after(last, bp);
            else
                list.insert_head(bp);
        }
    } else {
        buf* tbp = head;
        for (buf* n; (n = buflists::next(tbp)) != nullptr && n->b_lblkno < bp->b_lblkno; tbp = n)
            ++reassignbufloops;
        list.insert_after(tbp, bp);
    }
}

void reassignbuf(buf* bp, vnode* newvp) {
    if (newvp == nullptr) {
        printf("reassignbuf: NULL");
        return;
    }
    if (bp->b_flags & B_PAGING) panic("cannot reassign paging buffer");
    ++reassignbufcalls;
    SplGuard g(splbio);
    if (bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) {
        vnode* old = bp->b_vp;
        buf_vnlist_remove(bp);
        if (old != newvp) {
            syncer_drop_if_clean(old);
            vdrop(old);
            bp->b_vp = nullptr;
        }
    }
    if (bp->b_flags & B_DELWRI) {
        if (!(newvp->v_flag & VONWORKLIST)) vn_syncer_add_to_worklist(newvp, syncer_delay_for(newvp));
        bp->b_xflags |= BX_VNDIRTY;
        dirty_list_insert(newvp, bp);
    } else {
        bp->b_xflags |= BX_VNCLEAN;
        newvp->v_cleanblkhd.insert_tail(bp);
        syncer_drop_if_clean(newvp);
    }
    if (bp->b_vp != newvp) {
        bp->b_vp = newvp;
        vhold(newvp);
    }
}

void pbgetvp(vnode* vp, buf* bp) {
    if (bp->b_vp != nullptr) panic("pbgetvp: not free");
    bp->b_vp = vp;
    bp->b_flags |= B_PAGING;
    bp->b_dev = vn_todev(vp);
}

void pbrelvp(buf* bp) {
    if (bp->b_vp == nullptr) panic("pbrelvp: NULL");
    if (bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN))
        panic("relpbuf(): b_vp was probably reassignbuf()d %p %x", static_cast<void*>(bp), bp->b_flags);
    bp->b_vp = nullptr;
    bp->b_flags &= ~B_PAGING;
}

void pbreassignbuf(buf* bp, vnode* newvp) {
    if (!(bp->b_flags & B_PAGING)) panic("pbreassignbuf() on non phys bp %p", static_cast<void*>(bp));
    bp->b_vp = newvp;
}

}  // namespace rk
