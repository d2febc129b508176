// Directory changes: names entered where the lookup found room (the spare room of a run of
// entries in one chunk squeezed together, else a new chunk at the end), the unused tail given
// back, removal by merging into the previous entry, rewriting an entry's inode,
// the emptiness test, and the bounded climb of rename's ancestry test. Without soft updates
// every change is written, or a removal queued in order, before the caller goes on, so a name
// never reaches the disk before its inode nor stays there after it.
#include "fs/ufs/ufs_dirops.h"
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/namei.h"

namespace rk {

ufs_newentry::ufs_newentry(uint32_t ino, uint8_t type, const componentname* cnp)
    : d_(static_cast<ufs_direct*>(malloc(sizeof(ufs_direct), M_TEMP, M_WAITOK))) {
    memset(d_, 0, sizeof *d_);
    d_->d_ino = ino;
    d_->d_namlen = static_cast<uint8_t>(cnp->cn_namelen);
    memcpy(d_->d_name, cnp->cn_nameptr, static_cast<size_t>(cnp->cn_namelen));
    d_->d_type = type;
}

void ufs_makedirentry(const inode* ip, const componentname* cnp, ufs_direct* newdir) {
    memset(newdir, 0, sizeof *newdir);
    newdir->d_ino = ip->i_number;
    memcpy(newdir->d_name, cnp->cn_nameptr, static_cast<size_t>(cnp->cn_namelen));
    if (ufs_olddirfmt(ip->i_vnode)) {
        newdir->d_type = static_cast<uint8_t>(cnp->cn_namelen);  // the low byte of the u16 length
    } else {
        newdir->d_namlen = static_cast<uint8_t>(cnp->cn_namelen);
        newdir->d_type = ufs_iftodt(ip->i_din.di_mode);
    }
}

ufs_newentry::ufs_newentry(const inode* ip, const componentname* cnp)
    : d_(static_cast<ufs_direct*>(malloc(sizeof(ufs_direct), M_TEMP, M_WAITOK))) {
    ufs_makedirentry(ip, cnp, d_);
}

ufs_newentry::~ufs_newentry() { free(d_, M_TEMP); }

namespace {

void put_entry(char* at, const ufs_direct* e, uint16_t reclen, bool old) {
    int size = ufs_dirsiz(ufs_namlen(e, old));
    memcpy(at, e, static_cast<size_t>(size));
    reinterpret_cast<ufs_direct*>(at)->d_reclen = reclen;
}

// Bytes an entry keeps when its spare room is squeezed out: a free one keeps none.
int used_size(const ufs_direct* ep, bool old) { return ep->d_ino != 0 ? ufs_dirsiz(ufs_namlen(ep, old)) : 0; }

// A whiteout of the new name gives its place to it.
bool reusable(const ufs_direct* ep, const ufs_direct* newdir, bool old) {
    int len = ufs_namlen(newdir, old);
    return ep->d_ino == 0 || (ep->d_ino == FFS_WINO && ufs_namlen(ep, old) == len &&
                              memcmp(ep->d_name, newdir->d_name, static_cast<size_t>(len)) == 0);
}

// True when the slot of `len` bytes at base (offset `at` in the directory) is a chain of sound
// entries ending exactly at its end, with room for need bytes once compacted. Checked before
// anything moves, so a slot that does not hold leaves the block as it was.
bool slot_holds(const char* base, int32_t at, int len, int need, const ufs_direct* newdir, bool old) {
    if (len <= 0 || (at & (DIRBLKSIZ - 1)) + len > DIRBLKSIZ) return false;
    int spare = 0;
    const ufs_direct* last = nullptr;
    for (int loc = 0; loc < len;) {
        const auto* ep = reinterpret_cast<const ufs_direct*>(base + loc);
        if (ufs_dirbadentry(ep, DIRBLKSIZ - ((at + loc) & (DIRBLKSIZ - 1)), old) || ep->d_reclen > len - loc)
            return false;
        spare += ep->d_reclen - used_size(ep, old);
        last = ep;
        loc += ep->d_reclen;
    }
    return spare + (reusable(last, newdir, old) ? used_size(last, old) : 0) >= need;
}

// Squeezes the spare room of the slot's entries to its end, moving each used entry down to
// just after the one before (soft updates move their records with them); the entry last in
// the slot, where the new one goes or after which it goes.
ufs_direct* compact_slot(inode* dp, char* base, int len, int* dsizep, int* spacefreep) {
    bool soft = DOINGSOFTDEP(ITOV(dp));
    bool old = ufs_olddirfmt(ITOV(dp));
    auto* ep = reinterpret_cast<ufs_direct*>(base);
    int dsize = used_size(ep, old);
    int spacefree = ep->d_reclen - dsize;
    for (int loc = ep->d_reclen; loc < len;) {
        auto* nep = reinterpret_cast<ufs_direct*>(base + loc);
        ep->d_reclen = static_cast<uint16_t>(dsize);
        ep = reinterpret_cast<ufs_direct*>(reinterpret_cast<char*>(ep) + dsize);
        loc += nep->d_reclen;  // read before the move may overwrite it
        if (nep->d_ino == 0) {
            spacefree += nep->d_reclen;
            ep->d_ino = 0;
            dsize = 0;
            continue;
        }
        dsize = ufs_dirsiz(ufs_namlen(nep, old));
        spacefree += nep->d_reclen - dsize;
        if (soft)
            softdep_change_directoryentry_offset(dp, base, reinterpret_cast<caddr_t>(nep), reinterpret_cast<caddr_t>(ep),
                                                 dsize);
        else
            memmove(ep, nep, static_cast<size_t>(dsize));
    }
    *dsizep = dsize;
    *spacefreep = spacefree;
    return ep;
}

// A new chunk at the end of the directory holding only newdir.
int append_chunk(vnode* dvp, ufs_direct* newdir, cred* cr, buf* newdirbp) {
    inode* dp = VTOI(dvp);
    ffs_superblock* fs = dp->i_fs;
    auto size = static_cast<int64_t>(dp->i_din.di_size);
    if (size % DIRBLKSIZ != 0) panic("ufs_direnter: newblk");  // ufs_direnter refused it
    ufs_dirsum_forget(dp, size);
    // A chunk inside a fragment run already allocated gets no allocation record to hold the
    // new size back: with soft updates its block is written first.
    bool inplace = blkoff(fs, size) != 0 && blkoff(fs, size) + DIRBLKSIZ <= fragroundup(fs, blkoff(fs, size));
    buf* bp;
    if (int error = ffs_balloc(dvp, size, DIRBLKSIZ, cr, BA_CLRBUF, &bp); error != 0) {
        if (newdirbp != nullptr) bdwrite(newdirbp);
        return error;
    }
    dp->i_din.di_size = static_cast<uint64_t>(size + DIRBLKSIZ);
    put_entry(bp->b_data + blkoff(fs, size), newdir, DIRBLKSIZ, ufs_olddirfmt(dvp));
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    if (DOINGSOFTDEP(dvp)) {
        for (int64_t c = blkoff(fs, size) + DIRBLKSIZ; c < bp->b_bcount; c += DIRBLKSIZ)
            reinterpret_cast<ufs_direct*>(bp->b_data + c)->d_reclen = DIRBLKSIZ;
        softdep_setup_directory_add(bp, dp, size, newdir->d_ino, newdirbp);
        if (inplace) {
            if (int error = bwrite(bp); error != 0) return error;
        } else {
            bdwrite(bp);
        }
        return ffs_update(dvp, false);
    }
    int error = bwrite(bp);
    if (int e = ffs_update(dvp, true); e != 0 && error == 0) error = e;
    return error;
}

}  // namespace

int ufs_direnter(vnode* dvp, vnode* tvp, ufs_direct* newdir, cred* cr, buf* newdirbp) {
    inode* dp = VTOI(dvp);
    bool old = ufs_olddirfmt(dvp);
    int need = ufs_dirsiz(ufs_namlen(newdir, old));
    auto size = static_cast<int64_t>(dp->i_din.di_size);
    auto fail = [&](buf* bp, const char* how) {
        if (bp != nullptr) brelse(bp);
        if (newdirbp != nullptr) bdwrite(newdirbp);
        ufs_dirbad(dp, dp->i_offset, how);
        return EIO;
    };
    if (size % DIRBLKSIZ != 0) return fail(nullptr, "size not a whole number of chunks");
    if (dp->i_count == 0) {
        if (dp->i_offset != size) return fail(nullptr, "new chunk not at the end");
        return append_chunk(dvp, newdir, cr, newdirbp);
    }
    if (dp->i_offset < 0 || dp->i_offset + static_cast<int64_t>(dp->i_count) > size)
        return fail(nullptr, "slot outside the directory");
    ufs_dirsum_forget(dp, dp->i_offset);
    buf* bp;
    char* base;
    if (int error = ffs_blkatoff(dvp, dp->i_offset, &base, &bp); error != 0) {
        if (newdirbp != nullptr) bdwrite(newdirbp);
        return error;
    }
    if (!slot_holds(base, dp->i_offset, dp->i_count, need, newdir, old)) return fail(bp, "slot does not hold the name");
    int dsize, spacefree;
    ufs_direct* ep = compact_slot(dp, base, dp->i_count, &dsize, &spacefree);
    char* at = reinterpret_cast<char*>(ep);
    // slot_holds made sure of the room before anything moved.
    if (reusable(ep, newdir, old)) {
        if (spacefree + dsize < need) panic("ufs_direnter: compact1");
        put_entry(at, newdir, static_cast<uint16_t>(spacefree + dsize), old);
    } else {
        if (spacefree < need) panic("ufs_direnter: compact2");
        ep->d_reclen = static_cast<uint16_t>(dsize);
        at += dsize;
        put_entry(at, newdir, static_cast<uint16_t>(spacefree), old);
    }
    int error = 0;
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    if (DOINGSOFTDEP(dvp)) {
        softdep_setup_directory_add(bp, dp, dp->i_offset + (at - base), newdir->d_ino, newdirbp);
        bdwrite(bp);
    } else {
        error = bwrite(bp);
    }
    // Chunks past the last name in use go back. The name is in by now, so a failed cut is
    // not the caller's failure. The directory stays held throughout: where the flush soft
    // updates make first would have to let it go (for a new subdirectory another process
    // holds), the cut is given up, as another name may land past its end meanwhile. The new
    // vnode is unlocked meanwhile, as that flush may need to lock it.
    if (error == 0 && dp->i_endoff != 0 && dp->i_endoff < static_cast<int64_t>(dp->i_din.di_size)) {
        proc* p = curproc;
        if (tvp != nullptr) (void)VOP_UNLOCK(tvp, 0, p);
        dp->i_flag |= IN_KEEPHELD;
        (void)ffs_truncate(dvp, dp->i_endoff, IO_SYNC, cr);
        dp->i_flag &= ~IN_KEEPHELD;
        if (tvp != nullptr) (void)vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY, p);
    }
    return error;
}

