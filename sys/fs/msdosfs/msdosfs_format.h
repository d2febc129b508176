// The FAT on-disk format: boot-sector fields, directory entries, long-name slots, FAT entry
// values and the name and time conversions. Multi-byte fields are little-endian and read byte
// by byte, never through an aligned pointer.
#pragma once

#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

inline uint16_t getushort(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t getulong(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void putushort(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putulong(uint8_t* p, uint32_t v) {
    putushort(p, v);
    putushort(p + 2, v >> 16);
}

// A directory entry.
struct direntry {
    uint8_t deName[8];
    uint8_t deExtension[3];
    uint8_t deAttributes;
    uint8_t deLowerCase;
    uint8_t deCHundredth;
    uint8_t deCTime[2];
    uint8_t deCDate[2];
    uint8_t deADate[2];
    uint8_t deHighClust[2];
    uint8_t deMTime[2];
    uint8_t deMDate[2];
    uint8_t deStartCluster[2];
    uint8_t deFileSize[4];
};
static_assert(sizeof(direntry) == 32);

constexpr uint8_t SLOT_EMPTY = 0x00, SLOT_E5 = 0x05, SLOT_DELETED = 0xe5;
constexpr uint8_t ATTR_NORMAL = 0x00, ATTR_READONLY = 0x01, ATTR_HIDDEN = 0x02, ATTR_SYSTEM = 0x04,
                  ATTR_VOLUME = 0x08, ATTR_DIRECTORY = 0x10, ATTR_ARCHIVE = 0x20, ATTR_WIN95 = 0x0f;
constexpr uint8_t LCASE_BASE = 0x08, LCASE_EXT = 0x10;

// A long-name slot.
struct winentry {
    uint8_t weCnt;
    uint8_t wePart1[10];
    uint8_t weAttributes;
    uint8_t weReserved1;
    uint8_t weChksum;
    uint8_t wePart2[12];
    uint8_t weReserved2[2];
    uint8_t wePart3[4];
};
static_assert(sizeof(winentry) == 32);
constexpr uint8_t WIN_LAST = 0x40, WIN_CNT = 0x3f;
constexpr int WIN_CHARS = 13, WIN_MAXLEN = 255, WIN_MAXSLOTS = 20;

// A long name being put together from its slots.
struct winname {
    char name[WIN_MAXLEN + 1];
    int len;
};

// FAT entry values, widened to 32 bits when read.
constexpr uint32_t CLUST_FREE = 0, CLUST_FIRST = 2, CLUST_RSRVD = 0xfffffff6, CLUST_BAD = 0xfffffff7,
                   CLUST_EOFS = 0xfffffff8, CLUST_EOFE = 0xffffffff;
constexpr uint32_t FAT12_MASK = 0x00000fff, FAT16_MASK = 0x0000ffff, FAT32_MASK = 0x0fffffff;

// The per-mount conversion tables supplied at mount time (codes 0x80-0xff).
struct msdosfs_tables {
    bool u2w_loaded, ul_loaded;
    uint16_t u2w[128];   // local to Unicode
    uint8_t d2u[128];    // DOS to local
    uint8_t u2d[128];    // local to DOS
    uint8_t ul[128];     // upper to lower
    uint8_t lu[128];     // lower to upper
};

// The clock settings local FAT times are converted with.
struct fat_zone {
    int minuteswest;
    int adjkerntz;
    int wall_cmos_clock;
};
fat_zone fat_zone_now();

void unix2dostime(const timespec* tsp, uint16_t* ddp, uint16_t* dtp, uint8_t* dhp);
void dos2unixtime(uint32_t dd, uint32_t dt, uint32_t dh, timespec* tsp);
// The same with the zone given.
void unix2dostime_zone(const timespec* tsp, const fat_zone& z, uint16_t* ddp, uint16_t* dtp, uint8_t* dhp);
void dos2unixtime_zone(uint32_t dd, uint32_t dt, uint32_t dh, const fat_zone& z, timespec* tsp);

int dos2unixfn(const uint8_t dn[11], uint8_t* un, int lower, const msdosfs_tables* t);
int unix2dosfn(const uint8_t* un, uint8_t dn[12], int unlen, unsigned gen, const msdosfs_tables* t);
int unix2winfn(const uint8_t* un, int unlen, winentry* wep, int cnt, int chksum, const msdosfs_tables* t);
int winChkName(const uint8_t* un, int unlen, const winentry* wep, int chksum, const msdosfs_tables* t);
int win2unixfn(const winentry* wep, winname* wn, int chksum, const msdosfs_tables* t);
uint8_t winChksum(const uint8_t* name);
int winSlotCnt(const uint8_t* un, int unlen);
int winLenFixup(const uint8_t* un, int unlen);

}  // namespace rk
