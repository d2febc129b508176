// Path-name lookup: namei walks a path one component at a time through the file systems'
// lookup operations, crossing mount points both ways and following symbolic links.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/lookup/namei.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

MALLOC_DEFINE(M_NAMEI, "NAMEI");

namespace {

void free_pnbuf(componentname* cnp) {
    free(cnp->cn_pnbuf, M_NAMEI);
    cnp->cn_pnbuf = nullptr;
    cnp->cn_flags &= ~HASBUF;
}

void lock_retry(vnode* vp, proc* p) { (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p); }

// The VM object of what a lookup returns locked for use (not for removal).
int give_object(vnode* vp, componentname* cnp) {
    if ((cnp->cn_flags & LOCKLEAF) == 0 || (cnp->cn_flags & NOOBJ) || cnp->cn_nameiop == DELETE) return 0;
    return vfs_object_create(vp, cnp->cn_proc, cnp->cn_cred);
}

// The file system said the name is free: checks for a create of it.
int free_name(nameidata* nd, bool rdonly, bool trailing_slash) {
    componentname* cnp = &nd->ni_cnd;
    if (rdonly) return EROFS;
    if (trailing_slash && (cnp->cn_flags & WILLBEDIR) == 0) return ENOENT;
    if (cnp->cn_flags & SAVESTART) {
        nd->ni_startdir = nd->ni_dvp;
        vref(nd->ni_startdir);
    }
    return 0;
}

// Releases a directory the file system may already have unlocked.
void release_dir(vnode* dp, componentname* cnp) {
    if (cnp->cn_flags & PDIRUNLOCK)
        vrele(dp);
    else
        vput(dp);
}

}  // namespace

