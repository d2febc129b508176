// FAT directories: lookup by long and short name with room found for a new entry, entries
// and their long-name slots written and removed, unique short names, and the questions rename
// and rmdir ask. A directory is walked at most as many clusters as its chain has; ".." climbs
// at most as many steps as the volume has clusters.
#include "fs/msdosfs/msdosfs.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/vfs_cache.h"

namespace rk {

namespace {

const uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

direntry* bptoep(const msdosfsmount* pmp, buf* bp, uint32_t off) {
    return reinterpret_cast<direntry*>(bp->b_data + (off & pmp->pm_crbomask));
}

uint32_t entry_start(const msdosfsmount* pmp, const direntry* ep) {
    uint32_t scn = getushort(ep->deStartCluster);
    if (FAT32(pmp)) scn |= static_cast<uint32_t>(getushort(ep->deHighClust)) << 16;
    return scn;
}

// The node identity of the directory itself.
void own_identity(const denode* dp, uint32_t* clp, uint32_t* offp) {
    *clp = dp->de_dirclust;
    *offp = dp->de_diroffset;
}

// Reads file cluster cn of directory dp from the device; E2BIG past its end.
int dir_block(denode* dp, uint32_t cn, buf** bpp, int* blsize, uint32_t* clusterp) {
    msdosfsmount* pmp = dp->de_pmp;
    *bpp = nullptr;
    if (dp->de_StartCluster != MSDOSFSROOT && cn >= de_clcount(pmp, dp->de_FileSize)) return E2BIG;
    uint32_t bn;
    if (int error = pcbmap(dp, cn, &bn, clusterp, blsize); error != 0) return error;
    if (int error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), *blsize, nullptr, bpp); error != 0) {
        brelse(*bpp);
        *bpp = nullptr;
        return error;
    }
    return 0;
}

void externalize(direntry* ep, const denode* dep) {
    memcpy(ep->deName, dep->de_Name, 11);
    ep->deAttributes = dep->de_Attributes;
    ep->deLowerCase = dep->de_LowerCase;
    ep->deCHundredth = dep->de_CHun;
    putushort(ep->deCTime, dep->de_CTime);
    putushort(ep->deCDate, dep->de_CDate);
    putushort(ep->deADate, dep->de_ADate);
    putushort(ep->deMTime, dep->de_MTime);
    putushort(ep->deMDate, dep->de_MDate);
    putushort(ep->deStartCluster, dep->de_StartCluster);
    putulong(ep->deFileSize, (dep->de_Attributes & ATTR_DIRECTORY) ? 0 : dep->de_FileSize);
    if (FAT32(dep->de_pmp)) putushort(ep->deHighClust, dep->de_StartCluster >> 16);
    else putushort(ep->deHighClust, 0);
}

}  // namespace

