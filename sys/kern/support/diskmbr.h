// MBR slice tables: the primary table (sector 0, or sector 63 behind a Disk Manager) and the
// chains of extended tables behind it, read sector by sector through the disk's read function
// into slices 2-31 of a slice table. The reader only reads.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr uint32_t DOSBBSECTOR = 0;  // the primary table
constexpr uint32_t DOSDMSECTOR = 63;  // the primary table behind a Disk Manager
constexpr size_t DOSPARTOFF = 446;
constexpr int NDOSPART = 4;
constexpr size_t DOSMAGICOFF = 510;
constexpr uint8_t DOSMAGIC[2] = {0x55, 0xaa};
constexpr uint32_t DOSSECTOR_MIN = 512;  // smallest sector that holds a table

// Entry types the reader acts on.
enum : uint8_t {
    DOSPTYP_EXT = 0x05,
    DOSPTYP_EXTLBA = 0x0f,
    DOSPTYP_ONTRACK = 0x54,  // Disk Manager: the real table is at sector 63
    DOSPTYP_NATIVE = 0xa5,   // this system's slices
};
constexpr bool dos_type_is_extended(uint8_t t) { return t == DOSPTYP_EXT || t == DOSPTYP_EXTLBA; }

// One entry of a table, as on disk (little-endian).
struct dos_partition {
    uint8_t dp_flag;   // boot flag
    uint8_t dp_shd;    // start head
    uint8_t dp_ssect;  // start sector (bits 0-5), cylinder bits 8-9 (bits 6-7)
    uint8_t dp_scyl;   // start cylinder bits 0-7
    uint8_t dp_typ;
    uint8_t dp_ehd;    // end head, sector and cylinder, packed as the start
    uint8_t dp_esect;
    uint8_t dp_ecyl;
    uint32_t dp_start;  // first sector, relative to the table's base
    uint32_t dp_size;   // sectors
};
static_assert(sizeof(dos_partition) == 16, "a table entry is 16 bytes");

constexpr unsigned dp_sect(uint8_t s) { return s & 0x3fu; }
constexpr unsigned dp_cyl(uint8_t c, uint8_t s) { return c + ((s & 0xc0u) << 2); }

// Slice numbers: 0 the compatibility slice, 1 the whole disk, 2-31 the MBR's (named s1-s30).
constexpr int COMPATIBILITY_SLICE = 0;
constexpr int WHOLE_DISK_SLICE = 1;
constexpr int BASE_SLICE = 2;
constexpr int MAX_SLICES = 32;
// Extended tables nest at most this deep below the primary table.
constexpr int MBR_MAX_LEVEL = 16;

// What the reader fills of each slice.
struct mbr_slice {
    uint32_t ds_offset;  // absolute first sector
    uint32_t ds_size;
    uint8_t ds_type;
};

// The slice table as the reader fills it: slices from BASE_SLICE up, and their count.
struct mbr_slices {
    int dss_nslices;
    mbr_slice dss_slices[MAX_SLICES];
};

// The drive geometry guessed from the entries' end C/H/S (zero when none is).
struct mbr_geometry {
    uint32_t secpertrack;
    uint32_t ntracks;
    uint32_t secpercyl;
    uint32_t ncylinders;
};

// The disk as the reader sees it.
struct mbr_disk {
    const char* md_name;    // the whole disk's name ("md0"); its slices are md0s1, md0s2, ...
    uint32_t md_secsize;    // bytes per sector
    uint32_t md_secperunit;
    // Reads one sector into buf (md_secsize bytes): 0 or an error.
    int (*md_read)(void* priv, uint32_t sector, u_char* buf);
    void* md_priv;
};

extern int dsi_debug;  // traces the C/H/S checks that allow a disagreement

// Reads the primary table and the extended chains into *ss (slices BASE_SLICE up; the count
// at most MAX_SLICES) and *geom. 0; EINVAL when there is no usable primary table (*ss as it
// was); EIO when sector 0 (or 63) cannot be read.
[[nodiscard]] int mbr_read(const mbr_disk* disk, mbr_slices* ss, mbr_geometry* geom);

// Sets *sp from the entry against the table's base: 0, or 1 (starts beyond the disk's end;
// *sp as it was). A slice running past the end is cut there.
int mbr_setslice(const char* sname, uint32_t secperunit, mbr_slice* sp, const dos_partition* dp,
                 uint32_t base);

// Checks the entry's C/H/S against its start and size (offset: what dp_start counts from);
// 0 or EINVAL. Only reports.
int check_part(const char* sname, const dos_partition* dp, uint32_t offset, uint32_t nsectors,
               uint32_t ntracks, uint32_t mbr_offset);

}  // namespace rk
