// Path-name lookup: the record a caller fills for namei and the component record file
// systems' lookup operations see.
#pragma once

#include "kern/fd/uio.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct cred;
struct vnode;

// Operations.
enum : uint32_t { LOOKUP = 0, CREATE = 1, DELETE = 2, RENAME = 3 };

// The caller's requests and lookup's state.
constexpr uint32_t LOCKLEAF = 0x4, LOCKPARENT = 0x8, WANTPARENT = 0x10, NOCACHE = 0x20, FOLLOW = 0x40,
                   NOOBJ = 0x80, NOCROSSMOUNT = 0x100, RDONLY = 0x200, HASBUF = 0x400, SAVENAME = 0x800,
                   SAVESTART = 0x1000, ISDOTDOT = 0x2000, MAKEENTRY = 0x4000, ISLASTCN = 0x8000,
                   ISSYMLINK = 0x10000, ISWHITEOUT = 0x20000, DOWHITEOUT = 0x40000, WILLBEDIR = 0x80000,
                   PDIRUNLOCK = 0x200000;

// NDFREE: each keeps one holding.
constexpr uint32_t NDF_NO_DVP_RELE = 0x1, NDF_NO_DVP_UNLOCK = 0x2, NDF_NO_VP_RELE = 0x4, NDF_NO_VP_UNLOCK = 0x8,
                   NDF_NO_STARTDIR_RELE = 0x10, NDF_NO_FREE_PNBUF = 0x20;
constexpr uint32_t NDF_ONLY_PNBUF = ~NDF_NO_FREE_PNBUF;  // release only the path buffer

constexpr size_t MAXPATHLEN = 1024;  // with the NUL
constexpr size_t COMPONENT_MAX = 255;  // one name in a path
constexpr uint32_t LINKS_MAX = 32;  // symbolic links one lookup follows

struct componentname {
    uint32_t cn_nameiop;
    uint32_t cn_flags;
    proc* cn_proc;
    cred* cn_cred;
    char* cn_pnbuf;           // the path, a MAXPATHLEN buffer
    const char* cn_nameptr;   // the current component in it
    int32_t cn_namelen;
    int32_t cn_consume;       // characters a file system's lookup took beyond the component
};

struct nameidata {
    const char* ni_dirp;  // the path, in ni_segflg's space
    uio_seg ni_segflg;
    vnode* ni_startdir;   // where lookup starts; with SAVESTART, the last component's directory
    vnode* ni_rootdir;    // the process's root
    vnode* ni_topdir;     // its jail's
    vnode* ni_vp;         // result: null for a free name to create
    vnode* ni_dvp;        // the last component's directory
    int32_t ni_pathlen;   // bytes left, the NUL counted
    char* ni_next;        // the path after the current component
    uint32_t ni_loopcnt;  // symbolic links followed
    componentname ni_cnd;
};

inline void NDINIT(nameidata* nd, uint32_t op, uint32_t flags, uio_seg seg, const char* path, proc* p) {
    *nd = {};
    nd->ni_dirp = path;
    nd->ni_segflg = seg;
    nd->ni_cnd.cn_nameiop = op;
    nd->ni_cnd.cn_flags = flags;
    nd->ni_cnd.cn_proc = p;
}

[[nodiscard]] int namei(nameidata* nd);
[[nodiscard]] int lookup(nameidata* nd);
[[nodiscard]] int relookup(vnode* dvp, vnode** vpp, componentname* cnp);
void NDFREE(nameidata* nd, uint32_t keep);
// Lets go of the parent a LOCKPARENT lookup returned; it may be the leaf itself (".").
void release_parent(nameidata* nd);

}  // namespace rk
