// Looking a name up in a directory: the scan of its 512-byte chunks, the locking protocol of
// the vnode layer (the child locked before the parent is retaken for ".."), and the state a
// create, remove or rename finds in the directory's inode afterwards. A damaged entry is
// reported and never followed; on a writable mount the lookup fails with EIO.
#include "fs/specfs/specfs.h"
#include "fs/ufs/ufs_dir.h"
#include "fs/ufs/ufs_dirops.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/namei.h"
#include "vfs/lookup/vfs_cache.h"

namespace rk {

// A block read from the disk is checked whole once while it stays in the cache. Set, every
// entry a lookup reads is checked again, to catch damage done in memory.
int dirchk = 0;
SYSCTL_INT(_debug, OID_AUTO, dircheck, CTLFLAG_RW, &dirchk, 0);

// Reported only: a damaged entry on a writable mount fails the operation (EIO) instead of
// stopping the system, as the disk is outside input.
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
    bool oldfmt = false;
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
            int spare = ep->d_reclen - (ep->d_ino != 0 ? ufs_dirsiz(ufs_namlen(ep, oldfmt)) : 0);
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
    // A chunk that can give no room the search still wants: its entries change nothing but
    // the end of the useful ones.
    bool passes(const ufs_chunksum& cs) const {
        return status == FOUND || (cs.maxspare < need && (status == COMPACT || cs.spare < need));
    }
};

// The kept chunks of large directories: from 16 chunks on, at most 1 MiB for all of them.
constexpr int kDirsumMinChunks = 16;
constexpr int32_t kDirsumMaxBytes = 1 << 20;
int32_t dirsum_bytes;

// Three bits of the name's hash, as chunk summaries keep them.
struct NameBits {
    uint32_t b[3];
    NameBits(const char* name, int len) {
        uint32_t h = 2166136261u;
        for (int i = 0; i < len; i++) h = (h ^ static_cast<uint8_t>(name[i])) * 16777619u;
        h ^= h >> 15;
        b[0] = h & 511;
        b[1] = (h >> 9) & 511;
        b[2] = (h >> 18) & 511;
    }
    bool in(const ufs_chunksum& cs) const {
        for (uint32_t x : b)
            if ((cs.names[x >> 5] >> (x & 31) & 1) == 0) return false;
        return true;
    }
    void add(ufs_chunksum* cs) const {
        for (uint32_t x : b) cs->names[x >> 5] |= 1u << (x & 31);
    }
};

// Passes over the whole block at off (up to `to`) when every chunk of it is summed up and
// ruled out, and its buffer, checked since it was last read, is still in the cache: the
// summaries were made from that buffer and every change to it since forgot them.
bool pass_block(vnode* vdp, int64_t off, int64_t to, const NameBits& bits, SlotSearch* slot) {
    inode* dp = VTOI(vdp);
    int32_t bsize = dp->i_fs->fs_bsize;
    int64_t end = min(off + bsize, to);
    if ((end + DIRBLKSIZ - 1) / DIRBLKSIZ > dp->i_dirsumlen) return false;
    for (int64_t c = off / DIRBLKSIZ; c * DIRBLKSIZ < end; c++) {
        const ufs_chunksum& cs = dp->i_dirsum[c];
        if (!cs.valid || bits.in(cs) || (slot != nullptr && !slot->passes(cs))) return false;
    }
    buf* bp = incore(vdp, static_cast<daddr_t>(off / bsize));
    if (bp == nullptr || (bp->b_flags & B_INVAL) || bp->b_fsword < end - off) return false;
    if (slot != nullptr) {
        for (int64_t c = off / DIRBLKSIZ; c * DIRBLKSIZ < end; c++) {
            slot->chunk_start();
            if (dp->i_dirsum[c].lastend != 0) slot->enduseful = static_cast<int32_t>(c * DIRBLKSIZ) + dp->i_dirsum[c].lastend;
        }
    }
    return true;
}

