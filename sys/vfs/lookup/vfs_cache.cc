// The name cache and what is built on it: lookups answered without the file system, negative
// entries bounded to one in ncnegfactor of all, and getcwd and the program path rebuilt from
// the entries backwards. Entries name vnodes by pointer; a vnode's capability id tells a
// holder that it was reused. Process context; entries change without locks on one processor.
#include "vfs/lookup/vfs_cache.h"

#include "kern/errno.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysargs.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

nchstats_t nchstats;
int32_t numcache, numneg, ncnegfactor = 16, doingcache = 1, disablecwd, nchash;

namespace {

using NegQueue = Tailq<namecache, &namecache::nc_neg>;

namecache** nchashtbl;
NegQueue ncneg;
uint32_t nextvnodeid;
int32_t disablefullpath;
constexpr int32_t ncsize = sizeof(namecache) - 1;
constexpr size_t CWD_MAX = 1024;

int32_t numcalls, dothits, dotdothits, numchecks, nummiss, nummisszap, numposzaps, numposhits, numnegzaps,
    numneghits, numcwdcalls, numcwdfail1, numcwdfail2, numcwdfail3, numcwdfail4, numcwdfound, numfullpathcalls,
    numfullpathfail1, numfullpathfail2, numfullpathfail3, numfullpathfail4, numfullpathfound;

}  // namespace

SYSCTL_INT(_debug, OID_AUTO, nchash, CTLFLAG_RD, &nchash, 0);
SYSCTL_INT(_debug, OID_AUTO, numcache, CTLFLAG_RD, &numcache, 0);
SYSCTL_INT(_debug, OID_AUTO, numneg, CTLFLAG_RD, &numneg, 0);
SYSCTL_INT(_debug, OID_AUTO, ncnegfactor, CTLFLAG_RW, &ncnegfactor, 0);
SYSCTL_INT(_debug, OID_AUTO, vfscache, CTLFLAG_RW, &doingcache, 0);
SYSCTL_INT(_debug, OID_AUTO, disablecwd, CTLFLAG_RW, &disablecwd, 0);
SYSCTL_INT(_debug, OID_AUTO, disablefullpath, CTLFLAG_RW, &disablefullpath, 0);
SYSCTL_INT(_debug, OID_AUTO, ncsize, CTLFLAG_RD, nullptr, ncsize);
SYSCTL_NODE(_vfs, OID_AUTO, cache, CTLFLAG_RW, nullptr);
#define CACHE_STAT(name) SYSCTL_INT(_vfs_cache, OID_AUTO, name, CTLFLAG_RD, &name, 0)
CACHE_STAT(numcache);
CACHE_STAT(numneg);
CACHE_STAT(numcalls);
CACHE_STAT(dothits);
CACHE_STAT(dotdothits);
CACHE_STAT(numchecks);
CACHE_STAT(nummiss);
CACHE_STAT(nummisszap);
CACHE_STAT(numposzaps);
CACHE_STAT(numposhits);
CACHE_STAT(numnegzaps);
CACHE_STAT(numneghits);
CACHE_STAT(numcwdcalls);
CACHE_STAT(numcwdfail1);
CACHE_STAT(numcwdfail2);
CACHE_STAT(numcwdfail3);
CACHE_STAT(numcwdfail4);
CACHE_STAT(numcwdfound);
CACHE_STAT(numfullpathcalls);
CACHE_STAT(numfullpathfail1);
CACHE_STAT(numfullpathfail2);
CACHE_STAT(numfullpathfail3);
CACHE_STAT(numfullpathfail4);
CACHE_STAT(numfullpathfound);
#undef CACHE_STAT

