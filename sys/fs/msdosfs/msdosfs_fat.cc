// The file allocation table: cluster chains mapped to blocks with a two-pair cache per file,
// single entries read and written in every FAT copy and the FSInfo block, the in-memory map of
// used clusters, allocation of runs and freeing of chains. A chain read from the volume is
// followed at most as many steps as the volume has clusters and never leaves 2..maxcluster.
#include "fs/msdosfs/msdosfs.h"
#include "kern/errno.h"
#include "kern/support/random.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

uint32_t fc_bmapcalls, fc_lmdistance[LMMAX], fc_largedistance, fc_fileextends, fc_lfcempty;

namespace {

uint32_t widen(const msdosfsmount* pmp, uint32_t v) {
    v &= pmp->pm_fatmask;
    if (v >= (CLUST_RSRVD & pmp->pm_fatmask)) v |= ~pmp->pm_fatmask;
    return v;
}

void fatblock(const msdosfsmount* pmp, uint32_t ofs, uint32_t* bnp, int* sizep, uint32_t* bop) {
    uint32_t bn = ofs / pmp->pm_fatblocksize * pmp->pm_fatblocksec;
    uint32_t size = min(pmp->pm_fatblocksec, pmp->pm_FATsecs - bn) * 512;
    bn += pmp->pm_fatblk + pmp->pm_curfat * pmp->pm_FATsecs;
    *bnp = bn;
    *sizep = static_cast<int>(size);
    *bop = ofs % pmp->pm_fatblocksize;
}

uint32_t fatofs(const msdosfsmount* pmp, uint32_t cn) { return cn * pmp->pm_fatmult / pmp->pm_fatdiv; }

uint32_t get_raw(const msdosfsmount* pmp, const uint8_t* p, uint32_t cn) {
    uint32_t v = FAT32(pmp) ? getulong(p) : getushort(p);
    if (FAT12(pmp) && (cn & 1)) v >>= 4;
    return widen(pmp, v);
}

void put_raw(const msdosfsmount* pmp, uint8_t* p, uint32_t cn, uint32_t v) {
    if (FAT12(pmp)) {
        uint32_t r = getushort(p);
        if (cn & 1) r = (r & 0x000f) | (v << 4);
        else r = (r & 0xf000) | (v & 0x0fff);
        putushort(p, r);
    } else if (FAT16(pmp)) {
        putushort(p, v);
    } else {
        putulong(p, (getulong(p) & ~FAT32_MASK) | (v & FAT32_MASK));
    }
}

// A FAT block kept across consecutive entries.
struct FatReader {
    msdosfsmount* pmp;
    buf* bp = nullptr;
    uint32_t bn = 0;
    explicit FatReader(msdosfsmount* m) : pmp(m) {}
    ~FatReader() { release(); }
    void release() {
        if (bp != nullptr) brelse(bp);
        bp = nullptr;
    }
    int get(uint32_t cn, uint32_t* value) {
        uint32_t b, bo;
        int size;
        fatblock(pmp, fatofs(pmp, cn), &b, &size, &bo);
        if (bp == nullptr || b != bn) {
            release();
            if (int error = bread(pmp->pm_devvp, static_cast<daddr_t>(b), size, nullptr, &bp); error != 0) {
                release();
                return error;
            }
            bn = b;
        }
        *value = get_raw(pmp, reinterpret_cast<const uint8_t*>(bp->b_data) + bo, cn);
        return 0;
    }
};

void usemap_alloc(msdosfsmount* pmp, uint32_t cn) {
    pmp->pm_inusemap[cn / 32] |= 1u << (cn % 32);
    pmp->pm_freeclustercount--;
}

void usemap_free(msdosfsmount* pmp, uint32_t cn) {
    pmp->pm_freeclustercount++;
    pmp->pm_inusemap[cn / 32] &= ~(1u << (cn % 32));
}

bool in_use(const msdosfsmount* pmp, uint32_t cn) { return (pmp->pm_inusemap[cn / 32] >> (cn % 32)) & 1; }

void updatefats(msdosfsmount* pmp, buf* bp, uint32_t fatbn) {
    bool sync = (pmp->pm_flags & MSDOSFS_FATSYNC) != 0;
    if (pmp->pm_fsinfo != 0) {
        if (pmp->pm_freeclustercount != 0 && (pmp->pm_nxtfree > pmp->pm_maxcluster || in_use(pmp, pmp->pm_nxtfree))) {
            for (uint32_t i = 0; i <= pmp->pm_maxcluster / 32; i++) {
                if (pmp->pm_inusemap[i] != 0xffffffffu) {
                    pmp->pm_nxtfree = i * 32 + static_cast<uint32_t>(ffs(static_cast<int>(~pmp->pm_inusemap[i]))) - 1;
                    break;
                }
            }
        }
        buf* fbp = nullptr;
        int fsisize = 1024 << (pmp->pm_BlkPerSec / 4);
        if (bread(pmp->pm_devvp, static_cast<daddr_t>(pmp->pm_fsinfo), fsisize, nullptr, &fbp) != 0) {
            brelse(fbp);
            pmp->pm_fsinfo = 0;
        } else {
            auto* fp = reinterpret_cast<uint8_t*>(fbp->b_data);
            putulong(fp + 488, pmp->pm_freeclustercount);
            putulong(fp + 492, pmp->pm_nxtfree);
            if (sync) (void)bwrite(fbp);
            else bdwrite(fbp);
        }
    }
    if (pmp->pm_flags & MSDOSFS_FATMIRROR) {
        for (uint32_t i = 1; i < pmp->pm_FATs; i++) {
            fatbn += pmp->pm_FATsecs;
            buf* bpn = getblk(pmp->pm_devvp, static_cast<daddr_t>(fatbn), bp->b_bcount, 0, 0);
            memcpy(bpn->b_data, bp->b_data, static_cast<size_t>(bp->b_bcount));
            if (sync) (void)bwrite(bpn);
            else bdwrite(bpn);
        }
    }
    if (sync) (void)bwrite(bp);
    else bdwrite(bp);
}

void fc_setcache(denode* dep, uint32_t slot, uint32_t frcn, uint32_t fsrcn) {
    dep->de_fc[slot].fc_frcn = frcn;
    dep->de_fc[slot].fc_fsrcn = fsrcn;
}

void fc_lookup(denode* dep, uint32_t findcn, uint32_t* frcnp, uint32_t* fsrcnp) {
    uint32_t best = 0;
    bool found = false;
    for (const fatcache& fc : dep->de_fc) {
        if (fc.fc_frcn == FCE_EMPTY || fc.fc_frcn > findcn) continue;
        if (!found || fc.fc_frcn > best) {
            best = fc.fc_frcn;
            *frcnp = fc.fc_frcn;
            *fsrcnp = fc.fc_fsrcn;
            found = true;
        }
    }
}

uint32_t chainlength(const msdosfsmount* pmp, uint32_t start, uint32_t count) {
    uint32_t max_idx = pmp->pm_maxcluster / 32;
    uint32_t idx = start / 32;
    uint32_t bit = start % 32;
    uint32_t map = pmp->pm_inusemap[idx] & ~((1u << bit) - 1);
    if (map != 0) return min(static_cast<uint32_t>(ffs(static_cast<int>(map))) - 1 - bit, count);
    uint32_t len = 32 - bit;
    while (len < count && ++idx <= max_idx) {
        map = pmp->pm_inusemap[idx];
        if (map != 0) {
            len += static_cast<uint32_t>(ffs(static_cast<int>(map))) - 1;
            break;
        }
        len += 32;
    }
    return min(len, count);
}

int fatchain(msdosfsmount* pmp, uint32_t start, uint32_t count, uint32_t fillwith) {
    if (start < CLUST_FIRST || count == 0 || start + count - 1 > pmp->pm_maxcluster) return EINVAL;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t next = i + 1 < count ? start + i + 1 : fillwith;
        if (int error = fatentry(FAT_SET, pmp, start + i, nullptr, next); error != 0) return error;
    }
    pmp->pm_fmod = 1;
    return 0;
}