int namei(nameidata* nd) {
    componentname* cnp = &nd->ni_cnd;
    proc* p = cnp->cn_proc;
    filedesc* fdp = p != nullptr ? p->p_fd : nullptr;
    cnp->cn_cred = p != nullptr ? proc_ucred(p) : nullptr;
    int error = 0;
    size_t len = 0;
    if ((cnp->cn_flags & HASBUF) == 0) cnp->cn_pnbuf = static_cast<char*>(malloc(MAXPATHLEN, M_NAMEI, M_WAITOK));
    if (nd->ni_segflg == UIO_SYSSPACE)
        error = copystr(nd->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len);
    else
        error = copyinstr(nd->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len);
    nd->ni_pathlen = static_cast<int32_t>(len);
    if (error == 0 && cnp->cn_pnbuf[0] == '\0') error = ENOENT;
    if (error != 0) {
        free_pnbuf(cnp);
        nd->ni_vp = nullptr;
        return error;
    }
    nd->ni_loopcnt = 0;
    nd->ni_rootdir = fdp != nullptr && fdp->fd_rdir != nullptr ? fdp->fd_rdir : rootvnode;
    nd->ni_topdir = fdp != nullptr ? fdp->fd_jdir : nullptr;
    vnode* dp = fdp != nullptr && fdp->fd_cdir != nullptr ? fdp->fd_cdir : rootvnode;
    if (dp == nullptr || nd->ni_rootdir == nullptr) {  // no root is mounted (a kernel test run)
        free_pnbuf(cnp);
        nd->ni_vp = nullptr;
        return ENOENT;
    }
    vref(dp);
    for (;;) {
        cnp->cn_nameptr = cnp->cn_pnbuf;
        if (*cnp->cn_nameptr == '/') {
            vrele(dp);
            while (*cnp->cn_nameptr == '/') {
                cnp->cn_nameptr++;
                nd->ni_pathlen--;
            }
            dp = nd->ni_rootdir;
            vref(dp);
        }
        nd->ni_startdir = dp;
        if (error = lookup(nd); error != 0) {
            free_pnbuf(cnp);
            return error;
        }
        if ((cnp->cn_flags & ISSYMLINK) == 0) {
            if ((cnp->cn_flags & (SAVENAME | SAVESTART)) == 0)
                free_pnbuf(cnp);
            else
                cnp->cn_flags |= HASBUF;
            if (nd->ni_vp != nullptr && (error = give_object(nd->ni_vp, cnp)) != 0) {
                NDFREE(nd, 0);
                return error;
            }
            return 0;
        }
        // A symbolic link: its text, then the rest of the path, is walked from its directory.
        if ((cnp->cn_flags & (LOCKPARENT | ISLASTCN)) == (LOCKPARENT | ISLASTCN) && (cnp->cn_flags & PDIRUNLOCK) == 0)
            VOP_UNLOCK(nd->ni_dvp, 0, p);
        char* cp = nullptr;
        int32_t linklen = 0;
        if (nd->ni_loopcnt++ >= LINKS_MAX) {
            error = ELOOP;
        } else {
            cp = nd->ni_pathlen > 1 ? static_cast<char*>(malloc(MAXPATHLEN, M_NAMEI, M_WAITOK)) : cnp->cn_pnbuf;
            iovec iov = {cp, MAXPATHLEN};
            uio auio = {&iov, 1, 0, MAXPATHLEN, UIO_SYSSPACE, UIO_READ, nullptr};
            error = VOP_READLINK(nd->ni_vp, &auio, cnp->cn_cred);
            linklen = MAXPATHLEN - auio.uio_resid;
            if (error == 0 && linklen == 0) error = ENOENT;
            if (error == 0 && linklen + nd->ni_pathlen >= static_cast<int32_t>(MAXPATHLEN)) error = ENAMETOOLONG;
            if (error != 0 && cp != cnp->cn_pnbuf) free(cp, M_NAMEI);
        }
        if (error != 0) {
            free_pnbuf(cnp);
            vrele(nd->ni_dvp);
            vput(nd->ni_vp);
            nd->ni_vp = nullptr;
            return error;
        }
        if (nd->ni_pathlen > 1) {
            memmove(cp + linklen, nd->ni_next, static_cast<size_t>(nd->ni_pathlen));
            free(cnp->cn_pnbuf, M_NAMEI);
            cnp->cn_pnbuf = cp;
        } else {
            cnp->cn_pnbuf[linklen] = '\0';
        }
        nd->ni_pathlen += linklen;
        vput(nd->ni_vp);
        dp = nd->ni_dvp;
    }
}

