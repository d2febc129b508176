// Soft updates: dependency records between delayed metadata writes, kept on the buffers that
// carry each change, rolled back in the data of a write that would be unsafe and rolled forward
// when it completes. One lock (lk, made from splbio) guards every record and list; a process
// never sleeps holding it.
#pragma once

#include "fs/ufs/ufs_inode.h"
#include "kern/support/malloc.h"
#include "vfs/bio/buf.h"
#include "vfs/vnode/vnode.h"

namespace rk {

// Record kinds; the number indexes memtype.
enum : uint16_t {
    D_PAGEDEP = 0, D_INODEDEP = 1, D_NEWBLK = 2, D_BMSAFEMAP = 3, D_ALLOCDIRECT = 4, D_INDIRDEP = 5,
    D_ALLOCINDIR = 6, D_FREEFRAG = 7, D_FREEBLKS = 8, D_FREEFILE = 9, D_DIRADD = 10, D_MKDIR = 11,
    D_DIRREM = 12, D_LAST = 12,
};

// State bits.
enum : uint16_t {
    ATTACHED = 0x0001, ROLLED_BACK = 0x0002, WRITTEN = 0x0004, PREREQ_WRITTEN = 0x0008,
    MKDIR_PARENT = 0x0010, MKDIR_BODY = 0x0020, RMDIR_ENTRY = 0x0040, NAME_CHANGE = 0x0080,
    BEING_FREED = 0x0100, WRITE_STARTED = 0x0200, ON_WORKLIST = 0x8000,
    ALL_WRITTEN = ATTACHED | WRITTEN | PREREQ_WRITTEN,
};

constexpr int LOOKUP_ALLOC = 0x1;
constexpr int DAHASHSZ = 6;
enum : int { CLEANUP_INODES = 1, CLEANUP_REMOVALS = 2 };

// Common header: membership of one list through a back-pointer, so removal needs no head.
struct workitem {
    workitem* wk_next;
    workitem** wk_prevp;
    uint16_t wk_type;
    uint16_t wk_state;
};
using workhead = workitem*;

// Links of a record on a second list (the same shape as the header's).
template <class T>
struct Link {
    T* next;
    T** prevp;
};

struct diradd;
struct dirrem;
struct allocdirect;
struct allocindir;
struct inodedep;
struct bmsafemap;
struct freefrag;
struct mkdir_dep;

struct pagedep {
    workitem pd_list;
    Link<pagedep> pd_hash;
    mount* pd_mnt;
    uint32_t pd_ino;
    int32_t pd_lbn;
    dirrem* pd_dirremhd;
    diradd* pd_diraddhd[DAHASHSZ];
    diradd* pd_pendinghd;
};

struct inodedep {
    workitem id_list;
    Link<inodedep> id_hash;
    ffs_superblock* id_fs;
    uint32_t id_ino;
    int16_t id_nlinkdelta;
    ufs_dinode* id_savedino;
    Link<inodedep> id_deps;  // on the bmsafemap's inode list
    buf* id_buf;             // the cylinder-group buffer to wait for
    int64_t id_savedsize;
    workhead id_pendinghd;
    workhead id_bufwait;
    workhead id_inowait;
    allocdirect* id_inoupdt;  // current list, ascending logical blocks
    allocdirect* id_newinoupdt;
};

struct newblk {
    Link<newblk> nb_hash;
    ffs_superblock* nb_fs;
    int32_t nb_newblkno;
    uint32_t nb_state;
    Link<newblk> nb_deps;
    bmsafemap* nb_bmsafemap;
};

struct bmsafemap {
    workitem sm_list;
    buf* sm_buf;
    allocdirect* sm_allocdirecthd;
    allocindir* sm_allocindirhd;
    inodedep* sm_inodedephd;
    newblk* sm_newblkhd;
};

struct allocdirect {
    workitem ad_list;
    Link<allocdirect> ad_next;
    int32_t ad_lbn;
    int32_t ad_newblkno;
    int32_t ad_oldblkno;
    int32_t ad_newsize;
    int32_t ad_oldsize;
    Link<allocdirect> ad_deps;
    buf* ad_buf;
    inodedep* ad_inodedep;
    freefrag* ad_freefrag;
    mkdir_dep* ad_mkdir;  // a new directory's name waits for this pointer to be on disk
};

struct indirdep {
    workitem ir_list;
    caddr_t ir_saveddata;
    buf* ir_savebp;
    allocindir* ir_donehd;
    allocindir* ir_deplisthd;
};

struct allocindir {
    workitem ai_list;
    Link<allocindir> ai_next;
    int32_t ai_offset;
    int32_t ai_newblkno;
    int32_t ai_oldblkno;
    freefrag* ai_freefrag;
    indirdep* ai_indirdep;
    Link<allocindir> ai_deps;
    buf* ai_buf;
};

struct freefrag {
    workitem ff_list;
    vnode* ff_devvp;
    ffs_superblock* ff_fs;
    int32_t ff_blkno;
    int32_t ff_fragsize;
    uint32_t ff_inum;
};

struct freeblks {
    workitem fb_list;
    uint32_t fb_previousinum;
    vnode* fb_devvp;
    ffs_superblock* fb_fs;
    uint64_t fb_oldsize;
    uint64_t fb_newsize;
    int32_t fb_chkcnt;
    uint32_t fb_uid;
    int32_t fb_dblks[FFS_NDADDR];
    int32_t fb_iblks[FFS_NIADDR];
};

struct freefile {
    workitem fx_list;
    uint16_t fx_mode;
    uint32_t fx_oldinum;
    vnode* fx_devvp;
    ffs_superblock* fx_fs;
};

struct diradd {
    workitem da_list;
    Link<diradd> da_pdlist;
    int32_t da_offset;
    uint32_t da_newinum;
    union {
        pagedep* da_pagedep;
        dirrem* da_previous;  // with NAME_CHANGE
    };
};

struct mkdir_dep {
    workitem md_list;
    diradd* md_diradd;
    buf* md_buf;
    Link<mkdir_dep> md_mkdirs;
    allocdirect* md_adp;  // MKDIR_BODY: the first block's pointer record, while it lives
};

struct dirrem {
    workitem dm_list;
    Link<dirrem> dm_next;
    mount* dm_mnt;
    uint32_t dm_oldinum;
    union {
        pagedep* dm_pagedep;
        uint32_t dm_dirinum;
    };
};

// The lock: saved level and holder (-1 none, -2 the completion hook).
struct lockit {
    intrmask_t lkt_spl;
    pid_t lkt_held;
};
struct sema {
    int value;
    pid_t holder;
    const char* name;
    int prio;
    int timo;
};

extern lockit lk;
extern malloc_type* memtype[D_LAST + 1];
extern workhead softdep_workitem_pending;
extern workitem* worklist_tail;
extern int num_on_worklist, num_inodedep, num_dirrem, max_softdeps;
extern int softdep_worklist_busy, softdep_worklist_req;
extern mkdir_dep* mkdirlisthd;
extern int tickdelay, req_clear_inodedeps, req_clear_remove, proc_waiting;
extern int stat_worklist_push, stat_blk_limit_push, stat_ino_limit_push, stat_blk_limit_hit, stat_ino_limit_hit,
    stat_sync_limit_hit, stat_indir_blk_ptrs, stat_inode_bitmap, stat_direct_blk_ptrs, stat_dir_entry;

inline bool softdep_on(const ufsmount* ump) {
    return ump->um_mountp != nullptr && (ump->um_mountp->mnt_flag & MNT_SOFTDEP) != 0;
}
inline bool DOINGSOFTDEP(const vnode* vp) { return vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_SOFTDEP); }
inline workitem* WK(void* rec) { return static_cast<workitem*>(rec); }
// A record from its header, checked against the kind.
template <class T>
T* WK_AS(workitem* wk, uint16_t kind) {
    if (wk->wk_type != kind) panic("softdep: record of kind %d taken as %d", wk->wk_type, kind);
    return reinterpret_cast<T*>(wk);
}
const char* TYPENAME(int kind);