int chainalloc(msdosfsmount* pmp, uint32_t start, uint32_t count, uint32_t fillwith, uint32_t* retcluster,
               uint32_t* got) {
    for (uint32_t cl = start; cl < start + count; cl++) usemap_alloc(pmp, cl);
    if (int error = fatchain(pmp, start, count, fillwith); error != 0) {
        for (uint32_t cl = start; cl < start + count; cl++) usemap_free(pmp, cl);
        return error;
    }
    *retcluster = start;
    if (got != nullptr) *got = count;
    return 0;
}

}  // namespace

void fc_purge(denode* dep, uint32_t frcn) {
    for (fatcache& fc : dep->de_fc)
        if (fc.fc_frcn != FCE_EMPTY && fc.fc_frcn >= frcn) fc.fc_frcn = FCE_EMPTY;
}

int pcbmap(denode* dep, uint32_t findcn, uint32_t* bnp, uint32_t* cnp, int* sp) {
    msdosfsmount* pmp = dep->de_pmp;
    fc_bmapcalls++;
    if (bnp == nullptr && cnp == nullptr && sp == nullptr) return 0;
    uint32_t cn = dep->de_StartCluster;
    if (cn == MSDOSFSROOT) {
        if (dep->de_Attributes & ATTR_DIRECTORY) {
            uint64_t off = static_cast<uint64_t>(findcn) << pmp->pm_cnshift;
            if (off >= dep->de_FileSize) {
                if (cnp != nullptr) *cnp = pmp->pm_rootdirsize / pmp->pm_SectPerClust;
                return E2BIG;
            }
            if (bnp != nullptr) *bnp = pmp->pm_rootdirblk + findcn * pmp->pm_SectPerClust;
            if (cnp != nullptr) *cnp = MSDOSFSROOT;
            if (sp != nullptr) *sp = static_cast<int>(min(static_cast<uint64_t>(pmp->pm_bpcluster), dep->de_FileSize - off));
            return 0;
        }
        if (cnp != nullptr) *cnp = 0;
        return E2BIG;
    }
    if (sp != nullptr) *sp = static_cast<int>(pmp->pm_bpcluster);
    uint32_t i = 0;
    fc_lookup(dep, findcn, &i, &cn);
    if (findcn - i < LMMAX) fc_lmdistance[findcn - i]++;
    else fc_largedistance++;
    uint32_t prevcn = 0;
    FatReader fr(pmp);
    // A chain longer than the volume has looped.
    for (uint32_t steps = 0; i < findcn; i++, steps++) {
        if (cn >= CLUST_RSRVD) break;
        if (cn < CLUST_FIRST || cn > pmp->pm_maxcluster || steps > pmp->pm_maxcluster) return EIO;
        prevcn = cn;
        if (int error = fr.get(cn, &cn); error != 0) return error;
    }
    if (cn < CLUST_RSRVD) {
        if (cn < CLUST_FIRST || cn > pmp->pm_maxcluster) return EIO;
        if (bnp != nullptr) *bnp = cntobn(pmp, cn);
        if (cnp != nullptr) *cnp = cn;
        fc_setcache(dep, FC_LASTMAP, i, cn);
        return 0;
    }
    if (cnp != nullptr) *cnp = i;
    if (i > 0) fc_setcache(dep, FC_LASTFC, i - 1, prevcn);
    return E2BIG;
}

