// FAT nodes: the cache by (device, directory cluster, entry offset), nodes made from directory
// entries, entries written back, files truncated and extended, and the end of a node.
#include "fs/msdosfs/msdosfs.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/vfs_cache.h"
#include "vm/object/vnode_pager.h"

namespace rk {

namespace {

constexpr uint32_t kHashSize = 256;
using DeChain = List<denode, &denode::de_hash>;
DeChain dehashtbl[kHashSize];

DeChain& chain(specinfo* dev, uint32_t dirclust, uint32_t diroff) {
    auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dev) >> 4) + dirclust + diroff / 32;
    return dehashtbl[key & (kHashSize - 1)];
}

denode* hash_lookup(specinfo* dev, uint32_t dirclust, uint32_t diroff) {
    for (denode* dep : chain(dev, dirclust, diroff))
        if (dep->de_dirclust == dirclust && dep->de_diroffset == diroff && dep->de_dev == dev && dep->de_refcnt != 0)
            return dep;
    return nullptr;
}

vnode* msdosfs_hashget(specinfo* dev, uint32_t dirclust, uint32_t diroff) {
    for (;;) {
        denode* dep = hash_lookup(dev, dirclust, diroff);
        if (dep == nullptr) return nullptr;
        vnode* vp = DETOV(dep);
        if (vget(vp, LK_EXCLUSIVE, curproc) == 0) return vp;
        if (hash_lookup(dev, dirclust, diroff) == dep) return nullptr;
    }
}

void hashrem(denode* dep) {
    if (DeChain::linked(dep)) DeChain::remove(dep);
}

}  // namespace

void msdosfs_hashinit() {}

void reinsert(denode* dep) {
    if (dep->de_Attributes & ATTR_DIRECTORY) return;
    hashrem(dep);
    chain(dep->de_dev, dep->de_dirclust, dep->de_diroffset).insert_head(dep);
}

void DETIMES(denode* dep, const timespec* acc, const timespec* mod, const timespec* cre) {
    if ((dep->de_flag & (DE_UPDATE | DE_CREATE | DE_ACCESS)) == 0) return;
    dep->de_flag |= DE_MODIFIED;
    if (dep->de_flag & DE_UPDATE) {
        unix2dostime(mod, &dep->de_MDate, &dep->de_MTime, nullptr);
        dep->de_Attributes |= ATTR_ARCHIVE;
    }
    if ((dep->de_pmp->pm_flags & MSDOSFSMNT_NOWIN95) == 0) {
        if (dep->de_flag & DE_ACCESS) {
            uint16_t adate;
            unix2dostime(acc, &adate, nullptr, nullptr);
            if (adate != dep->de_ADate) dep->de_ADate = adate;
        }
        if (dep->de_flag & DE_CREATE) unix2dostime(cre, &dep->de_CDate, &dep->de_CTime, &dep->de_CHun);
    }
    dep->de_flag &= ~(DE_UPDATE | DE_CREATE | DE_ACCESS);
}