int msdosfs_lookup(void* v) {
    auto* ap = static_cast<vop_cachedlookup_args*>(v);
    vnode* vdp = ap->a_dvp;
    vnode** vpp = ap->a_vpp;
    componentname* cnp = ap->a_cnp;
    proc* p = cnp->cn_proc;
    denode* dp = VTODE(vdp);
    msdosfsmount* pmp = dp->de_pmp;
    uint32_t flags = cnp->cn_flags;
    uint32_t nameiop = cnp->cn_nameiop;
    int lockparent = flags & LOCKPARENT;
    int wantparent = flags & (LOCKPARENT | WANTPARENT);
    *vpp = nullptr;
    cnp->cn_flags &= ~PDIRUNLOCK;
    const auto* un = reinterpret_cast<const uint8_t*>(cnp->cn_nameptr);
    int unlen = cnp->cn_namelen;

    uint32_t cluster = 0, blkoff = 0, scn = 0;
    int isadir = 0;
    uint8_t dosfilename[12];
    int wincnt = 1, olddos = 1, chksum = -1, slotcount, error;
    uint32_t diroff = 0, slotoffset = 0;
    const msdosfs_tables* tab = &pmp->pm_tables;

    if ((vdp->v_flag & VROOT) && un[0] == '.' && (unlen == 1 || (unlen == 2 && un[1] == '.'))) {
        isadir = ATTR_DIRECTORY;
        scn = MSDOSFSROOT;
        cluster = MSDOSFSROOT;
        blkoff = MSDOSFSROOT_OFS;
        goto foundroot;
    }
    switch (unix2dosfn(un, dosfilename, unlen, 0, tab)) {
    case 0: return EINVAL;
    case 1: break;
    case 2: wincnt = winSlotCnt(un, unlen) + 1; break;
    case 3:
        olddos = 0;
        wincnt = winSlotCnt(un, unlen) + 1;
        break;
    }
    if (pmp->pm_flags & MSDOSFSMNT_SHORTNAME) {
        wincnt = 1;
        olddos = 1;
    }
    unlen = winLenFixup(un, unlen);
    slotcount = ((nameiop == CREATE || nameiop == RENAME) && (flags & ISLASTCN)) ? 0 : wincnt;

    for (uint32_t frcn = 0;; frcn++) {
        buf* bp;
        int blsize;
        error = dir_block(dp, frcn, &bp, &blsize, &cluster);
        if (error == E2BIG) break;
        if (error != 0) return error;
        for (blkoff = 0; blkoff < static_cast<uint32_t>(blsize); blkoff += 32, diroff += 32) {
            auto* dep = reinterpret_cast<direntry*>(bp->b_data + blkoff);
            if (dep->deName[0] == SLOT_EMPTY || dep->deName[0] == SLOT_DELETED) {
                chksum = -1;
                if (slotcount < wincnt) {
                    slotcount++;
                    slotoffset = diroff;
                }
                if (dep->deName[0] == SLOT_EMPTY) {
                    brelse(bp);
                    goto notfound;
                }
                continue;
            }
            if (slotcount < wincnt) slotcount = 0;
            if (dep->deAttributes == ATTR_WIN95) {
                if (pmp->pm_flags & MSDOSFSMNT_SHORTNAME) continue;
                chksum = winChkName(un, unlen, reinterpret_cast<const winentry*>(dep), chksum, tab);
                continue;
            }
            if (dep->deAttributes & ATTR_VOLUME) {
                chksum = -1;
                continue;
            }
            if (chksum != winChksum(dep->deName) && (!olddos || memcmp(dosfilename, dep->deName, 11) != 0)) {
                chksum = -1;
                continue;
            }
            isadir = dep->deAttributes & ATTR_DIRECTORY;
            scn = entry_start(pmp, dep);
            if (FAT32(pmp) && scn == pmp->pm_rootdirblk) scn = MSDOSFSROOT;
            dp->de_fndoffset = diroff;
            dp->de_fndcnt = wincnt - 1;
            brelse(bp);
            goto found;
        }
        brelse(bp);
    }
notfound:
    if ((nameiop == CREATE || nameiop == RENAME) && (flags & ISLASTCN) && dp->de_refcnt != 0) {
        if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, p)) != 0) return error;
        if (slotcount == 0) {
            slotcount = 1;
            slotoffset = diroff;
        }
        if (wincnt > slotcount) slotoffset += 32 * static_cast<uint32_t>(wincnt - slotcount);
        dp->de_fndoffset = slotoffset;
        dp->de_fndcnt = wincnt - 1;
        cnp->cn_flags |= SAVENAME;
        if (!lockparent) {
            (void)VOP_UNLOCK(vdp, 0, p);
            cnp->cn_flags |= PDIRUNLOCK;
        }
        return EJUSTRETURN;
    }
    if ((cnp->cn_flags & MAKEENTRY) && nameiop != CREATE) cache_enter(vdp, nullptr, cnp);
    return ENOENT;

found:
    if (isadir) {
        cluster = scn;
        blkoff = scn == MSDOSFSROOT ? MSDOSFSROOT_OFS : 0;
    } else if (cluster == MSDOSFSROOT) {
        blkoff = diroff;
    } else {
        blkoff = diroff & pmp->pm_crbomask;
    }
