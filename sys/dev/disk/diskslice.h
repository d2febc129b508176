// Slice tables of a disk: slice 0 (compatibility), 1 (the whole disk) and the MBR's slices
// 2-31, each with an optional label; the translation of partition requests into absolute
// sectors and the label ioctls. Called in the opening thread under the disk's open lock, and
// from strategy routines at any level up to splbio.
#pragma once

#include "dev/disk/disklabel.h"
#include "kern/support/diskmbr.h"

namespace rk {

// Slice-open flags a driver gives disk_create.
constexpr uint32_t DSO_NOLABELS = 1;    // never read a label from the media
constexpr uint32_t DSO_ONESLICE = 2;    // do not read an MBR
constexpr uint32_t DSO_COMPATLABEL = 4; // a missing label is replaced by the template

// Minor numbers: partition in bits 0-2, unit bits 0-4 in bits 3-7, slice in bits 16-20,
// unit bits 5-8 in bits 21-24.
constexpr int DKMAXUNIT = 0x1ff;
constexpr int dkmakeminor(int unit, int slice, int part) {
    return ((unit & 0x1e0) << 16) | ((slice & 0x1f) << 16) | ((unit & 0x1f) << 3) | (part & 7);
}
constexpr int dkunit_of(int m) { return ((m >> 16) & 0x1e0) | ((m >> 3) & 0x1f); }
constexpr int dkslice_of(int m) { return (m >> 16) & 0x1f; }
constexpr int dkpart_of(int m) { return m & 7; }
inline int dkunit(const specinfo* dev) { return dkunit_of(minor(dev)); }
inline int dkslice(const specinfo* dev) { return dkslice_of(minor(dev)); }
inline int dkpart(const specinfo* dev) { return dkpart_of(minor(dev)); }
// The whole disk's raw device of the same unit.
specinfo* dkmodpart_whole(specinfo* dev);

struct diskslice {
    uint32_t ds_offset;  // absolute first sector
    uint32_t ds_size;    // sectors
    int32_t ds_type;     // MBR type
    disklabel* ds_label;
    specinfo* ds_dev;                    // the whole slice's node
    specinfo* ds_devs[MAXPARTITIONS];    // only partition 'c''s is kept
    uint8_t ds_openmask;                 // one bit per open partition
    uint8_t ds_wlabel;                   // the label sector may be written
};
static_assert(sizeof(void*) != 4 || sizeof(diskslice) == 56, "DIOCGSLICEINFO copies it out");

struct diskslices {
    uint32_t dss_reserved;
    int32_t dss_first_native;  // the first slice of type 0xa5, or 0
    uint32_t dss_nslices;
    uint32_t dss_oflags;          // the slice-open flags the table was built with
    int32_t dss_secmult;          // sector size / 512
    int32_t dss_secshift;         // log2 of dss_secmult, or -1
    int32_t dss_secsize;
    diskslice dss_slices[MAX_SLICES];  // only dss_nslices are allocated
};
static_assert(sizeof(void*) != 4 || offsetof(diskslices, dss_slices) == 28);
static_assert(sizeof(void*) != 4 || sizeof(diskslices) == 1820);

// Bytes of a table of n slices.
constexpr size_t dss_bytes(int n) { return offsetof(diskslices, dss_slices) + sizeof(diskslice) * n; }

extern int ds_debug;

// A table of nslices slices: sector size from lp, slice 1 = the whole disk.
diskslices* dsmakeslicestruct(int nslices, const disklabel* lp);
// Reads the MBR of the whole-disk device into *sspp (may replace it by a table of 32): 0 or EIO.
[[nodiscard]] int dsinit(specinfo* dev, disklabel* lp, diskslices** sspp);

[[nodiscard]] int dsopen(specinfo* dev, int mode, uint32_t flags, diskslices** sspp, disklabel* lp);
void dsclose(specinfo* dev, int mode, diskslices* ssp);
// 1: go on to the driver (b_pblkno set); 0: at the end of the media; -1: failed on the buffer.
int dscheck(buf* bp, diskslices* ssp);
// The absolute sectors a slice's partition covers: false when the table has no such partition.
bool dsextent(const diskslices* ssp, int slice, int part, uint64_t* start, uint64_t* size);
// The error, or ENOIOCTL when the command is not the layer's.
[[nodiscard]] int dsioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, diskslices** sspp);
void dsgone(diskslices** sspp);
bool dsisopen(const diskslices* ssp);
int dssize(specinfo* dev, diskslices** sspp);
// The name of (unit, slice, part) in a static buffer: "ad0s1"; partname gets the letter or "".
char* dsname(specinfo* dev, int unit, int slice, int part, char* partname);

// The label bookkeeping shared by open and ioctl. Slice 0 and the first native slice share
// one label and one writable flag: naming either sets both.
void set_ds_label(diskslices* ssp, int slice, disklabel* lp);
void set_ds_wlabel(diskslices* ssp, int slice, bool wlabel);
void free_ds_label(diskslices* ssp, int slice);
// Names the device records of the slice's label partitions (and its alias's).
void set_ds_labeldevs(specinfo* dev, diskslices* ssp, int slice);

// Device type given to a switch's open by the layer's own opens.
constexpr int DEVTYPE_CHR = 0020000;

// Checks lp against the slice and converts its partition starts (reading: absolute to
// relative; writing: the other way): null or why not. With a name it explains itself.
const char* fixlabel(const char* sname, diskslice* sp, disklabel* lp, bool writeflag);
// A copy of the template with what is missing filled in, from M_DEVBUF.
disklabel* clone_label(const disklabel* lp);

}  // namespace rk
