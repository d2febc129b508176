// The name cache: (directory, component) to vnode, negative entries for missing names, and
// each directory's parent, rebuilt backwards into path names by getcwd. Process context.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct componentname;
struct mount;
struct proc;
struct vnode;

struct namecache {
    ListEntry<namecache> nc_hash;  // on its hash chain
    ListEntry<namecache> nc_src;   // on its directory's source list
    ListEntry<namecache> nc_dst;   // positive: on its vnode's target list
    TailqEntry<namecache> nc_neg;  // negative: on ncneg, oldest first
    vnode* nc_dvp;
    vnode* nc_vp;  // null: the name does not exist
    uint8_t nc_flag;
    uint8_t nc_nlen;
    char nc_name[1];  // nc_nlen bytes, allocated with the entry, not NUL-terminated
};

constexpr uint8_t NCF_WHITE = 0x1;  // the negative entry is a whiteout

// Counters the tests and vfs.cache read.
struct nchstats_t {
    int32_t ncs_goodhits, ncs_neghits, ncs_badhits, ncs_miss;
};
extern nchstats_t nchstats;
extern int32_t numcache, numneg, ncnegfactor, doingcache, disablecwd, nchash;

void nchinit();
// -1 and *vpp on a hit, ENOENT on a negative hit, 0 when the directory must be searched.
[[nodiscard]] int cache_lookup(vnode* dvp, vnode** vpp, componentname* cnp);
void cache_enter(vnode* dvp, vnode* vp, componentname* cnp);
// Forgets every name of and in the vnode and gives it a new capability id.
void cache_purge(vnode* vp);
void cache_purgevfs(mount* mp);
// A lookup operation in front of the file system's cachedlookup.
int vfs_cache_lookup(void* v);
// The path of the process's program file in a buffer the caller frees (M_TEMP).
[[nodiscard]] int textvp_fullpath(proc* p, char** retbuf, char** retfreebuf);

}  // namespace rk