namespace {

// The lists have one-pointer heads; the links point back at whatever points at them.
template <ListEntry<namecache> namecache::*M>
void link_head(namecache** head, namecache* e) {
    auto& l = e->*M;
    l.next = *head;
    if (*head != nullptr) ((*head)->*M).prev = &l.next;
    *head = e;
    l.prev = head;
}

template <ListEntry<namecache> namecache::*M>
void unlink_from(namecache* e) {
    auto& l = e->*M;
    if (l.next != nullptr) (l.next->*M).prev = l.prev;
    *l.prev = l.next;
    l.next = nullptr;
    l.prev = nullptr;
}

uint32_t name_hash(vnode* dvp, const char* name, int32_t len) {
    uint32_t h = 0;
    for (int32_t i = 0; i < len; i++) h += static_cast<uint8_t>(name[i]);
    return (h + dvp->v_id) & static_cast<uint32_t>(nchash);
}

void cache_zap(namecache* ncp) {
    unlink_from<&namecache::nc_hash>(ncp);
    unlink_from<&namecache::nc_src>(ncp);
    if (ncp->nc_dvp->v_cache_src == nullptr) vdrop(ncp->nc_dvp);
    if (ncp->nc_vp != nullptr) {
        unlink_from<&namecache::nc_dst>(ncp);
    } else {
        ncneg.remove(ncp);
        numneg--;
    }
    numcache--;
    free(ncp, M_VFSCACHE);
}

bool is_dot(const componentname* cnp) { return cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.'; }
bool is_dotdot(const componentname* cnp) {
    return cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.';
}

}  // namespace

void nchinit() {
    ncneg.init();
    uint32_t len = 1;
    uint32_t want = desiredvnodes > 0 ? 2 * static_cast<uint32_t>(desiredvnodes) : 2;
    while (len * 2 <= want) len *= 2;
    nchashtbl = static_cast<namecache**>(malloc(len * sizeof(namecache*), M_VFSCACHE, M_WAITOK | M_ZERO));
    nchash = static_cast<int32_t>(len - 1);
}

int cache_lookup(vnode* dvp, vnode** vpp, componentname* cnp) {
    if (!doingcache) {
        cnp->cn_flags &= ~MAKEENTRY;
        return 0;
    }
    numcalls++;
    if (is_dot(cnp)) {
        *vpp = dvp;
        dothits++;
        return -1;
    }
    if (is_dotdot(cnp)) {
        dotdothits++;
        if (dvp->v_dd->v_id != dvp->v_ddid || (cnp->cn_flags & MAKEENTRY) == 0) {
            dvp->v_ddid = 0;
            return 0;
        }
        *vpp = dvp->v_dd;
        return -1;
    }
    namecache* ncp = nchashtbl[name_hash(dvp, cnp->cn_nameptr, cnp->cn_namelen)];
    for (; ncp != nullptr; ncp = ncp->nc_hash.next) {
        numchecks++;
        if (ncp->nc_dvp == dvp && ncp->nc_nlen == cnp->cn_namelen &&
            memcmp(ncp->nc_name, cnp->cn_nameptr, ncp->nc_nlen) == 0)
            break;
    }
    if (ncp == nullptr) {
        if (cnp->cn_flags & MAKEENTRY)
            nummiss++;
        else
            nummisszap++;
        nchstats.ncs_miss++;
        return 0;
    }
    if ((cnp->cn_flags & MAKEENTRY) == 0) {  // the caller is about to change the name
        numposzaps++;
        nchstats.ncs_badhits++;
        cache_zap(ncp);
        return 0;
    }
    if (ncp->nc_vp != nullptr) {
        numposhits++;
        nchstats.ncs_goodhits++;
        *vpp = ncp->nc_vp;
        return -1;
    }
    if (cnp->cn_nameiop == CREATE) {
        numnegzaps++;
        nchstats.ncs_badhits++;
        cache_zap(ncp);
        return 0;
    }
    numneghits++;
    nchstats.ncs_neghits++;
    ncneg.remove(ncp);
    ncneg.insert_tail(ncp);
    if (ncp->nc_flag & NCF_WHITE) cnp->cn_flags |= ISWHITEOUT;
    return ENOENT;
}

void cache_enter(vnode* dvp, vnode* vp, componentname* cnp) {
    if (!doingcache || is_dot(cnp)) return;
    if (is_dotdot(cnp)) {
        if (vp != nullptr) {
            dvp->v_dd = vp;
            dvp->v_ddid = vp->v_id;
        } else {
            dvp->v_dd = dvp;
            dvp->v_ddid = 0;
        }
        return;
    }
    // A name longer than an entry holds is never looked up (lookup refuses it first).
    if (cnp->cn_namelen <= 0 || cnp->cn_namelen > 255) return;
    auto len = static_cast<size_t>(cnp->cn_namelen);
    auto* ncp = static_cast<namecache*>(malloc(sizeof(namecache) + len, M_VFSCACHE, M_WAITOK | M_ZERO));
    numcache++;
    if (vp == nullptr) {
        numneg++;
        ncp->nc_flag = (cnp->cn_flags & ISWHITEOUT) ? NCF_WHITE : 0;
    } else if (vp->v_type == VDIR) {
        vp->v_dd = dvp;
        vp->v_ddid = dvp->v_id;
    }
    ncp->nc_vp = vp;
    ncp->nc_dvp = dvp;
    ncp->nc_nlen = static_cast<uint8_t>(len);
    memcpy(ncp->nc_name, cnp->cn_nameptr, len);
    link_head<&namecache::nc_hash>(&nchashtbl[name_hash(dvp, cnp->cn_nameptr, cnp->cn_namelen)], ncp);
    if (dvp->v_cache_src == nullptr) vhold(dvp);
    link_head<&namecache::nc_src>(&dvp->v_cache_src, ncp);
    if (vp != nullptr)
        link_head<&namecache::nc_dst>(&vp->v_cache_dst, ncp);
    else
        ncneg.insert_tail(ncp);
    if (numneg * ncnegfactor > numcache) cache_zap(ncneg.first());
}

void cache_purge(vnode* vp) {
    while (vp->v_cache_src != nullptr) cache_zap(vp->v_cache_src);
    while (vp->v_cache_dst != nullptr) cache_zap(vp->v_cache_dst);
    do nextvnodeid++;
    while (nextvnodeid == 0 || nextvnodeid == vp->v_id);
    vp->v_id = nextvnodeid;
    vp->v_dd = vp;
    vp->v_ddid = 0;
}

void cache_purgevfs(mount* mp) {
    if (nchashtbl == nullptr) return;
    for (int32_t i = nchash; i >= 0; i--) {
        for (namecache* ncp = nchashtbl[i]; ncp != nullptr;) {
            namecache* next = ncp->nc_hash.next;
            if (ncp->nc_dvp->v_mount == mp) cache_zap(ncp);
            ncp = next;
        }
    }
}

int vfs_cache_lookup(void* v) {
    auto* ap = static_cast<vop_lookup_args*>(v);
    vnode* dvp = ap->a_dvp;
    vnode** vpp = ap->a_vpp;
    componentname* cnp = ap->a_cnp;
    proc* p = cnp->cn_proc;
    uint32_t flags = cnp->cn_flags;
    bool lockparent = (flags & LOCKPARENT) != 0;
    bool last = (flags & ISLASTCN) != 0;
    *vpp = nullptr;
    if (dvp->v_type != VDIR) return ENOTDIR;
    if (last && dvp->v_mount != nullptr && (dvp->v_mount->mnt_flag & MNT_RDONLY) &&
        (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME))
        return EROFS;
    if (int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, p); error != 0) return error;
    int error = cache_lookup(dvp, vpp, cnp);
    if (error == 0) return VOP_CACHEDLOOKUP(dvp, vpp, cnp);
    if (error == ENOENT) return error;
    vnode* vp = *vpp;
    uint32_t vpid = vp->v_id;
    cnp->cn_flags &= ~PDIRUNLOCK;
    if (dvp == vp) {
        vref(vp);
        error = 0;
    } else if (flags & ISDOTDOT) {
        VOP_UNLOCK(dvp, 0, p);
        cnp->cn_flags |= PDIRUNLOCK;
        error = vget(vp, LK_EXCLUSIVE, p);
        if (error == 0 && lockparent && last) {
            if ((error = vn_lock(dvp, LK_EXCLUSIVE, p)) == 0) cnp->cn_flags &= ~PDIRUNLOCK;
        }
    } else {
        error = vget(vp, LK_EXCLUSIVE, p);
        if (!lockparent || error != 0 || !last) {
            VOP_UNLOCK(dvp, 0, p);
            cnp->cn_flags |= PDIRUNLOCK;
        }
    }
    if (error == 0) {
        if (vpid == vp->v_id) return 0;
        // Reused while we waited for it: ask the file system after all.
        vput(vp);
        if (lockparent && dvp != vp && last) {
            VOP_UNLOCK(dvp, 0, p);
            cnp->cn_flags |= PDIRUNLOCK;
        }
    }
    if (cnp->cn_flags & PDIRUNLOCK) {
        if (error = vn_lock(dvp, LK_EXCLUSIVE, p); error != 0) return error;
        cnp->cn_flags &= ~PDIRUNLOCK;
    }
    *vpp = nullptr;
    return VOP_CACHEDLOOKUP(dvp, vpp, cnp);
}

