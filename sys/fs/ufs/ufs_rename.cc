// Rename. The source is given one more link and written before the new name is entered, and
// loses it with the old name, so a crash at any point leaves each name with a count that
// covers it. A directory being moved is marked so that no second rename or rmdir takes it
// meanwhile; moving it to another parent rewrites its ".." and moves a link between the
// parents, one such move at a time on a mount (its rename lock, taken with no vnode held):
// the check that the target is not below the source then holds until the move is done.
// Entered with the from-side referenced and the to-side locked; releases all four.
#include "fs/specfs/specfs.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_dirops.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "vfs/lookup/namei.h"
#include "vfs/lookup/vfs_cache.h"

namespace rk {

namespace {

constexpr int16_t UFS_LINK_MAX = 32767;
constexpr uint32_t OPMASK = 0xfc;  // the lookup modifiers a relookup sets again

bool pinned(const inode* ip) { return (ip->i_din.di_flags & (NOUNLINK_FLAGS | IMMUTABLE_FLAGS | APPEND_FLAGS)) != 0; }

// Looks cnp up again in dvp (unlocked, referenced by the caller, who keeps that reference).
// On success dvp comes back locked with one more reference, and *vpp locked or null.
int relookup_again(vnode* dvp, vnode** vpp, componentname* cnp) {
    cnp->cn_flags &= ~(OPMASK | SAVESTART);
    cnp->cn_flags |= LOCKPARENT | LOCKLEAF;
    vref(dvp);
    return relookup(dvp, vpp, cnp);
}

void put_pair(vnode* dvp, vnode* vp) {
    if (vp != nullptr && vp != dvp) vput(vp);
    else if (vp != nullptr) vrele(vp);
    vput(dvp);
}

// Both names are the same file: only the source name goes.
int remove_source_name(vnode* fdvp, componentname* fcnp) {
    vnode* fvp = nullptr;
    if (int error = relookup_again(fdvp, &fvp, fcnp); error != 0) return error;
    int error = fvp == nullptr ? ENOENT : VOP_REMOVE(fdvp, fvp, fcnp);
    put_pair(fdvp, fvp);
    return error;
}

// Between the caller's lookup and the mark on the source another rename or an rmdir may have
// taken a directory's name (dvp locked): going on would give the directory a second name, or
// a name without an inode. Once marked, its name stays.
int still_named(vnode* dvp, const componentname* cnp, const inode* ip) {
    uint32_t ino = 0;
    int error = ufs_dirnames(dvp, cnp, &ino);
    return error == 0 && ino != ip->i_number ? ENOENT : error;
}

// One more link on the directory dvp (soft updates), for a ".." about to name it whose
// counterpart goes later with a removal's work item.
int raise_link(vnode* dvp) {
    inode* dp = VTOI(dvp);
    if (dp->i_din.di_nlink >= UFS_LINK_MAX) return EMLINK;
    dp->i_din.di_nlink++;
    dp->i_flag |= IN_CHANGE;
    softdep_change_linkcnt(dp);
    return ffs_update(dvp, false);
}

void drop_link(vnode* dvp) {
    inode* dp = VTOI(dvp);
    dp->i_din.di_nlink--;
    dp->i_flag |= IN_CHANGE;
    softdep_change_linkcnt(dp);
    (void)ffs_update(dvp, false);
}

// The source's lock is not waited for with the to-side held: the source may lie above the
// target (a move under itself, refused later) while its holder walks down to the target or
// fsyncs the new directory there. The to-side is let go, the source's lock waited for and let
// go, and the target looked up again: tdvp comes back locked, *tvpp locked or null. On an
// error tdvp keeps only the caller's reference.
int wait_for_source(vnode* fvp, vnode* tdvp, vnode** tvpp, componentname* tcnp, proc* p) {
    if (*tvpp != nullptr && *tvpp != tdvp) vput(*tvpp);
    else if (*tvpp != nullptr) vrele(*tvpp);
    *tvpp = nullptr;
    (void)VOP_UNLOCK(tdvp, 0, p);
    if (int error = vn_lock(fvp, LK_EXCLUSIVE, p); error != 0) return error;
    (void)VOP_UNLOCK(fvp, 0, p);
    int error = relookup_again(tdvp, tvpp, tcnp);
    if (error == 0) vrele(tdvp);
    return error;
}

// The mount's turn for moving a directory to another parent, given back when the rename ends.
class MoveTurn {
public:
    MoveTurn() = default;
    MoveTurn(const MoveTurn&) = delete;
    MoveTurn& operator=(const MoveTurn&) = delete;
    ~MoveTurn() {
        if (held_ != nullptr) (void)lockmgr(held_, LK_RELEASE, nullptr, p_);
    }
    [[nodiscard]] int take(mount* mp, proc* p) {
        lock* lk = &VFSTOUFS(mp)->um_renamelock;
        if (int error = lockmgr(lk, LK_EXCLUSIVE, nullptr, p); error != 0) return error;
        held_ = lk;
        p_ = p;
        return 0;
    }

private:
    lock* held_ = nullptr;
    proc* p_ = nullptr;
};

}  // namespace

int ufs_rename(void* v) {
    auto* ap = static_cast<vop_rename_args*>(v);
    vnode* fdvp = ap->a_fdvp;
    vnode* fvp = ap->a_fvp;
    vnode* tdvp = ap->a_tdvp;
    vnode* tvp = ap->a_tvp;
    componentname* fcnp = ap->a_fcnp;
    componentname* tcnp = ap->a_tcnp;
    proc* p = fcnp->cn_proc;
    int error = 0;
    bool soft = DOINGSOFTDEP(fvp);
    MoveTurn turn;

    // Failures before the source is touched.
    auto give_up = [&](int e) {
        put_pair(tdvp, tvp);
        vrele(fdvp);
        vrele(fvp);
        return e;
    };
again:
    if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) return give_up(EXDEV);
    if (tvp != nullptr && (pinned(VTOI(tvp)) || (VTOI(tdvp)->i_din.di_flags & APPEND_FLAGS))) return give_up(EPERM);
    if (fvp == tvp) {
        if (fvp->v_type == VDIR) return give_up(ENOENT);
        put_pair(tdvp, tvp);
        vrele(fvp);
        error = remove_source_name(fdvp, fcnp);
        vrele(fdvp);
        return error;
    }
    if (vn_lock(fvp, LK_EXCLUSIVE | LK_NOWAIT, p) != 0) {
        if ((error = wait_for_source(fvp, tdvp, &tvp, tcnp, p)) != 0) {
            vrele(tdvp);
            vrele(fdvp);
            vrele(fvp);
            return error;
        }
        goto again;
    }
    inode* ip = VTOI(fvp);
    inode* fdp = VTOI(fdvp);
    bool doingdirectory = false;
    if (ip->i_din.di_nlink >= UFS_LINK_MAX) error = EMLINK;
    else if (pinned(ip) || (fdp->i_din.di_flags & APPEND_FLAGS)) error = EPERM;
    else if ((ip->i_din.di_mode & IFMT) == IFDIR) {
        if ((fcnp->cn_namelen == 1 && fcnp->cn_nameptr[0] == '.') || fdp == ip ||
            ((fcnp->cn_flags | tcnp->cn_flags) & ISDOTDOT) || (ip->i_flag & IN_RENAME))
            error = EINVAL;
        else {
            ip->i_flag |= IN_RENAME;
            doingdirectory = true;
        }
    }
    if (error != 0) {
        (void)VOP_UNLOCK(fvp, 0, p);
        return give_up(error);
    }
    uint32_t oldparent = fdp->i_number;

