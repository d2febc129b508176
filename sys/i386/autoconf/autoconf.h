// The root-device names the root mount tries, and the disk-label bounds check kept for disk
// drivers in modules.
#pragma once

#include "kern/start/kern_mountroot.h"
#include "kern/types.h"

namespace rk {

struct buf;
struct disklabel;
struct device;

extern device* isa_bus_device;

// Boot-device word of the loader.
constexpr uint32_t B_MAGICMASK = 0xf0000000, B_DEVMAGIC = 0xa0000000;
constexpr int B_SLICESHIFT = 20, B_UNITSHIFT = 16, B_PARTITIONSHIFT = 8;
constexpr int FD_BMAJOR = 2;  // the floppy's block major
constexpr int FDUNITSHIFT = 6;

// Builds rootdevnames from the word; prints why when it cannot.
void setroot(uint32_t bootdev);
// 1: go on with the transfer; 0: end of partition, nothing to do; -1: error set in bp.
int bounds_check_with_label(buf* bp, disklabel* lp, int wlabel);

}  // namespace rk
