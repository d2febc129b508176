// ISO 9660 name lookup behind the name cache: a walk over the directory's records, Rock Ridge
// names on Rock Ridge volumes, version-aware ISO 9660 (or Joliet) names elsewhere.
#include "fs/cd9660/iso.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/vfs_cache.h"

namespace rk {

int cd9660_lookup(void* v) {
    auto* ap = static_cast<vop_cachedlookup_args*>(v);
    vnode* vdp = ap->a_dvp;
    vnode** vpp = ap->a_vpp;
    componentname* cnp = ap->a_cnp;
    iso_node* dp = VTOI_ISO(vdp);
    iso_mount* imp = dp->i_mnt;
    proc* p = cnp->cn_proc;
    uint32_t flags = cnp->cn_flags;
    uint32_t nameiop = cnp->cn_nameiop;
    int lockparent = flags & LOCKPARENT;
    *vpp = nullptr;
    cnp->cn_flags &= ~PDIRUNLOCK;

    const auto* name = reinterpret_cast<const uint8_t*>(cnp->cn_nameptr);
    int len = cnp->cn_namelen;
    int wantassoc = 0;
    if (imp->iso_ftype != VOLTYPE_ROCKRIDGE && len > 0 && name[0] == '=') {
        wantassoc = 1;
        name++;
        len--;
    }
    bool dotdot = (flags & ISDOTDOT) != 0;
    bool dot = len == 1 && name[0] == '.';

    int bsize = imp->logical_block_size;
    uint32_t dirsize = dp->i_size;
    int numdirpasses;
    uint32_t offset, endsearch;
    if (nameiop != LOOKUP || dp->i_diroff == 0 || static_cast<uint32_t>(dp->i_diroff) > dirsize) {
        offset = 0;
        numdirpasses = 1;
    } else {
        offset = static_cast<uint32_t>(dp->i_diroff);
        if (offset & static_cast<uint32_t>(imp->im_bmask)) offset &= ~static_cast<uint32_t>(imp->im_bmask);
        numdirpasses = 2;
    }
    endsearch = dirsize;

    buf* bp = nullptr;
    uint32_t bpoff = 0;  // the directory offset of the block bp holds
    uint32_t ino = 0;
    uint32_t saveoffset = 0;
    bool found = false;
    char altname[ISO_NAMEBUF];
    for (; numdirpasses > 0 && !found; numdirpasses--) {
        while (offset < endsearch) {
            if ((offset & static_cast<uint32_t>(imp->im_bmask)) == 0 || bp == nullptr) {
                if (bp != nullptr) brelse(bp);
                bp = nullptr;
                if (int error = cd9660_blkatoff(vdp, offset, nullptr, &bp); error != 0) return error;
                bpoff = offset & ~static_cast<uint32_t>(imp->im_bmask);
            }
            int boff = static_cast<int>(offset & static_cast<uint32_t>(imp->im_bmask));
            const auto* block = reinterpret_cast<const uint8_t*>(bp->b_data);
            if (block[boff] == 0) {
                offset = (offset & ~static_cast<uint32_t>(imp->im_bmask)) + static_cast<uint32_t>(bsize);
                continue;
            }
            if (!iso_record_fits(block, boff, bsize)) break;
            const auto* ep = reinterpret_cast<const iso_directory_record*>(block + boff);
            int namelen = ep->name_len;
            bool isdir = (ep->flags & ISO_FLAG_DIR) != 0;
            if (imp->iso_ftype == VOLTYPE_ROCKRIDGE) {
                ino = isdir ? isodirino(ep, imp)
                            : static_cast<uint32_t>(bp->b_blkno) * 512 + static_cast<uint32_t>(boff);
                uint16_t namelen16 = 0;
                (void)cd9660_rrip_getname(ep, altname, &namelen16, &ino, imp);
                if (namelen16 == cnp->cn_namelen && memcmp(altname, cnp->cn_nameptr, namelen16) == 0) {
                    saveoffset = offset;
                    found = true;
                    break;
                }
            } else if (((ep->flags & ISO_FLAG_ASSOC) != 0) == (wantassoc != 0)) {
                if (dot || dotdot) {
                    if (namelen == 1 && ep->name[0] == (dotdot ? 1 : 0)) {
                        ino = isodirino(ep, imp);
                        saveoffset = offset;
                        found = true;
                        break;
                    }
                    if (!(namelen == 1 && ep->name[0] == 0)) goto notfound;
                } else if (isofncmp(name, len, ep->name, namelen, imp->joliet_level) == 0) {
                    // The later versions of a name come later: remember and go on.
                    ino = isdir ? isodirino(ep, imp)
                                : static_cast<uint32_t>(bp->b_blkno) * 512 + static_cast<uint32_t>(boff);
                    saveoffset = offset;
                    found = true;
                } else if (found) {
                    break;
                }
            }
            offset += ep->length;
        }
        if (found && imp->iso_ftype != VOLTYPE_ROCKRIDGE) break;
        if (!found && numdirpasses == 2) {
            offset = 0;
            endsearch = static_cast<uint32_t>(dp->i_diroff);
        }
    }
    if (!found) {
    notfound:
        if (bp != nullptr) brelse(bp);
        if (flags & MAKEENTRY) cache_enter(vdp, nullptr, cnp);
        return (nameiop == CREATE || nameiop == RENAME) ? EROFS : ENOENT;
    }

    if (nameiop == LOOKUP && (flags & ISLASTCN)) dp->i_diroff = static_cast<int32_t>(saveoffset);

    // The record found is held in bp while its node is made.
    if (bp == nullptr || (saveoffset & ~static_cast<uint32_t>(imp->im_bmask)) != bpoff) {
        if (bp != nullptr) brelse(bp);
        bp = nullptr;
        if (int error = cd9660_blkatoff(vdp, saveoffset, nullptr, &bp); error != 0) return error;
    }
    const auto* block = reinterpret_cast<const uint8_t*>(bp->b_data);
    int boff = static_cast<int>(saveoffset & static_cast<uint32_t>(imp->im_bmask));
    if (!iso_record_fits(block, boff, bsize)) {
        brelse(bp);
        return EINVAL;
    }
    const auto* ep = reinterpret_cast<const iso_directory_record*>(block + boff);
    vnode* tdp;
    if (ino == dp->i_number) {
        // ".", or a damaged ".." that names the directory itself: the same vnode, not a
        // second lock on it.
        brelse(bp);
        vref(vdp);
        *vpp = vdp;
    } else if (dotdot) {
        (void)VOP_UNLOCK(vdp, 0, p);
        cnp->cn_flags |= PDIRUNLOCK;
        int error = cd9660_vget_internal(vdp->v_mount, ino, &tdp, ino != isodirino(ep, imp), ep);
        brelse(bp);
        if (error != 0) {
            if (vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, p) == 0) cnp->cn_flags &= ~PDIRUNLOCK;
            return error;
        }
        if (lockparent && (flags & ISLASTCN)) {
            if (int e = vn_lock(vdp, LK_EXCLUSIVE, p); e != 0) {
                vput(tdp);
                return e;
            }
            cnp->cn_flags &= ~PDIRUNLOCK;
        }
        *vpp = tdp;
    } else {
        uint32_t recino = (ep->flags & ISO_FLAG_DIR) ? isodirino(ep, imp)
                                                      : static_cast<uint32_t>(bp->b_blkno) * 512 +
                                                            static_cast<uint32_t>(boff);
        int error = cd9660_vget_internal(vdp->v_mount, ino, &tdp, ino != recino, ep);
        brelse(bp);
        if (error != 0) return error;
        if (!lockparent || !(flags & ISLASTCN)) {
            (void)VOP_UNLOCK(vdp, 0, p);
            cnp->cn_flags |= PDIRUNLOCK;
        }
        *vpp = tdp;
    }
    if (flags & MAKEENTRY) cache_enter(vdp, *vpp, cnp);
    return 0;
}

}  // namespace rk
