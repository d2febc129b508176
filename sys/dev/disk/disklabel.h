// Disk labels: the 276-byte record found in sector 1 of a slice, its checksum, and reading,
// checking and writing it through a device's strategy routine. On the disk partition starts
// are absolute; in memory they count from the slice.
#pragma once

#include "kern/conf/conf.h"
#include "kern/types.h"

namespace rk {

struct buf;

constexpr uint32_t DISKMAGIC = 0x82564557;
constexpr int MAXPARTITIONS = 8;
constexpr int RAW_PART = 2;      // partition 'c': the whole slice
constexpr int LABELSECTOR = 1;   // of the slice
constexpr uint16_t DTYPE_FLOPPY = 10;
constexpr uint32_t D_BADSECT = 0x04;  // a bad-sector table follows: not supported
constexpr uint32_t BBSIZE = 8192;
constexpr uint32_t SBSIZE = 8192;

struct partition {
    uint32_t p_size;    // sectors
    uint32_t p_offset;  // first sector
    uint32_t p_fsize;   // fragment size
    uint8_t p_fstype;   // 0: unused
    uint8_t p_frag;     // fragments per block
    uint16_t p_cpg;     // cylinders per group
};
static_assert(sizeof(partition) == 16);

struct disklabel {
    uint32_t d_magic;
    uint16_t d_type;
    uint16_t d_subtype;
    char d_typename[16];
    char d_packname[16];
    uint32_t d_secsize;
    uint32_t d_nsectors;    // per track
    uint32_t d_ntracks;     // per cylinder
    uint32_t d_ncylinders;
    uint32_t d_secpercyl;
    uint32_t d_secperunit;
    uint16_t d_sparespertrack;
    uint16_t d_sparespercyl;
    uint32_t d_acylinders;
    uint16_t d_rpm;
    uint16_t d_interleave;
    uint16_t d_trackskew;
    uint16_t d_cylskew;
    uint32_t d_headswitch;
    uint32_t d_trkseek;
    uint32_t d_flags;
    uint32_t d_drivedata[5];
    uint32_t d_spare[5];
    uint32_t d_magic2;
    uint16_t d_checksum;
    uint16_t d_npartitions;
    uint32_t d_bbsize;
    uint32_t d_sbsize;
    partition d_partitions[MAXPARTITIONS];
};
static_assert(sizeof(disklabel) == 276, "the on-disk label");
static_assert(offsetof(disklabel, d_secsize) == 40);
static_assert(offsetof(disklabel, d_flags) == 88);
static_assert(offsetof(disklabel, d_magic2) == 132);
static_assert(offsetof(disklabel, d_checksum) == 136);
static_assert(offsetof(disklabel, d_partitions) == 148);

// What DIOCGPART hands back: the label and the device's entry in it.
struct partinfo {
    disklabel* disklab;
    partition* part;
};
static_assert(sizeof(void*) != 4 || sizeof(partinfo) == 8);

// The label ioctls, group 'd'.
constexpr u_long dioc(u_long dir, u_long num, u_long len) { return dir | (len << 16) | ('d' << 8) | num; }
constexpr u_long DIOC_OUT = 0x40000000, DIOC_IN = 0x80000000;
constexpr u_long DIOCGDINFO = dioc(DIOC_OUT, 101, sizeof(disklabel));
constexpr u_long DIOCSDINFO = dioc(DIOC_IN, 102, sizeof(disklabel));
constexpr u_long DIOCWDINFO = dioc(DIOC_IN, 103, sizeof(disklabel));
constexpr u_long DIOCGPART = dioc(DIOC_IN, 104, 8);
constexpr u_long DIOCGDVIRGIN = dioc(DIOC_OUT, 105, sizeof(disklabel));
constexpr u_long DIOCWLABEL = dioc(DIOC_IN, 109, 4);
constexpr u_long DIOCGSLICEINFO = dioc(DIOC_OUT, 111, 1820);
constexpr u_long DIOCSYNCSLICEINFO = dioc(DIOC_IN, 112, 4);

// The XOR of the label's 16-bit words up to the end of its partition table: 0 over a valid label.
uint16_t dkcksum(const disklabel* lp);
// Both magics, at most MAXPARTITIONS partitions and a zero checksum.
bool disklabel_is_valid(const disklabel* lp);
// Stores a fresh checksum.
void disklabel_sum(disklabel* lp);

// Reads the label from sector 1 of dev (its sector size from lp): null, or why not.
const char* readdisklabel(specinfo* dev, disklabel* lp);
// Replaces *olp by *nlp unless that would move or shrink an open partition.
[[nodiscard]] int setdisklabel(disklabel* olp, disklabel* nlp, u_long openmask);
// Writes lp over the label found in sector 1 of dev.
[[nodiscard]] int writedisklabel(specinfo* dev, disklabel* lp);
// Prints the failed request's place, without a newline.
void diskerr(buf* bp, const char* what, int blkdone, const disklabel* lp);

}  // namespace rk