namespace {

// Prepends the name and a slash in front of *bp, which runs down towards buf.
bool prepend(char* buf, char** bp, const char* name, size_t len) {
    if (static_cast<size_t>(*bp - buf) < len + 1) return false;
    *bp -= len;
    memcpy(*bp, name, len);
    *--*bp = '/';
    return true;
}

bool at_top(vnode* vp, filedesc* fdp) { return vp == fdp->fd_rdir || vp == rootvnode; }

struct PathFail {
    int32_t *stale, *noname, *baddir, *nomem;
};

// The path of vp up to the process's root, built backwards into buf; check_first false skips
// the parent checks for vp itself (a program file is no directory). *bp points at the start.
int build_path(vnode* vp, filedesc* fdp, char* buf, size_t len, char** bp, bool check_first, const PathFail& fail) {
    char* end = buf + len - 1;
    *end = '\0';
    *bp = end;
    bool first = true;
    while (!at_top(vp, fdp)) {
        if (vp->v_flag & VROOT) {
            if (vp->v_mount == nullptr) return EBADF;
            vp = vp->v_mount->mnt_vnodecovered;
            if (vp == nullptr) return EBADF;  // a mount hung nowhere: no path leads there
            continue;
        }
        bool check = !first || check_first;
        if (check && vp->v_dd->v_id != vp->v_ddid) {
            ++*fail.stale;
            return ENOTDIR;
        }
        namecache* ncp = vp->v_cache_dst;
        if (ncp == nullptr) {
            ++*fail.noname;
            return ENOENT;
        }
        if (check && ncp->nc_dvp != vp->v_dd) {
            ++*fail.baddir;
            return EBADF;
        }
        if (!prepend(buf, bp, ncp->nc_name, ncp->nc_nlen)) {
            ++*fail.nomem;
            return ENOMEM;
        }
        vp = ncp->nc_dvp;
        first = false;
    }
    if (*bp == end) {
        if (*bp == buf) {
            ++*fail.nomem;
            return ENOMEM;
        }
        *--*bp = '/';
    }
    return 0;
}

}  // namespace