    ip->i_effnlink++;
    ip->i_din.di_nlink++;
    ip->i_flag |= IN_CHANGE;
    if (soft) softdep_change_linkcnt(ip);
    inode* dp = VTOI(tdvp);
    inode* xp = tvp != nullptr ? VTOI(tvp) : nullptr;
    uint32_t newparent = 0;
    if ((error = ffs_update(fvp, !soft)) != 0) {
        (void)VOP_UNLOCK(fvp, 0, p);
        goto bad;
    }
    // Moving a directory rewrites its "..": that takes write access to it.
    error = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred, tcnp->cn_proc);
    (void)VOP_UNLOCK(fvp, 0, p);
    if (oldparent != dp->i_number) newparent = dp->i_number;
    if (doingdirectory && newparent != 0) {
        if (error != 0) goto bad;
        if (tvp != nullptr) vput(tvp);
        tvp = nullptr;
        xp = nullptr;
        // The target directory must not lie under the source, and nothing may put it there
        // before the move is done: the turn is waited for with no vnode held, as its holder
        // may need any of them. The check takes tdvp's lock.
        (void)VOP_UNLOCK(tdvp, 0, p);
        if ((error = turn.take(tdvp->v_mount, p)) != 0 || (error = vn_lock(tdvp, LK_EXCLUSIVE, p)) != 0) {
            vrele(tdvp);
            goto out;
        }
        vref(tdvp);
        if ((error = ufs_checkpath(ip, dp)) != 0) {
            vrele(tdvp);
            goto out;
        }
        if ((error = vn_lock(fdvp, LK_EXCLUSIVE, p)) == 0) {
            error = still_named(fdvp, fcnp, ip);
            (void)VOP_UNLOCK(fdvp, 0, p);
        }
        if (error != 0) {
            vrele(tdvp);
            goto out;
        }
        error = relookup_again(tdvp, &tvp, tcnp);
        vrele(tdvp);
        if (error != 0) goto out;
        dp = VTOI(tdvp);
        xp = tvp != nullptr ? VTOI(tvp) : nullptr;
    }
    error = 0;
    // The same directory on both sides: tdvp's lock covers it.
    if (doingdirectory && newparent == 0 && (error = still_named(tdvp, fcnp, ip)) != 0) goto bad;

    if (xp == nullptr) {
        if (doingdirectory && newparent != 0) {
            if (dp->i_din.di_nlink >= UFS_LINK_MAX) {
                error = EMLINK;
                goto bad;
            }
            dp->i_effnlink++;
            dp->i_din.di_nlink++;
            dp->i_flag |= IN_CHANGE;
            if (soft) softdep_change_linkcnt(dp);
            if ((error = ffs_update(tdvp, !soft)) != 0) {
                dp->i_effnlink--;
                dp->i_din.di_nlink--;
                if (soft) softdep_change_linkcnt(dp);
                goto bad;
            }
        }
        ufs_newentry newdir(ip, tcnp);
        if ((error = ufs_direnter(tdvp, nullptr, newdir.get(), tcnp->cn_cred)) != 0) {
            if (doingdirectory && newparent != 0) {
                dp->i_effnlink--;
                dp->i_din.di_nlink--;
                dp->i_flag |= IN_CHANGE;
                if (soft) softdep_change_linkcnt(dp);
                (void)ffs_update(tdvp, !soft);
            }
            goto bad;
        }
        vput(tdvp);
    } else {
        if (xp == ip) panic("ufs_rename: same file");
        // In a sticky directory only the owner of the directory or of the target replaces it.
        cred* cr = tcnp->cn_cred;
        if ((dp->i_din.di_mode & ISVTX) && cr != nullptr && cr->cr_uid != 0 &&
            static_cast<uint32_t>(cr->cr_uid) != dp->i_din.di_uid &&
            static_cast<uint32_t>(cr->cr_uid) != xp->i_din.di_uid) {
            error = EPERM;
            goto bad;
        }
        if ((xp->i_din.di_mode & IFMT) == IFDIR) {
            if (xp->i_effnlink > 2 || !ufs_dirempty(xp, dp->i_number)) {
                error = ENOTEMPTY;
                goto bad;
            }
            if (!doingdirectory) {
                error = ENOTDIR;
                goto bad;
            }
            cache_purge(tdvp);
        } else if (doingdirectory) {
            error = EISDIR;
            goto bad;
        }
        // Under soft updates a directory moved here from another parent points its ".." at dp
        // while the target's ".." may still name dp on the disk: dp's count first covers both,
        // and the target's removal takes its link back later, as an rmdir's does.
        bool raise = doingdirectory && soft && newparent != 0;
        if (raise && (error = raise_link(tdvp)) != 0) goto bad;
        int isrmdir = doingdirectory ? (newparent != 0 && !soft ? static_cast<int>(newparent) : 1) : 0;
        if ((error = ufs_dirrewrite(dp, xp, ip->i_number, ufs_iftodt(ip->i_din.di_mode), isrmdir)) != 0) {
            if (raise) drop_link(tdvp);
            goto bad;
        }
        if (doingdirectory && soft) {
            // The real counts and the target's blocks go with the removal's work item.
            if (newparent == 0) {
                dp->i_effnlink--;
                softdep_change_linkcnt(dp);
            }
            xp->i_effnlink--;
            softdep_change_linkcnt(xp);
        } else if (doingdirectory) {
            // The target's ".." named the directory: it keeps that link only through the source.
            if (newparent == 0) {
                dp->i_effnlink--;
                dp->i_din.di_nlink--;
                dp->i_flag |= IN_CHANGE;
            }
            xp->i_effnlink--;
            xp->i_din.di_nlink--;
            xp->i_flag |= IN_CHANGE;
            if ((error = ffs_truncate(tvp, 0, IO_SYNC, tcnp->cn_cred)) != 0) goto bad;
        }
        (void)ffs_update(tdvp, !soft);
        put_pair(tdvp, tvp);
        tvp = nullptr;
        xp = nullptr;
    }

    // The old name goes.
    {
        vnode* ovp = nullptr;
        error = relookup_again(fdvp, &ovp, fcnp);
        if (error != 0 || ovp == nullptr) {
            // Someone removed the name meanwhile, and with it the link it held.
            if (doingdirectory) printf("ufs_rename: lost dir entry\n");
            if (error == 0) vput(fdvp);
            error = error == ENOENT ? 0 : error;
        } else {
            inode* oxp = VTOI(ovp);
            if (oxp != ip) {
                // Another rename put a different file under the name (and took our link).
                if (doingdirectory) printf("ufs_rename: lost dir entry\n");
            } else {
                if (doingdirectory && newparent != 0) {
                    oxp->i_offset = 12;  // "..", after "."
                    error = ufs_dirrewrite(oxp, fdp, newparent, DT_DIR);
                    cache_purge(fdvp);
                }
                if (int e = ufs_dirremove(fdvp, oxp); e != 0 && error == 0) error = e;
                (void)ffs_update(ovp, !soft);
                (void)ffs_update(fdvp, !soft);
                oxp->i_flag &= ~IN_RENAME;
            }
            put_pair(fdvp, ovp);
        }
    }
    ip->i_flag &= ~IN_RENAME;
    vrele(fdvp);
    vrele(fvp);
    return error;

bad:
    if (tvp != nullptr) put_pair(tdvp, tvp);
    else vput(tdvp);
out:
    if (vn_lock(fvp, LK_EXCLUSIVE, p) == 0) {
        ip->i_effnlink--;
        ip->i_din.di_nlink--;
        ip->i_flag |= IN_CHANGE;
        ip->i_flag &= ~IN_RENAME;
        if (soft) softdep_change_linkcnt(ip);
        (void)ffs_update(fvp, !soft);
        vput(fvp);
    } else {
        ip->i_flag &= ~IN_RENAME;
        vrele(fvp);
    }
    vrele(fdvp);
    return error;
}

}  // namespace rk