int ufs_dirremove(vnode* dvp, inode* ip, bool isrmdir) {
    inode* dp = VTOI(dvp);
    buf* bp;
    char* at;
    ufs_dirsum_forget(dp, dp->i_offset);
    if (int error = ffs_blkatoff(dvp, dp->i_offset - dp->i_count, &at, &bp); error != 0) return error;
    auto* ep = reinterpret_cast<ufs_direct*>(at);
    if (dp->i_count == 0) ep->d_ino = 0;
    else ep->d_reclen = static_cast<uint16_t>(ep->d_reclen + dp->i_reclen);
    if (DOINGSOFTDEP(dvp)) {
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
        if (ip != nullptr) {
            ip->i_effnlink--;
            softdep_change_linkcnt(ip);
            softdep_setup_remove(bp, dp, ip, isrmdir);
        }
        if (softdep_slowdown(dvp)) return VOP_BWRITE(bp->b_vp, bp);
        bdwrite(bp);
        return 0;
    }
    if (ip != nullptr) {
        ip->i_effnlink--;
        ip->i_din.di_nlink--;
        ip->i_flag |= IN_CHANGE;
    }
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    // Ordered, not waited for: the inode's lower link count is written after this and cannot
    // pass it on the way to the disk, so no name outlives its inode's count there.
    return bowrite(bp);
}

