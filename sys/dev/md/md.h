// The memory disk: units over a preloaded image (writes change the image in memory) or over
// kernel memory kept sector by sector (zero and uniformly filled sectors cost no buffer).
// Each unit is a disk of the disk layer; requests reach it checked by dscheck. The queue is
// touched at splbio; the busy flag lets one strategy call drain it for everyone.
#pragma once

#include "dev/disk/devstat.h"
#include "dev/disk/disk.h"

namespace rk {

constexpr int MD_MAJOR = 95;
constexpr int MD_BMAJOR = 22;
constexpr uint32_t MD_MALLOC_SECTORS = 20000;
constexpr u_int MD_SECTOR = 512;

enum class md_type : int32_t { malloc = 0, preload = 1 };

struct md_s {
    int unit;
    devstat stats;
    disk_queue queue;
    disk dk;
    specinfo* dev;  // the raw whole-disk device
    int busy;
    md_type type;
    uint32_t nsect;
    // malloc: one word per sector: 0 zeros, 1-255 the fill byte, else a sector buffer
    uint32_t nsecp;
    uintptr_t* secp;
    // preload
    uint8_t* pl_ptr;
    size_t pl_len;
};

extern int mdunits;
extern bool mdrootready;
extern int md_debug;

// Start-up: a unit for each preloaded image (type md_image or mfs_root), in the loader's
// order, then the malloc disk.
void md_drvinit(void*);
md_s* mdcreate_preload(uint8_t* image, size_t len);
md_s* mdcreate_malloc();

int mdopen(specinfo* dev, int flags, int mode, proc* p);
int mdioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p);
void mdstrategy(buf* bp);

}  // namespace rk