uint32_t pcbmap_run(msdosfsmount* pmp, uint32_t cn, uint32_t most) {
    FatReader fr(pmp);
    uint32_t run = 0;
    while (run < most && cn >= CLUST_FIRST && cn < pmp->pm_maxcluster) {
        uint32_t next;
        if (fr.get(cn, &next) != 0 || next != cn + 1) break;
        cn = next;
        run++;
    }
    return run;
}

int chainwalk(msdosfsmount* pmp, uint32_t start, uint32_t* count) {
    *count = 0;
    FatReader fr(pmp);
    uint32_t n = 0;
    for (uint32_t cn = start; cn < CLUST_RSRVD; n++) {
        if (cn < CLUST_FIRST || cn > pmp->pm_maxcluster) return EINVAL;
        if (n > pmp->pm_maxcluster) return ELOOP;
        if (int error = fr.get(cn, &cn); error != 0) return error;
    }
    *count = n;
    return 0;
}

int fatentry(int function, msdosfsmount* pmp, uint32_t cn, uint32_t* oldcontents, uint32_t newcontents) {
    if (cn < CLUST_FIRST || cn > pmp->pm_maxcluster) return EINVAL;
    uint32_t bn, bo;
    int bsize;
    fatblock(pmp, fatofs(pmp, cn), &bn, &bsize, &bo);
    buf* bp = nullptr;
    if (int error = bread(pmp->pm_devvp, static_cast<daddr_t>(bn), bsize, nullptr, &bp); error != 0) {
        brelse(bp);
        return error;
    }
    auto* p = reinterpret_cast<uint8_t*>(bp->b_data) + bo;
    if (function & FAT_GET) *oldcontents = get_raw(pmp, p, cn);
    if (function & FAT_SET) {
        put_raw(pmp, p, cn, newcontents);
        updatefats(pmp, bp, bn);
        pmp->pm_fmod = 1;
    } else {
        brelse(bp);
    }
    return 0;
}

