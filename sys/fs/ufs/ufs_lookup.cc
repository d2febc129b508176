// Looking a name up in a directory: the scan of its 512-byte chunks, the locking protocol of
// the vnode layer (the child locked before the parent is retaken for ".."), and the state a
// create, remove or rename finds in the directory's inode afterwards. A damaged entry is
// reported and never followed; on a writable mount the lookup fails with EIO.
#include "fs/specfs/specfs.h"
#include "fs/ufs/ufs_dir.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/errno.h"
#include "kern/proc/ucred.h"
#include "kern/systm.h"
#include "vfs/buf.h"
#include "vfs/namei.h"
#include "vfs/vfs_cache.h"

namespace rk {

void ufs_dirbad(inode* ip, off_t offset, const char* how) {
    printf("%s: bad dir ino %u at offset %lld: %s\n", ip->i_fs->fs_fsmnt, ip->i_number,
           static_cast<long long>(offset), how);
}

namespace {

struct ScanResult {
    uint32_t ino = 0;
    int32_t offset = 0;   // of the entry
    int32_t prevoff = 0;  // of the entry before it in its chunk
    int32_t reclen = 0;
};

// The room a create looks for on its way through the directory: one entry with enough spare
// room, else the first run of spare room inside one chunk that adds up to enough (entered by
// compacting the run). Also where the last used entry ends, past which the directory is unused.
struct SlotSearch {
    enum Status { NONE, COMPACT, FOUND };
    int need = 0;
    Status status = NONE;
    int32_t offset = -1;
    int32_t size = 0;
    int32_t freespace = 0;
    int32_t enduseful = 0;