int __getcwd(proc* p, __getcwd_args* uap) {
    numcwdcalls++;
    if (disablecwd) return ENODEV;
    u_int buflen = uap->buflen;
    if (buflen < 2) return EINVAL;
    buflen = min<u_int>(buflen, CWD_MAX);
    auto* buf = static_cast<char*>(malloc(buflen, M_TEMP, M_WAITOK));
    filedesc* fdp = p->p_fd;
    char* bp;
    int error = build_path(fdp->fd_cdir != nullptr ? fdp->fd_cdir : rootvnode, fdp, buf, buflen, &bp, true,
                           {&numcwdfail1, &numcwdfail2, &numcwdfail3, &numcwdfail4});
    if (error == 0) {
        numcwdfound++;
        error = copyout(bp, uap->buf, strlen(bp) + 1);
    }
    free(buf, M_TEMP);
    return error;
}

int textvp_fullpath(proc* p, char** retbuf, char** retfreebuf) {
    numfullpathcalls++;
    if (disablefullpath) return ENODEV;
    if (p->p_textvp == nullptr) return EINVAL;
    auto* buf = static_cast<char*>(malloc(CWD_MAX, M_TEMP, M_WAITOK));
    char* bp;
    int error = build_path(p->p_textvp, p->p_fd, buf, CWD_MAX, &bp, false,
                           {&numfullpathfail1, &numfullpathfail2, &numfullpathfail3, &numfullpathfail4});
    if (error != 0) {
        free(buf, M_TEMP);
        return error;
    }
    numfullpathfound++;
    *retbuf = bp;
    *retfreebuf = buf;
    return 0;
}

}  // namespace rk