int clusterfree(msdosfsmount* pmp, uint32_t cluster, uint32_t* oldcnp) {
    if (cluster < CLUST_FIRST || cluster > pmp->pm_maxcluster) return EINVAL;
    usemap_free(pmp, cluster);
    uint32_t oldcn;
    if (int error = fatentry(FAT_GET_AND_SET, pmp, cluster, &oldcn, CLUST_FREE); error != 0) {
        usemap_alloc(pmp, cluster);
        return error;
    }
    if (oldcnp != nullptr) *oldcnp = oldcn;
    return 0;
}

int freeclusterchain(msdosfsmount* pmp, uint32_t cluster) {
    // A looping chain frees each cluster once: a cleared entry reads 0 and ends the walk.
    for (uint32_t steps = 0; cluster >= CLUST_FIRST && cluster <= pmp->pm_maxcluster; steps++) {
        if (steps > pmp->pm_maxcluster) return ELOOP;
        // The map first: the FAT write carries the free count into the FSInfo block.
        bool was_used = in_use(pmp, cluster);
        if (was_used) usemap_free(pmp, cluster);
        uint32_t next;
        if (int error = fatentry(FAT_GET_AND_SET, pmp, cluster, &next, CLUST_FREE); error != 0) {
            if (was_used) usemap_alloc(pmp, cluster);
            return error;
        }
        cluster = next;
    }
    return 0;
}

int fillinusemap(msdosfsmount* pmp) {
    for (uint32_t i = 0; i <= pmp->pm_maxcluster / 32; i++) pmp->pm_inusemap[i] = 0xffffffffu;
    pmp->pm_freeclustercount = 0;
    FatReader fr(pmp);
    for (uint32_t cn = CLUST_FIRST; cn <= pmp->pm_maxcluster; cn++) {
        uint32_t v;
        if (int error = fr.get(cn, &v); error != 0) return error;
        if (v == CLUST_FREE) usemap_free(pmp, cn);
    }
    return 0;
}