// Intrusive lists through Link members.
template <class T, Link<T> T::*L>
void lnk_insert_head(T** head, T* x) {
    (x->*L).next = *head;
    if (*head != nullptr) ((*head)->*L).prevp = &((x->*L).next);
    *head = x;
    (x->*L).prevp = head;
}
template <class T, Link<T> T::*L>
void lnk_insert_after(T* at, T* x) {
    lnk_insert_head<T, L>(&((at->*L).next), x);
}
template <class T, Link<T> T::*L>
void lnk_remove(T* x) {
    if ((x->*L).prevp == nullptr) return;
    if ((x->*L).next != nullptr) (((x->*L).next)->*L).prevp = (x->*L).prevp;
    *(x->*L).prevp = (x->*L).next;
    (x->*L).next = nullptr;
    (x->*L).prevp = nullptr;
}
template <class T, Link<T> T::*L>
bool lnk_on(const T* x) {
    return (x->*L).prevp != nullptr;
}

// Lock, work list and lookups.
void acquire_lock(lockit* l);
void free_lock(lockit* l);
void acquire_lock_interlocked(lockit* l);
void free_lock_interlocked(lockit* l);
void sema_init(sema* s, const char* name, int prio, int timo);
int sema_get(sema* s, lockit* interlock);
void sema_release(sema* s);
void worklist_insert(workhead* head, workitem* item);
void worklist_remove(workitem* item);
void workitem_free(workitem* item, int kind);
void add_to_worklist(workitem* item);
void* softdep_alloc(int kind, size_t size);
int pagedep_lookup(inode* ip, int32_t lbn, int flags, pagedep** pp);
int inodedep_lookup(ffs_superblock* fs, uint32_t ino, int flags, inodedep** pp);
int newblk_lookup(ffs_superblock* fs, int32_t blkno, int flags, newblk** pp);
void newblk_free(newblk* nb);
void softdep_initialize();
[[nodiscard]] int softdep_mount(vnode* devvp, mount* mp, ffs_superblock* fs, cred* cr);
int softdep_process_worklist(mount* mp);
int process_worklist_item(mount* mp, int flags);
[[nodiscard]] int softdep_flushfiles(mount* mp, int flags, proc* p);
void softdep_move_dependencies(buf* oldbp, buf* newbp);
// At the end of an unmount: records of the mount that a failed write left behind are made
// unreachable (lookups and the work list) so that a later mount never meets them; the number.
int softdep_forget_mount(mount* mp, ffs_superblock* fs);
void softdep_error(const char* func, int error);
// The mount record of a superblock (null when it is not mounted).
ufsmount* softdep_ump(const ffs_superblock* fs);