int ufs_dirrewrite(inode* dp, inode* oip, uint32_t newino, uint8_t newtype, int isrmdir) {
    buf* bp;
    char* at;
    ufs_dirsum_forget(dp, dp->i_offset);
    if (int error = ffs_blkatoff(ITOV(dp), dp->i_offset, &at, &bp); error != 0) return error;
    auto* ep = reinterpret_cast<ufs_direct*>(at);
    ep->d_ino = newino;
    // The old format keeps the name's length where the type goes.
    if (!ufs_olddirfmt(ITOV(dp))) ep->d_type = newtype;
    oip->i_effnlink--;
    if (DOINGSOFTDEP(ITOV(dp))) {
        softdep_change_linkcnt(oip);
        softdep_setup_directory_change(bp, dp, oip, newino, isrmdir);
        dp->i_flag |= IN_CHANGE | IN_UPDATE;
        bdwrite(bp);
        return 0;
    }
    oip->i_din.di_nlink--;
    oip->i_flag |= IN_CHANGE;
    dp->i_flag |= IN_CHANGE | IN_UPDATE;
    return bwrite(bp);
}

bool ufs_dirempty(inode* ip, uint32_t parentino) {
    ffs_superblock* fs = ip->i_fs;
    bool old = ufs_olddirfmt(ITOV(ip));
    auto size = static_cast<int64_t>(ip->i_din.di_size);
    for (int64_t off = 0; off < size;) {
        buf* bp;
        if (ffs_blkatoff(ITOV(ip), off - blkoff(fs, off), nullptr, &bp) != 0) return false;
        int64_t in = blkoff(fs, off);
        auto* ep = reinterpret_cast<ufs_direct*>(bp->b_data + in);
        int room = DIRBLKSIZ - static_cast<int>(off % DIRBLKSIZ);
        bool bad = in >= bp->b_bcount || ufs_dirbadentry(ep, room, old);
        int len = bad ? 0 : ufs_namlen(ep, old);
        bool other = !bad && ep->d_ino != 0 && ep->d_ino != FFS_WINO &&
                     !(len == 1 && ep->d_name[0] == '.' && ep->d_ino == ip->i_number) &&
                     !(len == 2 && ep->d_name[0] == '.' && ep->d_name[1] == '.' && ep->d_ino == parentino);
        int reclen = bad ? 0 : ep->d_reclen;
        brelse(bp);
        if (bad || other) return false;
        off += reclen;
    }
    return true;
}