int clusteralloc(msdosfsmount* pmp, uint32_t start, uint32_t count, uint32_t fillwith, uint32_t* retcluster,
                 uint32_t* got) {
    uint32_t len = 0;
    if (start >= CLUST_FIRST && start <= pmp->pm_maxcluster) {
        len = chainlength(pmp, start, count);
        if (len >= count) return chainalloc(pmp, start, count, fillwith, retcluster, got);
    }
    uint32_t newst = static_cast<uint32_t>(random() % (pmp->pm_maxcluster + 1));
    uint32_t foundcn = 0, foundl = 0;
    auto scan = [&](uint32_t from, uint32_t to) -> bool {
        for (uint32_t cn = from; cn <= to;) {
            uint32_t idx = cn / 32;
            uint32_t map = pmp->pm_inusemap[idx] | ((1u << (cn % 32)) - 1);
            if (map == 0xffffffffu) {
                cn += 32 - cn % 32;
                continue;
            }
            cn = idx * 32 + static_cast<uint32_t>(ffs(static_cast<int>(~map))) - 1;
            if (cn > pmp->pm_maxcluster) break;
            uint32_t l = chainlength(pmp, cn, count);
            if (l >= count) {
                foundcn = cn;
                foundl = l;
                return true;
            }
            if (l > foundl) {
                foundcn = cn;
                foundl = l;
            }
            cn += l + 1;
        }
        return false;
    };
    if (scan(newst, pmp->pm_maxcluster) || (newst > 0 && scan(0, newst - 1)))
        return chainalloc(pmp, foundcn, count, fillwith, retcluster, got);
    if (foundl == 0) return ENOSPC;
    if (len != 0) return chainalloc(pmp, start, len, fillwith, retcluster, got);
    return chainalloc(pmp, foundcn, foundl, fillwith, retcluster, got);
}

int extendfile(denode* dep, uint32_t count, buf** bpp, uint32_t* ncp, int flags) {
    msdosfsmount* pmp = dep->de_pmp;
    if (dep->de_StartCluster == MSDOSFSROOT && (dep->de_Attributes & ATTR_DIRECTORY)) {
        printf("extendfile(): attempt to extend root directory\n");
        return ENOSPC;
    }
    fc_fileextends++;
    if (dep->de_fc[FC_LASTFC].fc_frcn == FCE_EMPTY && dep->de_StartCluster != 0) {
        fc_lfcempty++;
        // The chain's real end, however long it is.
        uint32_t n;
        if (int error = chainwalk(pmp, dep->de_StartCluster, &n); error != 0) return error;
        uint32_t last;
        if (int error = pcbmap(dep, n - 1, nullptr, &last, nullptr); error != 0) return error;
        fc_setcache(dep, FC_LASTFC, n - 1, last);
    }
    if (bpp != nullptr) *bpp = nullptr;
    while (count > 0) {
        uint32_t cn = 0, got = 0;
        uint32_t want = dep->de_StartCluster == 0 ? 0 : dep->de_fc[FC_LASTFC].fc_fsrcn + 1;
        if (int error = clusteralloc(pmp, want, count, CLUST_EOFE, &cn, &got); error != 0) return error;
        count -= got;
        if (ncp != nullptr) {
            *ncp = cn;
            ncp = nullptr;
        }
        uint32_t frcn;
        if (dep->de_StartCluster == 0) {
            dep->de_StartCluster = cn;
            frcn = 0;
        } else {
            if (int error = fatentry(FAT_SET, pmp, dep->de_fc[FC_LASTFC].fc_fsrcn, nullptr, cn); error != 0) {
                (void)clusterfree(pmp, cn, nullptr);
                return error;
            }
            frcn = dep->de_fc[FC_LASTFC].fc_frcn + 1;
        }
        fc_setcache(dep, FC_LASTFC, frcn + got - 1, cn + got - 1);
        if (flags & DE_CLEAR) {
            for (; got > 0; got--, cn++, frcn++) {
                buf* bp;
                if (dep->de_Attributes & ATTR_DIRECTORY) {
                    bp = getblk(pmp->pm_devvp, static_cast<daddr_t>(cntobn(pmp, cn)), static_cast<int>(pmp->pm_bpcluster), 0, 0);
                } else {
                    bp = getblk(DETOV(dep), static_cast<daddr_t>(frcn), static_cast<int>(pmp->pm_bpcluster), 0, 0);
                    // The cluster just linked, by its number: a walk from a cached pair could meet
                    // a chain another (cross-linked) file freed and fail.
                    bp->b_blkno = static_cast<daddr_t>(cntobn(pmp, cn));
                }
                memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
                bp->b_resid = 0;
                if (bpp != nullptr && *bpp == nullptr) *bpp = bp;
                else bdwrite(bp);
            }
        }
    }
    return 0;
}

}  // namespace rk