foundroot : {
    if (FAT32(pmp) && cluster == MSDOSFSROOT) cluster = pmp->pm_rootdirblk;
    uint32_t ocl, ooff;
    own_identity(dp, &ocl, &ooff);
    // The directory itself under another name ("." or a damaged entry): the same vnode.
    bool self = cluster == ocl && blkoff == ooff;
    if (self && !isadir) return EIO;
    denode* tdp;
    if (nameiop == DELETE && (flags & ISLASTCN)) {
        if (blkoff == MSDOSFSROOT_OFS) return EROFS;
        if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, p)) != 0) return error;
        if (self) {
            vref(vdp);
            *vpp = vdp;
            return 0;
        }
        if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0) return error;
        *vpp = DETOV(tdp);
        if (!lockparent) {
            (void)VOP_UNLOCK(vdp, 0, p);
            cnp->cn_flags |= PDIRUNLOCK;
        }
        return 0;
    }
    if (nameiop == RENAME && wantparent && (flags & ISLASTCN)) {
        if (blkoff == MSDOSFSROOT_OFS) return EROFS;
        if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, p)) != 0) return error;
        if (self) return EISDIR;
        if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0) return error;
        *vpp = DETOV(tdp);
        cnp->cn_flags |= SAVENAME;
        if (!lockparent) {
            (void)VOP_UNLOCK(vdp, 0, p);
            cnp->cn_flags |= PDIRUNLOCK;
        }
        return 0;
    }
    if (self) {
        vref(vdp);
        *vpp = vdp;
    } else if (flags & ISDOTDOT) {
        (void)VOP_UNLOCK(vdp, 0, p);
        cnp->cn_flags |= PDIRUNLOCK;
        if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0) {
            if (vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, p) == 0) cnp->cn_flags &= ~PDIRUNLOCK;
            return error;
        }
        if (lockparent && (flags & ISLASTCN)) {
            if ((error = vn_lock(vdp, LK_EXCLUSIVE, p)) != 0) {
                vput(DETOV(tdp));
                return error;
            }
            cnp->cn_flags &= ~PDIRUNLOCK;
        }
        *vpp = DETOV(tdp);
    } else {
        if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0) return error;
        if (!lockparent || !(flags & ISLASTCN)) {
            (void)VOP_UNLOCK(vdp, 0, p);
            cnp->cn_flags |= PDIRUNLOCK;
        }
        *vpp = DETOV(tdp);
    }
    if (cnp->cn_flags & MAKEENTRY) cache_enter(vdp, *vpp, cnp);
    return 0;
}
}

int createde(denode* dep, denode* ddep, denode** depp, componentname* cnp) {
    msdosfsmount* pmp = ddep->de_pmp;
    if (ddep->de_fndoffset >= ddep->de_FileSize) {
        if (ddep->de_StartCluster == MSDOSFSROOT) return ENOSPC;
        uint32_t grow = ddep->de_fndoffset + 32 - ddep->de_FileSize;
        uint32_t n = de_clcount(pmp, grow);
        if (int error = extendfile(ddep, n, nullptr, nullptr, DE_CLEAR); error != 0) {
            (void)detrunc(ddep, ddep->de_FileSize, 0, nullptr, nullptr);
            return error;
        }
        ddep->de_FileSize += n << pmp->pm_cnshift;
    }
    uint32_t bn, dirclust;
    int blsize;
    if (int error = pcbmap(ddep, de_cluster(pmp, ddep->de_fndoffset), &bn, &dirclust, &blsize); error != 0) return error;
    uint32_t diroffset = ddep->de_fndoffset;
    if (dirclust != MSDOSFSROOT) diroffset &= pmp->pm_crbomask;
    buf* bp = nullptr;
    if (int error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), blsize, nullptr, &bp); error != 0) {
        brelse(bp);
        return error;
    }
    direntry* ndep = bptoep(pmp, bp, ddep->de_fndoffset);
    externalize(ndep, dep);
    if (ddep->de_fndcnt > 0) {
        uint8_t chksum = winChksum(ndep->deName);
        const auto* un = reinterpret_cast<const uint8_t*>(cnp->cn_nameptr);
        int unlen = cnp->cn_namelen;
        int cnt = 1;
        while (--ddep->de_fndcnt >= 0) {
            if ((ddep->de_fndoffset & pmp->pm_crbomask) == 0) {
                if (int error = bwrite(bp); error != 0) return error;
                ddep->de_fndoffset -= 32;
                if (int error = pcbmap(ddep, de_cluster(pmp, ddep->de_fndoffset), &bn, nullptr, &blsize); error != 0)
                    return error;
                bp = nullptr;
                if (int error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), blsize, nullptr, &bp); error != 0) {
                    brelse(bp);
                    return error;
                }
                ndep = bptoep(pmp, bp, ddep->de_fndoffset);
            } else {
                ndep--;
                ddep->de_fndoffset -= 32;
            }
            if (!unix2winfn(un, unlen, reinterpret_cast<winentry*>(ndep), cnt++, chksum, &pmp->pm_tables)) break;
        }
    }
    if (int error = bwrite(bp); error != 0) return error;
    if (depp != nullptr) {
        if (dep->de_Attributes & ATTR_DIRECTORY) {
            dirclust = dep->de_StartCluster;
            if (FAT32(pmp) && dirclust == pmp->pm_rootdirblk) dirclust = MSDOSFSROOT;
            diroffset = dirclust == MSDOSFSROOT ? MSDOSFSROOT_OFS : 0;
        }
        return deget(pmp, dirclust, diroffset, depp);
    }
    return 0;
}

