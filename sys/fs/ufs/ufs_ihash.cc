// The inode cache: every live inode by (device vnode, inode number), so that one inode never
// has two vnodes. One processor; lookups and changes run in process context.
#include "fs/ufs/ufs_inode.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

using IhashChain = List<inode, &inode::i_hash>;
// As many chains as vnodes may be wanted (a power of two): chains stay short however many
// inodes are held.
IhashChain* ihashtbl;
uint32_t ihash;

IhashChain& chain(vnode* devvp, uint32_t ino) {
    if (ihashtbl == nullptr) ufs_ihashinit();
    auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(devvp) >> 4) + ino;
    return ihashtbl[key & ihash];
}

}  // namespace

void ufs_ihashinit() {
    if (ihashtbl != nullptr) return;
    uint32_t len = 1;
    uint32_t want = desiredvnodes > 256 ? static_cast<uint32_t>(desiredvnodes) : 256;
    while (len * 2 <= want) len *= 2;
    ihashtbl = static_cast<IhashChain*>(malloc(len * sizeof(IhashChain), M_UFSIHASH, M_WAITOK | M_ZERO));
    ihash = len - 1;
}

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
