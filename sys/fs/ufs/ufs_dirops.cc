// Directory changes: names entered in free or spare room of a chunk (a new chunk at the end
// when none has room), removal by merging into the previous entry, rewriting an entry's inode,
// the emptiness test, and the bounded climb of rename's ancestry test. Every change is written
// before the caller goes on, so a name never reaches the disk before its inode.
#include "fs/ufs/ufs_dirops.h"
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "vfs/buf.h"
#include "vfs/namei.h"

namespace rk {

void ufs_makedirentry(inode* ip, const componentname* cnp, ufs_direct* newdir) {
    memset(newdir, 0, sizeof *newdir);
    newdir->d_ino = ip->i_number;
    newdir->d_namlen = static_cast<uint8_t>(cnp->cn_namelen);
    memcpy(newdir->d_name, cnp->cn_nameptr, static_cast<size_t>(cnp->cn_namelen));
    newdir->d_type = ufs_iftodt(ip->i_din.di_mode);
}

namespace {

void put_entry(char* at, const ufs_direct* e, uint16_t reclen) {
    int size = ufs_dirsiz(e->d_namlen);
    memcpy(at, e, static_cast<size_t>(size));
    reinterpret_cast<ufs_direct*>(at)->d_reclen = reclen;
}

// Places an entry of `need` bytes in the chunk at base: its offset there, -1 no room, -2 damage.
int place_in_chunk(char* base, int need, const ufs_direct* e) {
    for (int off = 0; off < DIRBLKSIZ;) {
        auto* ep = reinterpret_cast<ufs_direct*>(base + off);
        if (ufs_dirbadentry(ep, DIRBLKSIZ - off, false)) return -2;
        if (ep->d_ino == 0 && ep->d_reclen >= need) {
            put_entry(base + off, e, ep->d_reclen);
            return off;
        }
        int used = ep->d_ino == 0 ? 0 : ufs_dirsiz(ep->d_namlen);
        if (ep->d_ino != 0 && ep->d_reclen - used >= need) {
            auto spare = static_cast<uint16_t>(ep->d_reclen - used);
            ep->d_reclen = static_cast<uint16_t>(used);
            put_entry(base + off + used, e, spare);
            return off + used;
        }
        off += ep->d_reclen;
    }
    return -1;
}

}  // namespace

int ufs_direnter(vnode* dvp, ufs_direct* newdir, cred* cr, buf* newdirbp) {
    inode* dp = VTOI(dvp);
    ffs_superblock* fs = dp->i_fs;
    if (dvp->v_mount->mnt_maxsymlinklen <= 0) return EOPNOTSUPP;
    int need = ufs_dirsiz(newdir->d_namlen);
    auto size = static_cast<int64_t>(dp->i_din.di_size);
    if (size % DIRBLKSIZ != 0) {
        ufs_dirbad(dp, size, "size not a whole number of chunks");
        return EIO;
    }
    for (int64_t off = 0; off < size; off += fs->fs_bsize) {
        buf* bp;
        if (int error = ffs_blkatoff(dvp, off, nullptr, &bp); error != 0) return error;
        int64_t end = min<int64_t>(size - off, bp->b_bcount);
        for (int64_t c = 0; c < end; c += DIRBLKSIZ) {
            int r = place_in_chunk(bp->b_data + c, need, newdir);
            if (r == -2) {
                brelse(bp);
                if (newdirbp != nullptr) bdwrite(newdirbp);
                ufs_dirbad(dp, off + c, "mangled entry");
                return EIO;
            }
            if (r >= 0) {
                dp->i_flag |= IN_CHANGE | IN_UPDATE;
                if (!DOINGSOFTDEP(dvp)) return bwrite(bp);
                softdep_setup_directory_add(bp, dp, off + c + r, newdir->d_ino, newdirbp);
                bdwrite(bp);
                return 0;
            }
        }
        brelse(bp);
    }
    // A chunk inside a fragment run already allocated gets no allocation record to hold the
    // new size back: with soft updates its block is written first.
    bool inplace = blkoff(fs, size) != 0 && blkoff(fs, size) + DIRBLKSIZ <= fragroundup(fs, blkoff(fs, size));
    buf* bp;
    if (int error = ffs_balloc(dvp, size, DIRBLKSIZ, cr, BA_CLRBUF, &bp); error != 0) {
        if (newdirbp != nullptr) bdwrite(newdirbp);
        return error;
    }
    dp->i_din.di_size = static_cast<uint64_t>(size + DIRBLKSIZ);
    put_entry(bp->b_data + blkoff(fs, size), newdir, DIRBLKSIZ);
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

int ufs_dirremove(vnode* dvp, inode* ip, bool isrmdir) {
    inode* dp = VTOI(dvp);
    buf* bp;
    char* at;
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
    return bwrite(bp);
}

int ufs_dirrewrite(inode* dp, inode* oip, uint32_t newino, uint8_t newtype, int isrmdir) {
    buf* bp;
    char* at;
    if (int error = ffs_blkatoff(ITOV(dp), dp->i_offset, &at, &bp); error != 0) return error;
    auto* ep = reinterpret_cast<ufs_direct*>(at);
    ep->d_ino = newino;
    ep->d_type = newtype;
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
    auto size = static_cast<int64_t>(ip->i_din.di_size);
    for (int64_t off = 0; off < size;) {
        buf* bp;
        if (ffs_blkatoff(ITOV(ip), off - blkoff(fs, off), nullptr, &bp) != 0) return false;
        int64_t in = blkoff(fs, off);
        auto* ep = reinterpret_cast<ufs_direct*>(bp->b_data + in);
        int room = DIRBLKSIZ - static_cast<int>(off % DIRBLKSIZ);
        bool bad = in >= bp->b_bcount || ufs_dirbadentry(ep, room, false);
        bool other = !bad && ep->d_ino != 0 && ep->d_ino != FFS_WINO &&
                     !(ep->d_namlen == 1 && ep->d_name[0] == '.' && ep->d_ino == ip->i_number) &&
                     !(ep->d_namlen == 2 && ep->d_name[0] == '.' && ep->d_name[1] == '.' && ep->d_ino == parentino);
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
            bool ok = !ufs_dirbadentry(dot, DIRBLKSIZ, false) && dot->d_reclen < DIRBLKSIZ &&
                      !ufs_dirbadentry(dotdot, DIRBLKSIZ - dot->d_reclen, false) && dotdot->d_namlen == 2 &&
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