int deget(msdosfsmount* pmp, uint32_t dirclust, uint32_t diroffset, denode** depp) {
    specinfo* dev = pmp->pm_dev;
    mount* mntp = pmp->pm_mountp;
    *depp = nullptr;
    if (FAT32(pmp) && dirclust == MSDOSFSROOT) dirclust = pmp->pm_rootdirblk;
    if (vnode* vp = msdosfs_hashget(dev, dirclust, diroffset); vp != nullptr) {
        *depp = VTODE(vp);
        return 0;
    }
    vnode* nvp;
    if (int error = getnewvnode(VT_MSDOSFS, mntp, msdosfs_vnodeop_p, &nvp); error != 0) return error;
    auto* ldep = static_cast<denode*>(malloc(sizeof(denode), M_MSDOSFSNODE, M_WAITOK | M_ZERO));
    lockinit(&ldep->de_lock, PINOD, "denode", 0, 0);
    nvp->v_data = ldep;
    ldep->de_vnode = nvp;
    ldep->de_flag = 0;
    ldep->de_dev = dev;
    ldep->de_dirclust = dirclust;
    ldep->de_diroffset = diroffset;
    fc_purge(ldep, 0);
    for (fatcache& fc : ldep->de_fc) fc.fc_frcn = FCE_EMPTY;
    if (lockmgr(&ldep->de_lock, LK_EXCLUSIVE, nullptr, curproc) != 0) panic("deget: unexpected lock failure");
    chain(dev, dirclust, diroffset).insert_head(ldep);
    ldep->de_pmp = pmp;
    ldep->de_refcnt = 1;

    if ((dirclust == MSDOSFSROOT || (FAT32(pmp) && dirclust == pmp->pm_rootdirblk)) && diroffset == MSDOSFSROOT_OFS) {
        nvp->v_flag |= VROOT;
        ldep->de_Attributes = ATTR_DIRECTORY;
        ldep->de_LowerCase = 0;
        if (FAT32(pmp)) ldep->de_StartCluster = pmp->pm_rootdirblk;
        else {
            ldep->de_StartCluster = MSDOSFSROOT;
            ldep->de_FileSize = pmp->pm_rootdirsize * 512;
        }
        ldep->de_CHun = 0;
        ldep->de_CTime = ldep->de_MTime = 0;
        ldep->de_CDate = ldep->de_ADate = ldep->de_MDate = 0x21;
    } else {
        buf* bp;
        direntry* direntptr;
        if (int error = readep(pmp, dirclust, diroffset, &bp, &direntptr); error != 0) {
            ldep->de_Name[0] = SLOT_DELETED;
            ldep->de_devvp = nullptr;
            vput(nvp);
            return error;
        }
        memcpy(ldep->de_Name, direntptr->deName, 11);
        ldep->de_Name[11] = 0;
        ldep->de_Attributes = direntptr->deAttributes;
        ldep->de_LowerCase = direntptr->deLowerCase;
        ldep->de_CHun = direntptr->deCHundredth;
        ldep->de_CTime = getushort(direntptr->deCTime);
        ldep->de_CDate = getushort(direntptr->deCDate);
        ldep->de_ADate = getushort(direntptr->deADate);
        ldep->de_MTime = getushort(direntptr->deMTime);
        ldep->de_MDate = getushort(direntptr->deMDate);
        ldep->de_StartCluster = getushort(direntptr->deStartCluster);
        if (FAT32(pmp)) ldep->de_StartCluster |= static_cast<uint32_t>(getushort(direntptr->deHighClust)) << 16;
        ldep->de_FileSize = getulong(direntptr->deFileSize);
        brelse(bp);
    }
    if (ldep->de_Attributes & ATTR_DIRECTORY) {
        nvp->v_type = VDIR;
        if (ldep->de_StartCluster != MSDOSFSROOT) {
            // The directory's size is its chain's, walked for real whatever its length.
            uint32_t n;
            int error = chainwalk(pmp, ldep->de_StartCluster, &n);
            if (error != 0) {
                printf("deget(): pcbmap returned %d\n", error);
                n = 0;
            }
            ldep->de_FileSize = static_cast<uint32_t>(min(static_cast<uint64_t>(n) << pmp->pm_cnshift,
                                                          static_cast<uint64_t>(0xffffffffu) & ~static_cast<uint64_t>(pmp->pm_crbomask)));
        }
    } else {
        nvp->v_type = VREG;
    }
    timeval tv;
    getmicrouptime(&tv);
    ldep->de_modrev = (static_cast<uint64_t>(tv.tv_sec) << 32) | (static_cast<uint32_t>(tv.tv_usec) * 4294u);
    ldep->de_devvp = pmp->pm_devvp;
    vref(ldep->de_devvp);
    *depp = ldep;
    return 0;
}

int deupdat(denode* dep, int waitfor) {
    if (dep->de_pmp->pm_flags & MSDOSFSMNT_RONLY) return 0;
    timespec ts;
    getnanotime(&ts);
    DETIMES(dep, &ts, &ts, &ts);
    if ((dep->de_flag & DE_MODIFIED) == 0) return 0;
    dep->de_flag &= ~DE_MODIFIED;
    if (dep->de_Attributes & ATTR_DIRECTORY) return 0;
    if (dep->de_refcnt <= 0) return 0;
    buf* bp;
    direntry* dirp;
    if (int error = readde(dep, &bp, &dirp); error != 0) return error;
    memcpy(dirp->deName, dep->de_Name, 11);
    dirp->deAttributes = dep->de_Attributes;
    dirp->deLowerCase = dep->de_LowerCase;
    dirp->deCHundredth = dep->de_CHun;
    putushort(dirp->deCTime, dep->de_CTime);
    putushort(dirp->deCDate, dep->de_CDate);
    putushort(dirp->deADate, dep->de_ADate);
    putushort(dirp->deMTime, dep->de_MTime);
    putushort(dirp->deMDate, dep->de_MDate);
    putushort(dirp->deStartCluster, dep->de_StartCluster);
    if (FAT32(dep->de_pmp)) putushort(dirp->deHighClust, dep->de_StartCluster >> 16);
    putulong(dirp->deFileSize, (dep->de_Attributes & ATTR_DIRECTORY) ? 0 : dep->de_FileSize);
    if (waitfor) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

int detrunc(denode* dep, uint32_t length, int flags, cred* cr, proc* p) {
    msdosfsmount* pmp = dep->de_pmp;
    vnode* vp = DETOV(dep);
    // The fixed root of FAT12 and FAT16; a removed directory has start cluster 0 as well, and
    // its second cut (when it goes inactive) has nothing left to free.
    if (dep->de_StartCluster == MSDOSFSROOT && (vp->v_flag & VROOT)) {
        printf("detrunc(): can't truncate root directory, clust %ld, offset %ld\n",
               static_cast<long>(dep->de_dirclust), static_cast<long>(dep->de_diroffset));
        return EINVAL;
    }
    if (dep->de_FileSize < length) {
        vnode_pager_setsize(vp, length);
        return deextend(dep, length, cr);
    }
    uint32_t chaintofree;
    uint32_t eofentry = 0;
    bool have_eof = false;
    if (length == 0) {
        chaintofree = dep->de_StartCluster;
        dep->de_StartCluster = 0;
    } else {
        if (int error = pcbmap(dep, de_clcount(pmp, length) - 1, nullptr, &eofentry, nullptr); error != 0) return error;
        have_eof = true;
        chaintofree = 0;
    }
    fc_purge(dep, de_clcount(pmp, length));
    uint32_t boff = length & pmp->pm_crbomask;
    if (boff != 0) {
        buf* bp = nullptr;
        int error;
        if (dep->de_Attributes & ATTR_DIRECTORY) {
            uint32_t bn;
            error = pcbmap(dep, de_cluster(pmp, length), &bn, nullptr, nullptr);
            if (error == 0) error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), static_cast<int>(pmp->pm_bpcluster), cr, &bp);
        } else {
            error = bread(vp, static_cast<daddr_t>(de_cluster(pmp, length)), static_cast<int>(pmp->pm_bpcluster), cr, &bp);
        }
        if (error != 0) {
            brelse(bp);
            return error;
        }
        memset(bp->b_data + boff, 0, pmp->pm_bpcluster - boff);
        if (flags & IO_SYNC) (void)bwrite(bp);
        else bdwrite(bp);
    }
    dep->de_FileSize = length;
    if (!(dep->de_Attributes & ATTR_DIRECTORY)) dep->de_flag |= DE_UPDATE | DE_MODIFIED;
    int allerror = vtruncbuf(vp, cr, p, length, static_cast<int>(pmp->pm_bpcluster));
    int e2 = deupdat(dep, 1);
    if (allerror == 0) allerror = e2;
    if (have_eof) {
        if (int error = fatentry(FAT_GET_AND_SET, pmp, eofentry, &chaintofree, CLUST_EOFE); error != 0) return error;
        dep->de_fc[FC_LASTFC].fc_frcn = de_cluster(pmp, length - 1);
        dep->de_fc[FC_LASTFC].fc_fsrcn = eofentry;
    }
    if (chaintofree != 0 && chaintofree < CLUST_RSRVD) {
        if (int error = freeclusterchain(pmp, chaintofree); error != 0 && allerror == 0) allerror = error;
    }
    return allerror;
}

