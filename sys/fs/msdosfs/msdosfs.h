// The FAT file system ("msdos"): the mount record with the volume's geometry and cluster map,
// the node of an open file or directory, and the functions the files of this folder share.
// Every cluster number and chain read from the volume is checked: a chain is walked at most as
// many steps as the volume has clusters, so a cycle ends.
#pragma once

#include "fs/msdosfs/msdosfs_format.h"
#include "kern/support/lock.h"
#include "kern/support/queue.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

struct buf;
struct lockf;

// Mount arguments.
struct msdosfs_args {
    char* fspec;
    uint8_t export_args[108];
    uint32_t uid;
    uint32_t gid;
    uint32_t mask;
    uint32_t flags;
    uint32_t magic;
    uint16_t u2w[128];
    uint8_t ul[128];
    uint8_t lu[128];
    uint8_t d2u[128];
    uint8_t u2d[128];
};
static_assert(sizeof(msdosfs_args) == 900);
constexpr uint32_t MSDOSFS_ARGSMAGIC = 0xe4eff300;
enum : uint32_t {
    MSDOSFSMNT_SHORTNAME = 0x1, MSDOSFSMNT_LONGNAME = 0x2, MSDOSFSMNT_NOWIN95 = 0x4, MSDOSFSMNT_U2WTABLE = 0x10,
    MSDOSFSMNT_ULTABLE = 0x20, MSDOSFSMNT_MNTOPT = 0x37, MSDOSFS_FATMIRROR = 0x20000000,
    MSDOSFS_FATSYNC = 0x40000000, MSDOSFSMNT_RONLY = 0x80000000,
};

struct msdosfsmount {
    mount* pm_mountp;
    specinfo* pm_dev;
    uid_t pm_uid;
    gid_t pm_gid;
    uint32_t pm_mask;
    // From the parameter block, in 512-byte blocks.
    uint32_t pm_BytesPerSec;
    uint32_t pm_SectPerClust;
    uint32_t pm_ResSectors;
    uint32_t pm_FATs;
    uint32_t pm_RootDirEnts;
    uint32_t pm_Media;
    uint32_t pm_HiddenSects;
    uint32_t pm_HugeSectors;
    uint32_t pm_BlkPerSec;
    uint32_t pm_fatblk;         // first FAT
    uint32_t pm_FATsecs;        // one FAT's blocks
    uint32_t pm_curfat;         // the copy in use
    uint32_t pm_rootdirblk;     // FAT12/16: first root block; FAT32: root cluster
    uint32_t pm_rootdirsize;    // FAT12/16: root region blocks
    uint32_t pm_firstcluster;   // block of cluster 2
    uint32_t pm_maxcluster;
    uint32_t pm_freeclustercount;
    uint32_t pm_cnshift;        // log2 of the cluster size in bytes
    uint32_t pm_crbomask;
    uint32_t pm_bnshift;        // log2 of 512
    uint32_t pm_bpcluster;      // bytes per cluster
    uint32_t pm_fmod;
    uint32_t pm_fatmask;
    uint32_t pm_fatmult, pm_fatdiv;
    uint32_t pm_fatblocksize;   // FAT I/O block, bytes
    uint32_t pm_fatblocksec;    // ... in blocks
    uint32_t pm_fsinfo;         // FSInfo block, 0 when none
    uint32_t pm_nxtfree;
    uint32_t* pm_inusemap;
    uint32_t pm_flags;
    vnode* pm_devvp;
    netexport pm_export;
    msdosfs_tables pm_tables;
};

inline msdosfsmount* VFSTOMSDOSFS(mount* mp) { return static_cast<msdosfsmount*>(mp->mnt_data); }
inline bool FAT12(const msdosfsmount* pmp) { return pmp->pm_fatmask == FAT12_MASK; }
inline bool FAT16(const msdosfsmount* pmp) { return pmp->pm_fatmask == FAT16_MASK; }
inline bool FAT32(const msdosfsmount* pmp) { return pmp->pm_fatmask == FAT32_MASK; }
// Byte offsets and blocks of clusters.
inline uint32_t de_cluster(const msdosfsmount* pmp, uint32_t off) { return off >> pmp->pm_cnshift; }
inline uint32_t de_clcount(const msdosfsmount* pmp, uint64_t size) {
    return static_cast<uint32_t>((size + pmp->pm_bpcluster - 1) >> pmp->pm_cnshift);
}
inline uint32_t cntobn(const msdosfsmount* pmp, uint32_t cn) {
    return (cn - CLUST_FIRST) * pmp->pm_SectPerClust + pmp->pm_firstcluster;
}

constexpr uint32_t MSDOSFSROOT = 0, MSDOSFSROOT_OFS = 0x1fffffff;
constexpr uint32_t FC_LASTMAP = 0, FC_LASTFC = 1, FC_SIZE = 2;
constexpr uint32_t FCE_EMPTY = 0xffffffff;

struct fatcache {
    uint32_t fc_frcn;  // file cluster
    uint32_t fc_fsrcn;  // disk cluster
};

// de_flag.
enum : uint32_t { DE_UPDATE = 0x4, DE_CREATE = 0x8, DE_ACCESS = 0x10, DE_MODIFIED = 0x20, DE_RENAME = 0x40 };