// Room to keep a summary of each of dp's chunks, when the directory is large and the budget
// allows; what is kept already stays.
void dirsum_size(inode* dp) {
    int32_t want = static_cast<int32_t>((dp->i_din.di_size + DIRBLKSIZ - 1) / DIRBLKSIZ);
    if (want < kDirsumMinChunks || want <= dp->i_dirsumlen) return;
    int32_t len = want + want / 2;
    int32_t bytes = len * static_cast<int32_t>(sizeof(ufs_chunksum));
    int32_t old = dp->i_dirsumlen * static_cast<int32_t>(sizeof(ufs_chunksum));
    if (dirsum_bytes - old + bytes > kDirsumMaxBytes) return;
    auto* sums = static_cast<ufs_chunksum*>(malloc(static_cast<unsigned long>(bytes), M_FFSNODE, M_NOWAIT | M_ZERO));
    if (sums == nullptr) return;
    if (dp->i_dirsum != nullptr) memcpy(sums, dp->i_dirsum, static_cast<size_t>(old));
    ufs_dirsum_free(dp);
    dp->i_dirsum = sums;
    dp->i_dirsumlen = len;
    dirsum_bytes += bytes;
}

}  // namespace

void ufs_dirsum_forget(inode* dp, int64_t off) {
    int64_t c = off / DIRBLKSIZ;
    if (off >= 0 && c < dp->i_dirsumlen) dp->i_dirsum[c].valid = false;
}

void ufs_dirsum_free(inode* dp) {
    if (dp->i_dirsum == nullptr) return;
    dirsum_bytes -= dp->i_dirsumlen * static_cast<int32_t>(sizeof(ufs_chunksum));
    free(dp->i_dirsum, M_FFSNODE);
    dp->i_dirsum = nullptr;
    dp->i_dirsumlen = 0;
}