int removede(denode* pdep, denode* dep) {
    msdosfsmount* pmp = pdep->de_pmp;
    dep->de_refcnt--;
    uint32_t offset = pdep->de_fndoffset;
    bool first = true;
    for (;;) {
        uint32_t bn;
        int blsize;
        if (int error = pcbmap(pdep, de_cluster(pmp, offset), &bn, nullptr, &blsize); error != 0) return error;
        buf* bp = nullptr;
        if (int error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), blsize, nullptr, &bp); error != 0) {
            brelse(bp);
            return error;
        }
        direntry* ep = bptoep(pmp, bp, offset);
        if (!first && ep->deAttributes != ATTR_WIN95) {
            brelse(bp);
            break;
        }
        ep->deName[0] = SLOT_DELETED;
        bool done = (pmp->pm_flags & MSDOSFSMNT_NOWIN95) != 0;
        while (!done && (offset & pmp->pm_crbomask) != 0) {
            direntry* prev = ep - 1;
            if (prev->deAttributes != ATTR_WIN95) {
                done = true;
                break;
            }
            prev->deName[0] = SLOT_DELETED;
            ep = prev;
            offset -= 32;
        }
        if (int error = bwrite(bp); error != 0) return error;
        if (done || offset == 0) break;
        offset -= 32;
        first = false;
    }
    return 0;
}

int readep(msdosfsmount* pmp, uint32_t dirclust, uint32_t diroffset, buf** bpp, direntry** epp) {
    *bpp = nullptr;
    int blsize = static_cast<int>(pmp->pm_bpcluster);
    uint32_t bn;
    if (dirclust == MSDOSFSROOT) {
        uint32_t rootbytes = pmp->pm_rootdirsize * 512;
        if (diroffset >= rootbytes || rootbytes - diroffset < 32) return EINVAL;
        uint32_t window = diroffset & ~pmp->pm_crbomask;
        if (rootbytes - window < pmp->pm_bpcluster) blsize = static_cast<int>(rootbytes - window);
        bn = pmp->pm_rootdirblk + (diroffset >> pmp->pm_cnshift) * pmp->pm_SectPerClust;
    } else {
        // Identities come from entries and file handles: a cluster or offset off the volume is none.
        if (dirclust < CLUST_FIRST || dirclust > pmp->pm_maxcluster || diroffset > pmp->pm_bpcluster - 32) return EINVAL;
        bn = cntobn(pmp, dirclust);
    }
    if ((diroffset & pmp->pm_crbomask) + 32 > static_cast<uint32_t>(blsize)) return EINVAL;
    if (int error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), blsize, nullptr, bpp); error != 0) {
        brelse(*bpp);
        *bpp = nullptr;
        return error;
    }
    if (epp != nullptr) *epp = bptoep(pmp, *bpp, diroffset);
    return 0;
}

int readde(denode* dep, buf** bpp, direntry** epp) {
    return readep(dep->de_pmp, dep->de_dirclust, dep->de_diroffset, bpp, epp);
}

int uniqdosname(denode* dep, componentname* cnp, uint8_t* cp) {
    msdosfsmount* pmp = dep->de_pmp;
    const auto* un = reinterpret_cast<const uint8_t*>(cnp->cn_nameptr);
    if (pmp->pm_flags & MSDOSFSMNT_SHORTNAME)
        return unix2dosfn(un, cp, cnp->cn_namelen, 0, &pmp->pm_tables) ? 0 : EINVAL;
    for (unsigned gen = 1;; gen++) {
        if (!unix2dosfn(un, cp, cnp->cn_namelen, gen, &pmp->pm_tables)) return gen == 1 ? EINVAL : EEXIST;
        bool taken = false;
        for (uint32_t cn = 0; !taken; cn++) {
            buf* bp;
            int blsize;
            uint32_t cl;
            int error = dir_block(dep, cn, &bp, &blsize, &cl);
            if (error == E2BIG) return 0;
            if (error != 0) return error;
            bool end = false;
            for (int off = 0; off < blsize; off += 32) {
                auto* ep = reinterpret_cast<direntry*>(bp->b_data + off);
                if (ep->deName[0] == SLOT_EMPTY) {
                    end = true;
                    break;
                }
                if (ep->deAttributes & ATTR_VOLUME) continue;
                if (memcmp(ep->deName, cp, 11) == 0) {
                    taken = true;
                    break;
                }
            }
            brelse(bp);
            if (end && !taken) return 0;
        }
    }
}