int deextend(denode* dep, uint32_t length, cred* cr) {
    msdosfsmount* pmp = dep->de_pmp;
    if (dep->de_StartCluster == MSDOSFSROOT && (dep->de_Attributes & ATTR_DIRECTORY)) return EINVAL;
    if (dep->de_Attributes & ATTR_DIRECTORY) return EISDIR;
    if (length <= dep->de_FileSize) panic("deextend: file too large");
    // The last cluster past the end is zeroed, in memory and on disk: stores through a shared
    // mapping past the end lie there and must not become data.
    if (uint32_t off = dep->de_FileSize & pmp->pm_crbomask; off != 0) {
        buf* bp = nullptr;
        if (int error = bread(DETOV(dep), static_cast<daddr_t>(de_cluster(pmp, dep->de_FileSize)),
                              static_cast<int>(pmp->pm_bpcluster), cr, &bp);
            error != 0) {
            brelse(bp);
            return error;
        }
        memset(bp->b_data + off, 0, pmp->pm_bpcluster - off);
        bdwrite(bp);
    }
    uint32_t count = de_clcount(pmp, length) - de_clcount(pmp, dep->de_FileSize);
    if (count > 0) {
        if (count > pmp->pm_freeclustercount) return ENOSPC;
        if (int error = extendfile(dep, count, nullptr, nullptr, DE_CLEAR); error != 0) {
            (void)detrunc(dep, dep->de_FileSize, 0, cr, nullptr);
            return error;
        }
    }
    dep->de_FileSize = length;
    dep->de_flag |= DE_UPDATE | DE_MODIFIED;
    return deupdat(dep, 1);
}

int msdosfs_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    vnode* vp = ap->a_vp;
    vreport_active("msdosfs_inactive(): pushing active", vp);
    denode* dep = VTODE(vp);
    if (dep != nullptr && dep->de_Name[0] != SLOT_DELETED) {
        if (dep->de_refcnt <= 0 && (vp->v_mount->mnt_flag & MNT_RDONLY) == 0) {
            (void)detrunc(dep, 0, 0, nullptr, ap->a_p);
            dep->de_flag |= DE_UPDATE;
            dep->de_Name[0] = SLOT_DELETED;
        }
        (void)deupdat(dep, 0);
    }
    bool recycle = dep == nullptr || dep->de_Name[0] == SLOT_DELETED || vp->v_type == VNON;
    (void)VOP_UNLOCK(vp, 0, ap->a_p);
    if (recycle) (void)vrecycle(vp, nullptr, ap->a_p);
    return 0;
}

int msdosfs_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    vreport_active("msdosfs_reclaim(): pushing active", vp);
    denode* dep = VTODE(vp);
    if (dep == nullptr) return 0;
    hashrem(dep);
    cache_purge(vp);
    if (dep->de_devvp != nullptr) vrele(dep->de_devvp);
    vp->v_data = nullptr;
    free(dep, M_MSDOSFSNODE);
    return 0;
}

}  // namespace rk
