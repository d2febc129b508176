// Special-device vnodes: block and character device vnodes whose operations go to the device's
// switch. Block devices are read and written through the buffer cache, character devices
// straight through the driver. The device file system's device vector reuses these pieces.
#pragma once

#include "kern/conf/conf.h"
#include "vfs/vnode/vnode.h"

namespace rk {

constexpr int CHR_OPEN_TYPE = 0020000;  // the type a character device's open and close are told
constexpr int BLK_OPEN_TYPE = 0060000;  // ... and a block device's
constexpr int BLKDEV_IOSIZE = 4096;     // the buffer size of block-device I/O
constexpr int SPEC_FSYNC_TRIES = 10000;  // passes over failing dirty buffers before giving up
constexpr int SPEC_ROLLED_BACK_PASSES = 3;  // passes before blocks that wait for others are left

// The credential of a file system's own opens of its device, which the write rules spare.
inline cred* const FSCRED = reinterpret_cast<cred*>(-1);

extern vnodeopv_desc spec_vnodeop_opv_desc;

// Registers the vector, once; the kernel does it at start-up, host tests on first use.
void specfs_start();
// Calls the operation of spec_vnodeop_p named by the record (other device vectors' default).
int spec_vnoperate(void* ap);

// A device vnode's switch; null when the device or its driver is gone.
cdevsw* spec_devsw(vnode* vp);
// Reads or writes a block device through the buffer cache at the uio's offset.
[[nodiscard]] int spec_blk_rw(vnode* vp, uio* uio, int ioflag, cred* cr);
// Reads or writes a character device through its driver, the vnode unlocked around the call.
[[nodiscard]] int spec_chr_rw(vnode* vp, uio* uio, int ioflag);
// Starts asynchronous writes of every dirty buffer of a disk vnode; with wait, waits for them
// and tries again while buffers stay dirty. EIO when some stayed dirty in the end.
[[nodiscard]] int spec_flush_dirty(vnode* vp, int waitfor);
// The closing process's session lets go of its controlling terminal when only that and this
// reference remain.
void spec_release_ctty(vnode* vp, proc* p);
// Whether the driver sees this close: the last reference, a forced clean, or a switch that
// wants every close.
bool spec_close_reaches_driver(vnode* vp);
// Reads a device's pages (count bytes from the first page's offset plus offset) straight from
// the device; the devfs flavour rounds to the physical block size for block devices only and
// says so in its own words. A pager result.
int spec_read_pages(vnode* vp, vm_page** m, int count, int reqpage, int64_t offset, bool devfs);
// Hands a free-blocks request for a switch that takes them.
void spec_freeblks_dev(vnode* vp, daddr_t addr, daddr_t length);

int spec_open(void* ap);
int spec_close(void* ap);
int spec_read(void* ap);
int spec_write(void* ap);
int spec_ioctl(void* ap);
int spec_poll(void* ap);
int spec_strategy(void* ap);
int spec_bmap(void* ap);
int spec_fsync(void* ap);
int spec_advlock(void* ap);
int spec_freeblks(void* ap);
int spec_inactive(void* ap);
int spec_print(void* ap);
int spec_getpages(void* ap);

}  // namespace rk