namespace {

// True when every entry of the 512-byte chunk at c is sound and they chain to its end.
bool chunk_sound(const char* c, bool oldfmt) {
    for (int at = 0; at < DIRBLKSIZ;) {
        const auto* ep = reinterpret_cast<const ufs_direct*>(c + at);
        // Quiet: a damaged chunk is taken entry by entry next, and reported there.
        if (ufs_direntcheck(ep, DIRBLKSIZ - at, oldfmt) != ufs_direntfault::none) return false;
        at += ep->d_reclen;
    }
    return true;
}

// Bytes from the start of bp's block, up to end, that hold only sound chunks. A block is
// checked once while it stays in the cache (the buffer forgets it when read again or
// resized; the directory code's own changes keep entries sound); the first damaged chunk
// stops the check, and the scan takes it and what follows entry by entry.
int sound_prefix(buf* bp, int end, bool oldfmt) {
    end = min(end, static_cast<int>(bp->b_bcount)) & ~(DIRBLKSIZ - 1);
    int at = bp->b_fsword;
    while (at < end && chunk_sound(bp->b_data + at, oldfmt)) at += DIRBLKSIZ;
    if (at > bp->b_fsword) bp->b_fsword = at;
    return at;
}

// Two names of length len: the last byte first, where names made in sequence differ.
inline bool same_name(const char* a, const char* b, int len) {
    if (len == 0) return true;
    if (a[len - 1] != b[len - 1]) return false;
    for (int i = 0; i < len - 1; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Finds name in directory vdp between from and to; ENOENT when absent, EIO for damage on a
// writable mount. With slot, also looks for room for the name on the way.
int dir_scan(vnode* vdp, const char* name, int namlen, int64_t from, int64_t to, ScanResult* res,
             SlotSearch* slot = nullptr) {
    inode* dp = VTOI(vdp);
    bool oldfmt = ufs_olddirfmt(vdp);
    bool ro = (vdp->v_mount->mnt_flag & MNT_RDONLY) != 0;
    int lenbyte = oldfmt ? offsetof(ufs_direct, d_type) : offsetof(ufs_direct, d_namlen);
    int32_t bmask = dp->i_fs->fs_bsize - 1;
    NameBits bits(name, namlen);
    dirsum_size(dp);
    buf* bp = nullptr;
    int64_t blockstart = 0, soundend = 0;
    int32_t prev = 0;
    int error = ENOENT;
    for (int64_t off = from; off < to;) {
        if ((off & bmask) == 0 || bp == nullptr) {
            if (bp != nullptr) brelse(bp);
            bp = nullptr;
            if ((off & bmask) == 0 && dirchk == 0 && pass_block(vdp, off, to, bits, slot)) {
                off = min(off + bmask + 1, to);
                continue;
            }
            if ((error = ffs_blkatoff(vdp, off, nullptr, &bp)) != 0) return error;
            error = ENOENT;
            blockstart = off & ~int64_t{bmask};
            // Read anew: what is kept of its chunks may not be what it holds.
            if (bp->b_fsword == 0)
                for (int64_t c = blockstart; c < blockstart + bp->b_bcount; c += DIRBLKSIZ) ufs_dirsum_forget(dp, c);
            soundend = blockstart;
            if (dirchk == 0)
                soundend += sound_prefix(bp, static_cast<int>(min(to - blockstart, int64_t{bmask} + 1)), oldfmt);
        }
        auto entry_at = [&](int64_t o) { return reinterpret_cast<const ufs_direct*>(bp->b_data + (o - blockstart)); };
        if (off < soundend) {
            // Checked chunks: no entry needs its own check. A whole chunk whose summary rules
            // it out is passed over; one without a summary gets one on the way.
            int64_t lim = min(soundend, to);
            const ufs_direct* found = nullptr;
            ufs_chunksum* making = nullptr;
            ufs_chunksum acc;
            for (; off < lim;) {
                int32_t in = static_cast<int32_t>(off & (DIRBLKSIZ - 1));
                if (in == 0) {
                    prev = static_cast<int32_t>(off);
                    if (slot != nullptr) slot->chunk_start();
                    int64_t c = off / DIRBLKSIZ;
                    if (c < dp->i_dirsumlen && off + DIRBLKSIZ <= lim) {
                        ufs_chunksum& cs = dp->i_dirsum[c];
                        if (!cs.valid) {
                            making = &cs;
                            acc = {};
                        } else if (!bits.in(cs) && (slot == nullptr || slot->passes(cs))) {
                            if (slot != nullptr && cs.lastend != 0) slot->enduseful = static_cast<int32_t>(off) + cs.lastend;
                            off += DIRBLKSIZ;
                            continue;
                        }
                    }
                }
                const ufs_direct* ep = entry_at(off);
                int len = reinterpret_cast<const uint8_t*>(ep)[lenbyte];
                if (len == namlen && ep->d_ino != 0 && same_name(ep->d_name, name, namlen)) {
                    found = ep;
                    break;
                }
                if (slot != nullptr) slot->entry(ep, static_cast<int32_t>(off));
                if (making != nullptr) {
                    int spare = ep->d_reclen;
                    if (ep->d_ino != 0) {
                        spare -= ufs_dirsiz(len);
                        NameBits(ep->d_name, len).add(&acc);
                        acc.lastend = static_cast<uint16_t>(in + ep->d_reclen);
                    }
                    if (spare > 0) {
                        acc.spare = static_cast<uint16_t>(acc.spare + spare);
                        if (spare > acc.maxspare) acc.maxspare = static_cast<uint16_t>(spare);
                    }
                }
                prev = static_cast<int32_t>(off);
                off += ep->d_reclen;
                if (making != nullptr && (off & (DIRBLKSIZ - 1)) == 0) {
                    acc.valid = true;
                    *making = acc;
                    making = nullptr;
                }
            }
            if (found != nullptr) {
                *res = {found->d_ino, static_cast<int32_t>(off), prev, found->d_reclen};
                error = 0;
                break;
            }
            continue;
        }
        if ((off & (DIRBLKSIZ - 1)) == 0) {
            prev = static_cast<int32_t>(off);
            if (slot != nullptr) slot->chunk_start();
        }
        const ufs_direct* ep = entry_at(off);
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

// A plain lookup or a removal starts in the chunk where the last one ended (names looked up
// or removed in directory order cost one entry each), then wraps to the start. Names are
// unique, so where the search starts changes only its cost.
int dir_search(vnode* vdp, componentname* cnp, ScanResult* res, SlotSearch* slot) {
    inode* dp = VTOI(vdp);
    auto size = static_cast<int64_t>(dp->i_din.di_size);
    bool hinted = cnp->cn_nameiop == LOOKUP || cnp->cn_nameiop == DELETE;
    int64_t start = 0;
    if (hinted && dp->i_diroff > 0 && dp->i_diroff < size &&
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
    if (hinted && (cnp->cn_flags & ISLASTCN)) dp->i_diroff = res->offset & ~(DIRBLKSIZ - 1);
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
    slot.oldfmt = ufs_olddirfmt(vdp);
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

int ufs_dirnames(vnode* vdp, const componentname* cnp, uint32_t* ino) {
    inode* dp = VTOI(vdp);
    int64_t end = (static_cast<int64_t>(dp->i_din.di_size) + DIRBLKSIZ - 1) & ~int64_t{DIRBLKSIZ - 1};
    ScanResult r;
    int error = dir_scan(vdp, cnp->cn_nameptr, cnp->cn_namelen, 0, end, &r);
    *ino = error == 0 ? r.ino : 0;
    return error;
}

}  // namespace rk