int ufs_checkpath(inode* source, inode* target) {
    vnode* vp = ITOV(target);
    ffs_superblock* fs = target->i_fs;
    int error = 0;
    if (target->i_number == source->i_number) {
        error = EEXIST;
    } else {
        // Each step climbs one ".."; a chain longer than the inode table can only be a cycle.
        int64_t steps = static_cast<int64_t>(fs->fs_ncg) * fs->fs_ipg;
        for (uint32_t ino = target->i_number; ino != FFS_ROOTINO;) {
            if (steps-- <= 0) {
                ufs_dirbad(VTOI(vp), 0, "\"..\" chain does not reach the root");
                error = EIO;
                break;
            }
            buf* bp;
            if (vp->v_type != VDIR) {
                error = ENOTDIR;
                break;
            }
            if ((error = ffs_blkatoff(vp, 0, nullptr, &bp)) != 0) break;
            auto* dot = reinterpret_cast<ufs_direct*>(bp->b_data);
            auto* dotdot = reinterpret_cast<ufs_direct*>(bp->b_data + (dot->d_reclen & 0x1fc));
            bool old = ufs_olddirfmt(vp);
            bool ok = !ufs_dirbadentry(dot, DIRBLKSIZ, old) && dot->d_reclen < DIRBLKSIZ &&
                      !ufs_dirbadentry(dotdot, DIRBLKSIZ - dot->d_reclen, old) && ufs_namlen(dotdot, old) == 2 &&
                      dotdot->d_name[0] == '.' && dotdot->d_name[1] == '.';
            uint32_t up = dotdot->d_ino;
            brelse(bp);
            if (!ok) {
                printf("checkpath: .. not a directory\n");
                error = ENOTDIR;
                break;
            }
            if (up == source->i_number) {
                error = EINVAL;
                break;
            }
            if (up == FFS_ROOTINO) break;
            vput(vp);
            vp = nullptr;
            if ((error = VFS_VGET(ITOV(source)->v_mount, up, &vp)) != 0) break;
            ino = up;
        }
    }
    if (vp != nullptr) vput(vp);
    return error;
}

}  // namespace rk