int dosdirempty(denode* dep) {
    for (uint32_t cn = 0;; cn++) {
        buf* bp;
        int blsize;
        uint32_t cl;
        int error = dir_block(dep, cn, &bp, &blsize, &cl);
        if (error == E2BIG) return 1;
        if (error != 0) return 0;
        for (int off = 0; off < blsize; off += 32) {
            auto* ep = reinterpret_cast<direntry*>(bp->b_data + off);
            if (ep->deName[0] == SLOT_DELETED || (ep->deAttributes & ATTR_VOLUME)) continue;
            if (ep->deName[0] == SLOT_EMPTY) {
                brelse(bp);
                return 1;
            }
            if (memcmp(ep->deName, kDot, 11) != 0 && memcmp(ep->deName, kDotDot, 11) != 0) {
                brelse(bp);
                return 0;
            }
        }
        brelse(bp);
    }
}

int doscheckpath(denode* source, denode* target) {
    msdosfsmount* pmp = target->de_pmp;
    denode* dep = target;
    buf* bp = nullptr;
    int error = 0;
    if ((target->de_Attributes & ATTR_DIRECTORY) == 0 || (source->de_Attributes & ATTR_DIRECTORY) == 0) {
        error = ENOTDIR;
        goto out;
    }
    if (dep->de_StartCluster == source->de_StartCluster) {
        error = EEXIST;
        goto out;
    }
    if (dep->de_StartCluster == MSDOSFSROOT || (FAT32(pmp) && dep->de_StartCluster == pmp->pm_rootdirblk)) goto out;
    for (uint32_t steps = 0;; steps++) {
        // Each step climbs one "..": more steps than clusters means the ".." entries loop.
        if (steps > pmp->pm_maxcluster) {
            error = ELOOP;
            break;
        }
        if ((dep->de_Attributes & ATTR_DIRECTORY) == 0) {
            error = ENOTDIR;
            break;
        }
        uint32_t scn = dep->de_StartCluster;
        if (scn < CLUST_FIRST || scn > pmp->pm_maxcluster) {
            error = ENOTDIR;
            break;
        }
        if ((error = bread(pmp->pm_devvp, static_cast<daddr_t>(cntobn(pmp, scn)), static_cast<int>(pmp->pm_bpcluster),
                           nullptr, &bp)) != 0)
            break;
        auto* ep = reinterpret_cast<direntry*>(bp->b_data) + 1;
        if ((ep->deAttributes & ATTR_DIRECTORY) == 0 || memcmp(ep->deName, kDotDot, 11) != 0) {
            error = ENOTDIR;
            break;
        }
        scn = entry_start(pmp, ep);
        if (scn == source->de_StartCluster) {
            error = EINVAL;
            break;
        }
        if (scn == MSDOSFSROOT || (FAT32(pmp) && scn == pmp->pm_rootdirblk)) break;
        if (dep != target) vput(DETOV(dep));
        brelse(bp);
        bp = nullptr;
        dep = nullptr;
        if (scn == target->de_StartCluster) {
            error = ELOOP;
            break;
        }
        if ((error = deget(pmp, scn, 0, &dep)) != 0) {
            dep = nullptr;
            break;
        }
    }
out:
    if (bp != nullptr) brelse(bp);
    if (error == ENOTDIR) printf("doscheckpath(): .. not a directory?\n");
    if (dep != nullptr && dep != target) vput(DETOV(dep));
    return error;
}

int findwin95(denode* dep) {
    int win95 = 1;
    for (uint32_t cn = 0;; cn++) {
        buf* bp;
        int blsize;
        uint32_t cl;
        if (dir_block(dep, cn, &bp, &blsize, &cl) != 0) return win95;
        for (int off = 0; off < blsize; off += 32) {
            auto* ep = reinterpret_cast<direntry*>(bp->b_data + off);
            if (ep->deName[0] == SLOT_EMPTY) {
                brelse(bp);
                return win95;
            }
            if (ep->deName[0] == SLOT_DELETED) continue;
            if (ep->deAttributes == ATTR_WIN95) {
                brelse(bp);
                return 1;
            }
            win95 = 0;
        }
        brelse(bp);
    }
}

}  // namespace rk