// Allocation.
bmsafemap* bmsafemap_lookup(buf* bp);
void softdep_setup_inomapdep(buf* bp, inode* ip, uint32_t newinum);
void softdep_setup_blkmapdep(buf* bp, ffs_superblock* fs, int32_t newblkno);
void softdep_setup_allocdirect(inode* ip, int32_t lbn, int32_t newblkno, int32_t oldblkno, long newsize, long oldsize,
                               buf* bp);
void softdep_setup_allocindir_page(inode* ip, int32_t lbn, buf* bp, int ptrno, int32_t newblkno, int32_t oldblkno,
                                   buf* nbp);
void softdep_setup_allocindir_meta(buf* nbp, inode* ip, buf* bp, int ptrno, int32_t newblkno);
freefrag* newfreefrag(inode* ip, int32_t blkno, long size);
void handle_workitem_freefrag(freefrag* ff);
// A stand-in inode for freeing storage after the file's own inode is gone; off the kernel
// stack, as the work list runs under the callers' deep paths.
inode* temp_inode(vnode* devvp, ffs_superblock* fs, uint32_t ino, uint32_t uid);
void temp_inode_free(inode* tip);
void allocdirect_merge(allocdirect** head, allocdirect* newadp, allocdirect* oldadp);
void free_allocdirect(allocdirect** head, allocdirect* adp, int delay);
void free_allocindir(allocindir* aip, inodedep* inodedep);

