// The inode cache: every live inode by (device vnode, inode number), so that one inode never
// has two vnodes. One processor; lookups and changes run in process context.
#include "fs/ufs/ufs_inode.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t kIhashSize = 256;  // a power of two
using IhashChain = List<inode, &inode::i_hash>;
IhashChain ihashtbl[kIhashSize];

IhashChain& chain(vnode* devvp, uint32_t ino) {
    auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(devvp) >> 4) + ino;
    return ihashtbl[key & (kIhashSize - 1)];
}

}  // namespace

void ufs_ihashinit() {}

vnode* ufs_ihashlookup(vnode* devvp, uint32_t ino) {
    for (inode* ip : chain(devvp, ino))
        if (ip->i_number == ino && ip->i_devvp == devvp) return ITOV(ip);
    return nullptr;
}

vnode* ufs_ihashget(vnode* devvp, uint32_t ino) {
    for (;;) {
        vnode* vp = ufs_ihashlookup(devvp, ino);
        if (vp == nullptr) return nullptr;
        // A vnode being cleaned answers ENOENT: look again, it leaves the chain when reclaimed.
        if (vget(vp, LK_EXCLUSIVE, curproc) == 0) return vp;
        if (ufs_ihashlookup(devvp, ino) == vp) return nullptr;
    }
}

void ufs_ihashins(inode* ip) { chain(ip->i_devvp, ip->i_number).insert_head(ip); }

void ufs_ihashrem(inode* ip) {
    if (IhashChain::linked(ip)) IhashChain::remove(ip);
}

}  // namespace rk