int lookup(nameidata* nd) {
    componentname* cnp = &nd->ni_cnd;
    proc* p = cnp->cn_proc;
    bool wantparent = (cnp->cn_flags & (LOCKPARENT | WANTPARENT)) != 0;
    bool docache = (cnp->cn_flags & NOCACHE) == 0 && cnp->cn_nameiop != DELETE &&
                   !(wantparent && cnp->cn_nameiop != CREATE && cnp->cn_nameiop != LOOKUP);
    bool rdonly = (cnp->cn_flags & RDONLY) != 0;
    bool trailing_slash = false;
    nd->ni_dvp = nullptr;
    cnp->cn_flags &= ~ISSYMLINK;
    vnode* dp = nd->ni_startdir;
    nd->ni_startdir = nullptr;
    lock_retry(dp, p);
    vnode* tdp = nullptr;
    int error = 0;

    for (;;) {  // one component
        cnp->cn_consume = 0;
        cnp->cn_flags &= ~PDIRUNLOCK;
        char* cp = const_cast<char*>(cnp->cn_nameptr);
        while (*cp != '\0' && *cp != '/') cp++;
        cnp->cn_namelen = static_cast<int32_t>(cp - cnp->cn_nameptr);
        if (static_cast<size_t>(cnp->cn_namelen) > COMPONENT_MAX) {
            error = ENAMETOOLONG;
            goto bad;
        }
        nd->ni_pathlen -= cnp->cn_namelen;
        nd->ni_next = cp;
        // A run of slashes that ends the path is cut off and remembered.
        while (*cp == '/' && (cp[1] == '/' || cp[1] == '\0')) {
            cp++;
            nd->ni_pathlen--;
            if (*cp == '\0') {
                trailing_slash = true;
                *nd->ni_next = '\0';
            }
        }
        nd->ni_next = cp;
        cnp->cn_flags |= MAKEENTRY;
        if (*cp == '\0' && !docache) cnp->cn_flags &= ~MAKEENTRY;
        if (cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.')
            cnp->cn_flags |= ISDOTDOT;
        else
            cnp->cn_flags &= ~ISDOTDOT;
        if (*nd->ni_next == '\0')
            cnp->cn_flags |= ISLASTCN;
        else
            cnp->cn_flags &= ~ISLASTCN;

        if (cnp->cn_nameptr[0] == '\0') {  // "/" or a path ending in "/" at its root
            if (dp->v_type != VDIR) {
                error = ENOTDIR;
                goto bad;
            }
            if (cnp->cn_nameiop != LOOKUP) {
                error = EISDIR;
                goto bad;
            }
            if (wantparent) {
                nd->ni_dvp = dp;
                vref(dp);
            }
            nd->ni_vp = dp;
            if ((cnp->cn_flags & (LOCKPARENT | LOCKLEAF)) == 0) VOP_UNLOCK(dp, 0, p);
            if (cnp->cn_flags & SAVESTART) panic("lookup: SAVESTART");
            return 0;
        }

        if (cnp->cn_flags & ISDOTDOT) {
            bool stay = false;
            for (;;) {
                if (dp == nd->ni_rootdir || dp == nd->ni_topdir || dp == rootvnode) {
                    nd->ni_dvp = dp;
                    nd->ni_vp = dp;
                    vref(dp);
                    stay = true;
                    break;
                }
                if ((dp->v_flag & VROOT) == 0 || (cnp->cn_flags & NOCROSSMOUNT)) break;
                tdp = dp;
                dp = dp->v_mount->mnt_vnodecovered;
                vput(tdp);
                vref(dp);
                lock_retry(dp, p);
            }
            if (stay) goto nextname;
        }

    unionlookup:
        nd->ni_dvp = dp;
        nd->ni_vp = nullptr;
        cnp->cn_flags &= ~PDIRUNLOCK;
        if (error = VOP_LOOKUP(dp, &nd->ni_vp, cnp); error != 0) {
            nd->ni_vp = nullptr;
            if (error == ENOENT && (dp->v_flag & VROOT) && dp->v_mount != nullptr &&
                (dp->v_mount->mnt_flag & MNT_UNION)) {
                tdp = dp;
                dp = dp->v_mount->mnt_vnodecovered;
                release_dir(tdp, cnp);
                vref(dp);
                lock_retry(dp, p);
                goto unionlookup;
            }
            if (error != EJUSTRETURN) goto bad;
            if (error = free_name(nd, rdonly, trailing_slash); error != 0) goto bad;
            return 0;
        }

        dp = nd->ni_vp;
        if (cnp->cn_consume > 0) {
            cnp->cn_nameptr += cnp->cn_consume;
            nd->ni_next += cnp->cn_consume;
            nd->ni_pathlen -= cnp->cn_consume;
            cnp->cn_consume = 0;
        }
        while (dp->v_type == VDIR && dp->v_mountedhere != nullptr && (cnp->cn_flags & NOCROSSMOUNT) == 0) {
            mount* mp = dp->v_mountedhere;
            if (vfs_busy(mp, 0, nullptr, p) != 0) continue;
            VOP_UNLOCK(dp, 0, p);
            error = VFS_ROOT(mp, &tdp);
            vfs_unbusy(mp, p);
            if (error != 0) goto bad2;
            vrele(dp);
            nd->ni_vp = dp = tdp;
            if (!VOP_ISLOCKED(dp, p)) lock_retry(dp, p);
        }

        if (dp->v_type == VLNK && ((cnp->cn_flags & FOLLOW) || trailing_slash || *nd->ni_next == '/')) {
            cnp->cn_flags |= ISSYMLINK;
            if (dp->v_mount != nullptr && (dp->v_mount->mnt_flag & MNT_NOSYMFOLLOW)) {
                error = EACCES;
                goto bad2_locked;
            }
            return 0;
        }
        if (trailing_slash && dp->v_type != VDIR) {
            error = ENOTDIR;
            goto bad2_locked;
        }

    nextname:
        if (*nd->ni_next == '/') {
            cnp->cn_nameptr = nd->ni_next;
            while (*cnp->cn_nameptr == '/') {
                cnp->cn_nameptr++;
                nd->ni_pathlen--;
            }
            if (nd->ni_dvp != dp) {
                if (cnp->cn_flags & PDIRUNLOCK)
                    vrele(nd->ni_dvp);
                else
                    vput(nd->ni_dvp);
            } else {
                vrele(nd->ni_dvp);
            }
            nd->ni_dvp = nullptr;
            continue;
        }
        break;
    }

    if (rdonly && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) {
        error = EROFS;
        goto bad2_locked;
    }
    if (cnp->cn_flags & SAVESTART) {
        nd->ni_startdir = nd->ni_dvp;
        vref(nd->ni_startdir);
    }
    if (!wantparent) {
        if (nd->ni_dvp != dp && (cnp->cn_flags & PDIRUNLOCK) == 0) VOP_UNLOCK(nd->ni_dvp, 0, p);
        vrele(nd->ni_dvp);
        nd->ni_dvp = nullptr;
    } else if ((cnp->cn_flags & LOCKPARENT) == 0 && nd->ni_dvp != dp && (cnp->cn_flags & PDIRUNLOCK) == 0) {
        VOP_UNLOCK(nd->ni_dvp, 0, p);
    }
    if ((cnp->cn_flags & LOCKLEAF) == 0) VOP_UNLOCK(dp, 0, p);
    return 0;

bad2_locked:
    // The result is locked: release it and its parent.
    if ((cnp->cn_flags & PDIRUNLOCK) == 0 && nd->ni_dvp != dp) VOP_UNLOCK(nd->ni_dvp, 0, p);
    if (nd->ni_dvp != nullptr) vrele(nd->ni_dvp);
    nd->ni_dvp = nullptr;
    vput(dp);
    nd->ni_vp = nullptr;
    return error;
bad2:
    // The result is unlocked (a mount's root could not be had).
    if ((cnp->cn_flags & PDIRUNLOCK) == 0 && nd->ni_dvp != dp) VOP_UNLOCK(nd->ni_dvp, 0, p);
    if (nd->ni_dvp != nullptr) vrele(nd->ni_dvp);
    nd->ni_dvp = nullptr;
    vrele(dp);
    nd->ni_vp = nullptr;
    return error;
bad:
    // Only the directory is held, locked unless its file system unlocked it.
    nd->ni_dvp = nullptr;
    release_dir(dp, cnp);
    nd->ni_vp = nullptr;
    return error;
}

int relookup(vnode* dvp, vnode** vpp, componentname* cnp) {
    proc* p = cnp->cn_proc;
    bool wantparent = (cnp->cn_flags & (LOCKPARENT | WANTPARENT)) != 0;
    bool rdonly = (cnp->cn_flags & RDONLY) != 0;
    // The first lookup may have left its directory unlocked; this one starts with it locked.
    cnp->cn_flags &= ~(ISSYMLINK | PDIRUNLOCK);
    vnode* dp = dvp;
    lock_retry(dp, p);
    *vpp = nullptr;
    int error = 0;
    if (cnp->cn_nameptr[0] == '\0') {
        if (cnp->cn_nameiop != LOOKUP || wantparent) {
            error = EISDIR;
        } else if (dp->v_type != VDIR) {
            error = ENOTDIR;
        } else {
            if ((cnp->cn_flags & LOCKLEAF) == 0) VOP_UNLOCK(dp, 0, p);
            *vpp = dp;
            if (cnp->cn_flags & SAVESTART) panic("lookup: SAVESTART");
            return 0;
        }
        vput(dp);
        return error;
    }
    if (cnp->cn_flags & ISDOTDOT) panic("relookup: lookup on dot-dot");
    if (error = VOP_LOOKUP(dp, vpp, cnp); error != 0) {
        *vpp = nullptr;
        if (error != EJUSTRETURN) {
            if (cnp->cn_flags & PDIRUNLOCK)
                vrele(dp);
            else
                vput(dp);
            return error;
        }
        if (rdonly) {
            if ((cnp->cn_flags & PDIRUNLOCK) == 0) VOP_UNLOCK(dp, 0, p);
            vrele(dp);
            return EROFS;
        }
        if (cnp->cn_flags & SAVESTART) vref(dvp);
        return 0;
    }
    vnode* vp = *vpp;
    if (rdonly && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) {
        if ((cnp->cn_flags & PDIRUNLOCK) == 0 && dp != vp) VOP_UNLOCK(dp, 0, p);
        vrele(dp);
        vput(vp);
        *vpp = nullptr;
        return EROFS;
    }
    if (cnp->cn_flags & SAVESTART) vref(dvp);
    if (!wantparent) {
        if ((cnp->cn_flags & PDIRUNLOCK) == 0 && dp != vp) VOP_UNLOCK(dp, 0, p);
        vrele(dp);
    }
    if ((error = give_object(vp, cnp)) != 0) {
        vput(vp);
        *vpp = nullptr;
        return error;
    }
    if ((cnp->cn_flags & LOCKLEAF) == 0) VOP_UNLOCK(vp, 0, p);
    return 0;
}

void NDFREE(nameidata* nd, uint32_t keep) {
    componentname* cnp = &nd->ni_cnd;
    proc* p = cnp->cn_proc;
    if ((cnp->cn_flags & HASBUF) && (keep & NDF_NO_FREE_PNBUF) == 0) free_pnbuf(cnp);
    if ((cnp->cn_flags & LOCKPARENT) && nd->ni_dvp != nullptr && nd->ni_dvp != nd->ni_vp &&
        (keep & NDF_NO_DVP_UNLOCK) == 0)
        VOP_UNLOCK(nd->ni_dvp, 0, p);
    if ((cnp->cn_flags & (LOCKPARENT | WANTPARENT)) && nd->ni_dvp != nullptr && (keep & NDF_NO_DVP_RELE) == 0) {
        vrele(nd->ni_dvp);
        nd->ni_dvp = nullptr;
    }
    if ((cnp->cn_flags & LOCKLEAF) && nd->ni_vp != nullptr && (keep & NDF_NO_VP_UNLOCK) == 0)
        VOP_UNLOCK(nd->ni_vp, 0, p);
    if (nd->ni_vp != nullptr && (keep & NDF_NO_VP_RELE) == 0) {
        vrele(nd->ni_vp);
        nd->ni_vp = nullptr;
    }
    if ((cnp->cn_flags & SAVESTART) && nd->ni_startdir != nullptr && (keep & NDF_NO_STARTDIR_RELE) == 0) {
        vrele(nd->ni_startdir);
        nd->ni_startdir = nullptr;
    }
}

void release_parent(nameidata* nd) {
    if (nd->ni_dvp == nullptr) return;
    if (nd->ni_dvp == nd->ni_vp)
        vrele(nd->ni_dvp);
    else
        vput(nd->ni_dvp);
    nd->ni_dvp = nullptr;
}

}  // namespace rk