struct denode {
    lock de_lock;  // first: the standard lock operations take the vnode's data as the lock
    ListEntry<denode> de_hash;
    vnode* de_vnode;
    uint32_t de_flag;
    specinfo* de_dev;
    uint32_t de_dirclust;
    uint32_t de_diroffset;
    uint32_t de_fndoffset;
    int de_fndcnt;
    int de_refcnt;
    msdosfsmount* de_pmp;
    vnode* de_devvp;
    lockf* de_lockf;
    uint8_t de_Name[12];
    uint8_t de_Attributes;
    uint8_t de_LowerCase;
    uint8_t de_CHun;
    uint16_t de_CTime;
    uint16_t de_CDate;
    uint16_t de_ADate;
    uint16_t de_MTime;
    uint16_t de_MDate;
    uint32_t de_StartCluster;
    uint32_t de_FileSize;
    fatcache de_fc[FC_SIZE];
    uint64_t de_modrev;
};

inline denode* VTODE(vnode* vp) { return static_cast<denode*>(vp->v_data); }
inline vnode* DETOV(denode* dep) { return dep->de_vnode; }

// Function codes of fatentry.
enum : int { FAT_GET = 1, FAT_SET = 2, FAT_GET_AND_SET = 3 };
constexpr int DE_CLEAR = 1;

// Cluster map (msdosfs_fat.cc), with counters of how far mappings walk (kept, never reported):
// calls, walks of 0..LMMAX-1 steps from the cached pair, longer walks, extensions and
// extensions that found no cached last cluster.
constexpr uint32_t LMMAX = 20;
extern uint32_t fc_bmapcalls, fc_lmdistance[LMMAX], fc_largedistance, fc_fileextends, fc_lfcempty;
[[nodiscard]] int pcbmap(denode* dep, uint32_t findcn, uint32_t* bnp, uint32_t* cnp, int* sp);
// How many clusters (at most most) follow cluster cn in its chain as cn + 1, cn + 2, ...
uint32_t pcbmap_run(msdosfsmount* pmp, uint32_t cn, uint32_t most);
void fc_purge(denode* dep, uint32_t frcn);
[[nodiscard]] int fatentry(int function, msdosfsmount* pmp, uint32_t cn, uint32_t* oldcontents, uint32_t newcontents);
[[nodiscard]] int clusterfree(msdosfsmount* pmp, uint32_t cluster, uint32_t* oldcnp);
[[nodiscard]] int freeclusterchain(msdosfsmount* pmp, uint32_t startcluster);
[[nodiscard]] int clusteralloc(msdosfsmount* pmp, uint32_t start, uint32_t count, uint32_t fillwith,
                               uint32_t* retcluster, uint32_t* got);
[[nodiscard]] int fillinusemap(msdosfsmount* pmp);
[[nodiscard]] int extendfile(denode* dep, uint32_t count, buf** bpp, uint32_t* ncp, int flags);
// The number of clusters of a chain, walked at most pm_maxcluster steps; ELOOP for a chain
// that does not end, EINVAL for a link outside the volume.
[[nodiscard]] int chainwalk(msdosfsmount* pmp, uint32_t start, uint32_t* count);

// Nodes (msdosfs_denode.cc).
void msdosfs_hashinit();
[[nodiscard]] int deget(msdosfsmount* pmp, uint32_t dirclust, uint32_t diroffset, denode** depp);
[[nodiscard]] int deupdat(denode* dep, int waitfor);
[[nodiscard]] int detrunc(denode* dep, uint32_t length, int flags, cred* cr, proc* p);
[[nodiscard]] int deextend(denode* dep, uint32_t length, cred* cr);
void reinsert(denode* dep);
void DETIMES(denode* dep, const timespec* acc, const timespec* mod, const timespec* cre);
int msdosfs_reclaim(void* v);
int msdosfs_inactive(void* v);

// Directories (msdosfs_lookup.cc).
int msdosfs_lookup(void* v);
[[nodiscard]] int createde(denode* dep, denode* ddep, denode** depp, componentname* cnp);
[[nodiscard]] int removede(denode* pdep, denode* dep);
[[nodiscard]] int readep(msdosfsmount* pmp, uint32_t dirclu, uint32_t dirofs, buf** bpp, direntry** epp);
[[nodiscard]] int readde(denode* dep, buf** bpp, direntry** epp);
[[nodiscard]] int uniqdosname(denode* dep, componentname* cnp, uint8_t* cp);
int dosdirempty(denode* dep);
[[nodiscard]] int doscheckpath(denode* source, denode* target);
int findwin95(denode* dep);

// Operations and the type (msdosfs_vnops.cc, msdosfs_vfsops.cc).
extern vop_t** msdosfs_vnodeop_p;
extern vnodeopv_desc msdosfs_vnodeop_opv_desc;
extern vfsconf msdosfs_vfsconf;
void msdosfs_start();
[[nodiscard]] int mountmsdosfs(vnode* devvp, mount* mp, proc* p, msdosfs_args* argp);
[[nodiscard]] int update_mp(mount* mp, msdosfs_args* argp);
int msdosfs_unmount(mount* mp, int mntflags, proc* p);
int msdosfs_sync(mount* mp, int waitfor, cred* cr, proc* p);

}  // namespace rk