// Directory entries.
void softdep_setup_directory_add(buf* bp, inode* dp, off_t diroffset, uint32_t newinum, buf* newdirbp);
void softdep_change_directoryentry_offset(inode* dp, caddr_t base, caddr_t oldloc, caddr_t newloc, int entrysize);
void softdep_setup_remove(buf* bp, inode* dp, inode* ip, int isrmdir);
void softdep_setup_directory_change(buf* bp, inode* dp, inode* ip, uint32_t newinum, int isrmdir);
void softdep_change_linkcnt(inode* ip);
void diradd_inode_written(diradd* dap, inodedep* inodedep);
// A directory inode whose first block's pointer is not yet safe is written with size 0: no
// name may reach the disk for it until a later write carries the block.
bool first_block_pending(const inodedep* id);
bool inode_is_dir(vnode* devvp, uint32_t ino);
// May an entry naming this inode be written: the inode is on disk and, for a directory, so is
// its first block.
bool inode_nameable(inodedep* id, vnode* devvp);
void free_diradd(diradd* dap);
void handle_workitem_remove(dirrem* dirrem);

// Freeing.
void softdep_setup_freeblocks(inode* ip, off_t length);
void softdep_freefile(vnode* pvp, uint32_t ino, uint16_t mode);
void handle_workitem_freeblocks(freeblks* fb);
void handle_workitem_freefile(freefile* fx);
void deallocate_dependencies(buf* bp, inodedep* inodedep);
int check_inode_unwritten(inodedep* inodedep);
int free_inodedep(inodedep* inodedep);

// Writes.
void softdep_disk_io_initiation(buf* bp);
void softdep_disk_write_complete(buf* bp);
void softdep_deallocate_dependencies(buf* bp);
int softdep_count_dependencies(buf* bp, int wantcount);
void softdep_load_inodeblock(inode* ip);
void softdep_update_inodeblock(inode* ip, buf* bp, int waitfor);
void merge_inode_lists(inodedep* inodedep);
void handle_allocdirect_partdone(allocdirect* adp);
void handle_allocindir_partdone(allocindir* aip);

// fsync, flushing, limits.
[[nodiscard]] int softdep_fsync(vnode* vp);
[[nodiscard]] int softdep_sync_metadata(vnode* vp, cred* cr, int waitfor, proc* p);
// The waiting fsync of a new directory that a name in another directory waits for, made with
// that directory held: its blocks, maps and inode go out, but not the new directories its own
// names wait for, whose flush could come back to the one held.
constexpr int FFS_WAIT_NEWDIR = 4;
// Whether the inode still has pointers waiting for their blocks or maps: its last write
// carried the older pointers and size.
bool softdep_inode_pending(inode* ip);
void softdep_fsync_mountdev(vnode* vp);
int getdirtybuf(buf** bpp, int waitfor);
// VFS_VGET for the work soft updates do on behalf of whoever runs it: EDEADLK, without
// waiting, when that process itself holds the inode's vnode locked (a caller up the stack,
// under its directory locks), which a blocking get would take a second time.
int softdep_vget(mount* mp, uint32_t ino, vnode** vpp);
void drain_output(vnode* vp, int islocked);
int request_cleanup(int resource, int islocked);
// No inode or no room left while removed ones wait to be freed: the waiting frees worked off
// now, without waiting for any locked vnode, until what was asked for came free or nothing that
// could free it is left; 1 when it came free.
enum class CleanupFor { Blocks, Inodes };
int softdep_request_cleanup(ufsmount* ump, CleanupFor what);
void clear_remove(proc* p);
void clear_inodedeps(proc* p);
int softdep_slowdown(vnode* vp);
// The tables and the syncer, for the cleanup scans.
proc* softdep_syncer_proc();
u_long softdep_pagedep_hashmask();
pagedep* softdep_pagedep_chain(int i);
u_long softdep_inodedep_hashmask();
inodedep* softdep_inodedep_chain(int i);
inline buf* TailqNextDirty(buf* bp) { return buflists::next(bp); }
// Pushes every soft-update dependency of the mount to the disk: dirty buffers written until
// none carry dependencies and the work list is empty (bounded rounds).
[[nodiscard]] int softdep_flush_all(mount* mp);

}  // namespace rk