    void chunk_start() {
        if (status != NONE) return;
        offset = -1;
        freespace = 0;
    }
    void entry(const ufs_direct* ep, int32_t off) {
        if (status != FOUND) {
            int spare = ep->d_reclen - (ep->d_ino != 0 ? ufs_dirsiz(ep->d_namlen) : 0);
            if (spare >= need) {
                status = FOUND;
                offset = off;
                size = ep->d_reclen;
            } else if (spare > 0 && status == NONE) {
                if (offset == -1) offset = off;
                freespace += spare;
                if (freespace >= need) {
                    status = COMPACT;
                    size = off + ep->d_reclen - offset;
                }
            }
        }
        if (ep->d_ino != 0) enduseful = off + ep->d_reclen;
    }
};

// Finds name in directory vdp between from and to; ENOENT when absent, EIO for damage on a
// writable mount. With slot, also looks for room for the name on the way.
int dir_scan(vnode* vdp, const char* name, int namlen, int64_t from, int64_t to, ScanResult* res,
             SlotSearch* slot = nullptr) {
    inode* dp = VTOI(vdp);
    bool oldfmt = vdp->v_mount->mnt_maxsymlinklen <= 0;
    bool ro = (vdp->v_mount->mnt_flag & MNT_RDONLY) != 0;
    int32_t bmask = dp->i_fs->fs_bsize - 1;
    buf* bp = nullptr;
    int32_t prev = 0;
    int error = ENOENT;
    for (int64_t off = from; off < to;) {
        if ((off & bmask) == 0 || bp == nullptr) {
            if (bp != nullptr) brelse(bp);
            bp = nullptr;
            if ((error = ffs_blkatoff(vdp, off, nullptr, &bp)) != 0) return error;
            error = ENOENT;
        }
        if ((off & (DIRBLKSIZ - 1)) == 0) {
            prev = static_cast<int32_t>(off);
            if (slot != nullptr) slot->chunk_start();
        }
        const auto* ep = reinterpret_cast<const ufs_direct*>(bp->b_data + (off & bmask));
        int room = DIRBLKSIZ - static_cast<int>(off & (DIRBLKSIZ - 1));
        if (ufs_dirbadentry(ep, room, oldfmt)) {
            ufs_dirbad(dp, off, "mangled entry");
            if (!ro) {
                error = EIO;
                break;
            }
            off += room;
            continue;
        }
        int len = ufs_namlen(ep, oldfmt);
        if (ep->d_ino != 0 && len == namlen && memcmp(ep->d_name, name, static_cast<size_t>(namlen)) == 0) {
            *res = {ep->d_ino, static_cast<int32_t>(off), prev, ep->d_reclen};
            error = 0;
            break;
        }
        if (slot != nullptr) slot->entry(ep, static_cast<int32_t>(off));
        prev = static_cast<int32_t>(off);
        off += ep->d_reclen;
    }
    if (bp != nullptr) brelse(bp);
    return error;
}

// A plain lookup starts in the chunk where the last one ended (names looked up in directory
// order cost one entry each), then wraps to the start.
int dir_search(vnode* vdp, componentname* cnp, ScanResult* res, SlotSearch* slot) {
    inode* dp = VTOI(vdp);
    auto size = static_cast<int64_t>(dp->i_din.di_size);
    int64_t start = 0;
    if (cnp->cn_nameiop == LOOKUP && dp->i_diroff > 0 && dp->i_diroff < size &&
        (dp->i_diroff & (DIRBLKSIZ - 1)) == 0) {
        start = dp->i_diroff;
    }
    // The last chunk is scanned whole: an entry past a size too small is found and mended.
    int64_t end = (size + DIRBLKSIZ - 1) & ~int64_t{DIRBLKSIZ - 1};
    int error = dir_scan(vdp, cnp->cn_nameptr, cnp->cn_namelen, start, end, res, slot);
    if (error == ENOENT && start != 0) {
        error = dir_scan(vdp, cnp->cn_nameptr, cnp->cn_namelen, 0, start, res);
    }
    if (error != 0) return error;
    int64_t entry_end = res->offset + ufs_dirsiz(cnp->cn_namelen);
    if (entry_end > size) {
        ufs_dirbad(dp, res->offset, "i_size too small");
        dp->i_din.di_size = static_cast<uint64_t>(entry_end);
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
    }
    if (cnp->cn_nameiop == LOOKUP && (cnp->cn_flags & ISLASTCN)) dp->i_diroff = res->offset & ~(DIRBLKSIZ - 1);
    return 0;
}

// The vnode of ino found in pdp, by the locking protocol; pdp stays locked only when asked.
int get_child(vnode* vdp, uint32_t ino, componentname* cnp, bool keep_parent, vnode** vpp) {
    inode* dp = VTOI(vdp);
    proc* p = cnp->cn_proc;
    if (cnp->cn_flags & ISDOTDOT) {
        (void)VOP_UNLOCK(vdp, 0, p);
        cnp->cn_flags |= PDIRUNLOCK;
        if (int error = VFS_VGET(vdp->v_mount, ino, vpp); error != 0) {
            if (vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, p) == 0) cnp->cn_flags &= ~PDIRUNLOCK;
            return error;
        }
        if (keep_parent) {
            if (int error = vn_lock(vdp, LK_EXCLUSIVE, p); error != 0) {
                vput(*vpp);
                *vpp = nullptr;
                return error;
            }
            cnp->cn_flags &= ~PDIRUNLOCK;
        }
        return 0;
    }
    if (dp->i_number == ino) {
        vref(vdp);
        *vpp = vdp;
        return 0;
    }
    if (int error = VFS_VGET(vdp->v_mount, ino, vpp); error != 0) return error;
    // In a sticky directory only the superuser and the owners of the directory or the file
    // remove a name.
    cred* cr = cnp->cn_cred;
    if ((cnp->cn_flags & ISLASTCN) && cnp->cn_nameiop == DELETE && (dp->i_din.di_mode & ISVTX) && cr != nullptr &&
        cr != FSCRED && cr->cr_uid != 0 && static_cast<uint32_t>(cr->cr_uid) != dp->i_din.di_uid &&
        static_cast<uint32_t>(cr->cr_uid) != VTOI(*vpp)->i_din.di_uid) {
        vput(*vpp);
        *vpp = nullptr;
        return EPERM;
    }
    if (!keep_parent) {
        (void)VOP_UNLOCK(vdp, 0, p);
        cnp->cn_flags |= PDIRUNLOCK;
    }
    return 0;
}

// Leaves where the name goes for the ufs_direnter that follows: a new chunk at the end
// (i_count 0), or the run [i_offset, i_offset + i_count) of one chunk to compact; i_endoff is
// the end of the last chunk still in use, beyond which ufs_direnter gives the directory back.
// A whiteout of the name is replaced in place.
void set_slot(inode* dp, const SlotSearch& slot, const ScanResult* whiteout) {
    auto size = static_cast<int32_t>(dp->i_din.di_size);
    int32_t enduseful = slot.enduseful;
    if (whiteout != nullptr) {
        dp->i_offset = whiteout->offset;
        dp->i_count = whiteout->reclen;
        enduseful = size;
    } else if (slot.status == SlotSearch::NONE) {
        dp->i_offset = (size + DIRBLKSIZ - 1) & ~(DIRBLKSIZ - 1);
        dp->i_count = 0;
        enduseful = dp->i_offset;
    } else {
        dp->i_offset = slot.offset;
        dp->i_count = slot.size;
        enduseful = max(enduseful, slot.offset + slot.size);
    }
    dp->i_endoff = (enduseful + DIRBLKSIZ - 1) & ~(DIRBLKSIZ - 1);
}

}  // namespace

