// The disk layer's drive record and request queue: disk_create gives a driver one character
// device per disk, slice and label partition, and the proto switch routes their open, close,
// ioctl, strategy and size through the slice code. Opens and closes of one disk are
// serialised by its lock flag; request queues are touched at splbio.
#pragma once

#include "dev/disk/disklabel.h"
#include "dev/disk/diskslice.h"
#include "kern/support/queue.h"
#include "vfs/bio/buf.h"

namespace rk {

// disk flags.
constexpr uint32_t DISKFLAG_LOCK = 0x1;    // an open or close is in progress
constexpr uint32_t DISKFLAG_WANTED = 0x2;  // someone sleeps on the lock

struct disk {
    uint32_t d_flags;
    uint32_t d_dsflags;      // slice-open flags for dsopen
    cdevsw* d_devsw;         // the driver's own switch
    specinfo* d_dev;         // the whole disk's raw device
    diskslices* d_slice;     // null until the first open
    disklabel d_label;       // the template the driver fills
};
static_assert(sizeof(void*) != 4 || sizeof(disk) == 296, "debug.sizeof.disk");

// A drive's request queue, sorted by bufqdisksort into two one-way passes.
struct disk_queue {
    Tailq<buf, &buf::b_act> queue;
    int64_t last_pblkno = 0;      // where the drive is working
    buf* insert_point = nullptr;  // the last ordered request: nothing goes before it
    buf* switch_point = nullptr;  // the first request of the second pass
};

void bufq_init(disk_queue* q);
// Sorts bp into the queue (at splbio).
void bufqdisksort(disk_queue* q, buf* bp);
// Takes the head off the queue, keeping the pass marks right (at splbio); null when empty.
buf* bufq_take_first(disk_queue* q);
// Takes a request off the queue wherever it is, keeping the pass marks right (at splbio).
void bufq_remove(disk_queue* q, buf* bp);

specinfo* disk_create(int unit, disk* dp, uint32_t flags, cdevsw* sw, cdevsw* proto);
void disk_invalidate(disk* dp);
void disk_destroy(specinfo* dev);
[[nodiscard]] int disk_dumpcheck(specinfo* dev, u_int* count, u_int* blkno, u_int* secsize);

// The proto switch's entries (the device file system calls them through the switch).
int diskopen(specinfo* dev, int oflags, int devtype, proc* p);
int diskclose(specinfo* dev, int fflag, int devtype, proc* p);
void diskstrategy(buf* bp);
int diskioctl(specinfo* dev, u_long cmd, caddr_t data, int fflag, proc* p);
int diskpsize(specinfo* dev);

// One transfer of len bytes at 512-byte block blkno through dev's strategy routine, waited
// for: 0 or the buffer's error. Until the buffer cache lands the disk layer's own reads and
// writes (labels, MBR sectors) go through this.
[[nodiscard]] int disk_sector_io(specinfo* dev, int64_t blkno, void* data, long len, bool read);

}  // namespace rk
