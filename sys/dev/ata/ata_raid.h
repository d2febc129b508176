// Disks made of ATA disks: the software arrays "rd" described by the loader variable
// "ata.swraid.conf", and the arrays "ar" that a Promise or HighPoint controller's BIOS wrote
// onto its disks. The configuration text and the controllers' metadata are outside input:
// their parsers bound every number before it indexes anything.
#pragma once

#include "kern/types.h"

namespace rk {

struct ad_softc;
struct buf;

// Software RAID.
constexpr int AS_MAX_ARRAYS = 8, AS_MAX_STRIPES = 8;
constexpr int AS_MAX_WORDS = 64;
constexpr int32_t AS_F_MIRROR = 0x2;

struct as_triple {
    int32_t disk;    // adN
    int32_t start;   // first block of the mirrored range
    int32_t length;  // 0: to the end
};

struct as_config {
    int32_t unit;
    int32_t stripes;
    int32_t flags;
    as_triple stripe[AS_MAX_STRIPES];
    as_triple mirror[AS_MAX_STRIPES];
};

// Splits text in place into at most max words (blanks and tabs between); the count.
int as_tokenize(char* text, char** words, int max);
// The array descriptions of the configuration text (changed in place), at most max of them,
// into out; the number found. Descriptions with an array number outside 0-7 are skipped with
// a message; a stripe count outside 1-8, a word that is not a decimal number, or triples that
// run past the words end the parsing.
int as_parse_conf(char* text, as_config* out, int max);
// Whether a block lies in a stripe's mirrored range.
bool as_in_range(const as_triple& t, int64_t block);

// ATA RAID.
constexpr int AR_MAX_ARRAYS = 8, AR_MAX_DISKS = 8;
constexpr int AR_F_RAID0 = 0x1, AR_F_RAID1 = 0x2, AR_F_SPAN = 0x4, AR_F_READY = 0x8;

struct ar_softc {
    int32_t lun;
    uint32_t magic_0;  // the identifiers members share
    uint32_t magic_1;
    int32_t flags;
    int32_t num_subdisks;
    ad_softc* subdisk[AR_MAX_DISKS];
    int32_t num_mirrordisks;
    ad_softc* mirrordisk[AR_MAX_DISKS];
    int32_t interleave;  // sectors
    int32_t last_disk;   // side of the last mirrored read: 0 subdisk, 1 mirror
    int32_t last_lba[AR_MAX_DISKS][2];
    uint16_t heads;
    uint16_t sectors;
    uint32_t cylinders;
    uint32_t total_secs;
    uint32_t reserved;  // sectors at each member's end
    uint32_t offset;    // data offset on members other than the first
    void* disk;         // the disk record, once attached
    void* dev;          // the array's raw device
};

// HighPoint configuration: sector 9 of each member.
constexpr uint32_t HPT_LBA = 9, HPT_MAGIC = 0x5a7816f0;
constexpr uint8_t HPT_T_RAID0 = 0, HPT_T_RAID1 = 1, HPT_T_SPAN = 3;
struct highpoint_conf {
    uint8_t filler[32];
    uint32_t magic;
    uint32_t magic_0;
    uint32_t magic_1;
    uint32_t order;
    uint8_t array_width;
    uint8_t stripe_shift;
    uint8_t type;
    uint8_t disk_number;
    uint32_t total_secs;
    uint8_t rest[512 - 56];
};
static_assert(sizeof(highpoint_conf) == 512);

// Promise configuration: 2048 bytes at the first sector of the member's last full track.
constexpr char PR_MAGIC[] = "Promise Technology, Inc.";
constexpr uint32_t PR_F_CONFIGURED = 0x80;
constexpr uint8_t PR_S_DEFINED = 0x01, PR_S_ONLINE = 0x02;
constexpr uint8_t PR_T_STRIPE = 0, PR_T_MIRROR = 1, PR_T_SPAN = 8;
struct promise_conf {
    char magic[25];
    uint8_t filler0[512 - 25];
    uint32_t flags;
    uint8_t filler1;
    int8_t disk_number;
    uint8_t filler2[542 - 518];
    uint8_t status;
    uint8_t type;
    uint8_t total_disks;
    uint8_t stripe_shift;
    uint8_t array_width;
    uint8_t array_number;
    uint32_t total_secs;
    uint16_t cylinders;
    uint8_t heads;
    uint8_t sectors;
    uint8_t filler3[2044 - 556];
    uint32_t checksum;
};
static_assert(sizeof(promise_conf) == 2048);
static_assert(__builtin_offsetof(promise_conf, flags) == 512 && __builtin_offsetof(promise_conf, status) == 542 &&
              __builtin_offsetof(promise_conf, total_secs) == 548);

// The sector of a member's Promise block: the first of the last track of the last full cylinder.
uint32_t ar_promise_lba(uint32_t total, uint32_t heads, uint32_t sectors);

// The table of arrays being assembled, and what assembling them needs of the world: the
// member's sectors, the controller's device identifier, and the attach of a complete array.
struct ar_world {
    ar_softc* table[AR_MAX_ARRAYS];
    // 0 or 1, as ar_read.
    int (*read)(ad_softc* adp, uint32_t lba, uint32_t count, void* data);
    uint32_t (*chip_id)(ad_softc* adp);
    void (*attach)(ar_softc* rdp);
};
// A member's HighPoint / Promise configuration taken into the table: 0 (the disk belongs to
// an array) or 1 (not taken).
int ar_highpoint_conf(ar_world* w, ad_softc* adp);
int ar_promise_conf(ar_world* w, ad_softc* adp, uint32_t heads, uint32_t sectors, uint32_t total);

// One piece of an array request: member index, side (0 subdisk, 1 mirror), member block and
// the sectors it covers; false when the block lies outside every member.
struct ar_piece {
    int member;
    int side;
    uint32_t lba;
    uint32_t count;
};
bool ar_split(ar_softc* rdp, uint32_t lba, uint32_t count, bool read, uint32_t (*member_total)(ad_softc*),
              ar_piece* out);

}  // namespace rk

namespace rk {

// The driver over the table: ar_probe takes an attached ATA disk into the array its
// controller's BIOS wrote (0) or leaves it (1). Nothing calls it yet: QEMU has neither
// controller, and an ordinary disk of a Promise or HighPoint chip would be read for metadata.
int ar_probe(ad_softc* adp);
// Reads count bytes from sector lba of the disk by polled PIO: 0 or 1.
int ar_read(ad_softc* adp, uint32_t lba, uint32_t count, void* data);
// Creates a complete array's disk.
void ar_attach(ar_softc* rdp);
// The array's strategy: the request cut into pieces sent to the members' own drivers.
void arstrategy(buf* bp);
extern ar_world ar_table;

}  // namespace rk
