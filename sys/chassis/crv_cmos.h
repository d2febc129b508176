// The CMOS of the Teknor and Force boards (the RTC's index and data ports) and the boot-device
// list the BIOS keeps there. Each register access sequence runs at splhigh, so the clock
// code's use of the same ports does not come between the index and the data.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr uint16_t CMOS_INDEX_PORT = 0x70, CMOS_DATA_PORT = 0x71;

uint8_t tekb_cmos_in(int reg);
// Replaces the bits of mask and keeps the 16-bit checksum at 0x7d (high) and 0x7e right.
void tekb_cmos_out(int reg, uint8_t mask, uint8_t value);
uint8_t force_cmos_in(int reg);
// Register 0x6f only; no checksum.
void force_cmos_out(uint8_t mask, uint8_t value);

struct crvhost_bootdev {
    const char* name;
    int mask;
    int devnum;
};
extern const crvhost_bootdev crvhost_std_bootdevs[];
extern const crvhost_bootdev crvhost_vask_bootdevs[];
extern const crvhost_bootdev* crvhost_bootdevs;

const char* crvhost_bootnum_to_str(int n);
// The names of the mask's entries in table order, joined by ","; valid until the next call.
const char* crvhost_bootmask_to_str(int mask);
// The entry named by the len bytes at name (len -1: the whole string), or null.
const crvhost_bootdev* crvhost_bootname_to_ent(const char* name, int len);
// The mask of a comma-separated list; -1 when a piece is empty or names no device.
int crvhost_bootstr_to_mask(const char* text);

// Bits of crv_re_bdevstatus: a disk missing from the list, or taken off it after errors.
enum : int { BDEV_AD0_MISSING = 1, BDEV_AD0_REMOVED = 2, BDEV_AD1_MISSING = 4, BDEV_AD1_REMOVED = 8 };
extern int crv_re_bdevstatus;
extern char currbootdev[64];
extern int bootflag;

// For the ATA disk driver: may unit attach (nonzero), and take it off the list after errors.
int crvhost_is_in_bootmask(int unit);
void crvhost_remove_from_bootmask(int unit);
// At the end of device configuration: which device the system booted from.
void crvhost_determine_currbootdev();

}  // namespace rk