int ufs_lookup(void* v) {
    auto* ap = static_cast<vop_lookup_args*>(v);
    vnode* vdp = ap->a_dvp;
    componentname* cnp = ap->a_cnp;
    inode* dp = VTOI(vdp);
    *ap->a_vpp = nullptr;
    if (vdp->v_type != VDIR) return ENOTDIR;
    if (int error = VOP_ACCESS(vdp, VEXEC, cnp->cn_cred, cnp->cn_proc); error != 0) return error;
    bool last = (cnp->cn_flags & ISLASTCN) != 0;
    bool keep_parent = last && (cnp->cn_flags & LOCKPARENT);
    uint32_t op = cnp->cn_nameiop;
    bool ro = (vdp->v_mount->mnt_flag & MNT_RDONLY) != 0;
    if (last && ro && (op == DELETE || op == RENAME)) return EROFS;
    // The operation that follows reads the name: namei keeps its buffer.
    if (last && op != LOOKUP) cnp->cn_flags |= SAVENAME;
    if (cnp->cn_namelen > UFS_MAXNAMLEN) return ENAMETOOLONG;

    ScanResult r;
    bool creating = last && (op == CREATE || op == RENAME);
    SlotSearch slot;
    slot.need = ufs_dirsiz(cnp->cn_namelen);
    int error = dir_search(vdp, cnp, &r, creating ? &slot : nullptr);
    if (error == ENOENT || (error == 0 && r.ino == FFS_WINO)) {
        bool whiteout = error == 0;
        if (whiteout) cnp->cn_flags |= ISWHITEOUT;
        // Removing the whiteout itself: the entry is where it was found.
        bool unwhiteout = last && op == DELETE && whiteout && (cnp->cn_flags & DOWHITEOUT);
        if (unwhiteout) {
            if (dp->i_effnlink == 0) return ENOENT;
            if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, cnp->cn_proc)) != 0) return error;
            dp->i_offset = r.offset;
            dp->i_count = r.offset - r.prevoff;
            dp->i_reclen = r.reclen;
            dp->i_endoff = 0;
            if (!keep_parent) {
                (void)VOP_UNLOCK(vdp, 0, cnp->cn_proc);
                cnp->cn_flags |= PDIRUNLOCK;
            }
            return EJUSTRETURN;
        }
        if (creating) {
            if (ro) return EROFS;
            // A removed directory takes no new names: they would go with its blocks.
            if (dp->i_effnlink == 0) return ENOENT;
            if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, cnp->cn_proc)) != 0) return error;
            set_slot(dp, slot, whiteout ? &r : nullptr);
            if (!keep_parent) {
                (void)VOP_UNLOCK(vdp, 0, cnp->cn_proc);
                cnp->cn_flags |= PDIRUNLOCK;
            }
            return EJUSTRETURN;
        }
        if ((cnp->cn_flags & MAKEENTRY) && op != CREATE) cache_enter(vdp, nullptr, cnp);
        return ENOENT;
    }
    if (error != 0) return error;
    dp->i_ino = r.ino;
    dp->i_offset = r.offset;
    dp->i_count = r.offset - r.prevoff;
    dp->i_reclen = r.reclen;
    if (last && (op == DELETE || op == RENAME)) {
        if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, cnp->cn_proc)) != 0) return error;
        if (op == RENAME && dp->i_number == r.ino) return EISDIR;
    }
    error = get_child(vdp, r.ino, cnp, keep_parent, ap->a_vpp);
    // Found names go into the name cache, which lookups and __getcwd read first.
    if (error == 0 && (cnp->cn_flags & MAKEENTRY)) cache_enter(vdp, *ap->a_vpp, cnp);
    return error;
}

}  // namespace rk
