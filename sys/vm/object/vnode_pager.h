// The vnode pager: a file's pages as one VM object, read and written through the file
// system's get-pages and put-pages operations, or through generic code over its block map.
#pragma once

#include "vm/object/vm_pager.h"

namespace rk {

struct vnode;

extern const pagerops vnodepagerops;
extern int vnode_pbuf_freecnt;

// Vnode flags: the object's creation is under way, and somebody waits for it.
constexpr uint32_t VOLOCK = 0x10000, VOWANT = 0x20000;

// Kernel flags of a mount whose file system lacks get-pages or put-pages: warned once.
constexpr uint32_t MNTK_STALE_GETPAGES = 0x100, MNTK_STALE_PUTPAGES = 0x200;

// Write flags of the pager's writes (beside IO_SYNC): IO_VMIO marks a write from the pages
// themselves; IO_CLRSETID says a user without the superuser's uid wrote those pages.
constexpr int IO_VMIO = 0x20, IO_INVAL = 0x40, IO_ASYNC = 0x80, IO_CLRSETID = 0x100;

// Resizes the vnode's object to a new file size; a shrink drops the pages past the end and
// zeroes the tail of the new last page.
void vnode_pager_setsize(vnode* vp, vm_ooffset_t nsize);
// The vnode of the first vnode object down the chain, locked shared; null when none.
vnode* vnode_pager_lock(vm_object* object);
// The device block (512-byte units) of a byte offset of the file, -1 for a hole; *run: the
// pages contiguous on disk from there.
int64_t vnode_pager_addr(vnode* vp, vm_ooffset_t address, int* run);
int vnode_pager_generic_getpages(vnode* vp, vm_page** m, int bytecount, int reqpage);
int vnode_pager_generic_putpages(vnode* vp, vm_page** m, int bytecount, int flags, int* rtvals);
// The error of a write-back of vp's buffers given up since the last call, 0 when none; cleared.
int vnode_pager_take_error(vnode* vp);
// What a writer of vp is told after cleaning its pages: why, when `failed` of them could not
// be written (they stay dirty), or when write-backs were given up since *seen (then brought
// up to date: each writer is told once). 0 when neither.
int vnode_pager_wberror(vnode* vp, int failed, uint16_t* seen);
// A clean of all of a regular file's pages met no failure: its dirty pages are progress for the
// page-out daemon again. A loss already counted is still told through v_wblost.
void vnode_pager_written(vnode* vp);
// Counts a write-back of vp's pages given up; why it failed (EIO when unknown).
int vnode_pager_page_lost(vnode* vp);
// The count of vp's write-backs given up so far: an opener hears of those after it.
uint16_t vnode_pager_wblost(vnode* vp);

}  // namespace rk
