// ATA device identification and the arithmetic of the channel and disk drivers that needs no
// hardware: IDENTIFY data, transfer-mode codes, disk geometry, task-file addressing and the
// choice of a transfer command.
#pragma once

#include "kern/types.h"

namespace rk {

// IDENTIFY data as kept per device: the first 488 of the 512 bytes the device returns.
struct ata_params {
    uint16_t config;              // 0
    uint16_t cylinders;           // 2
    uint16_t reserved4;
    uint16_t heads;               // 6
    uint8_t unused8[4];
    uint16_t sectors;             // 12
    uint8_t unused14[32];
    char revision[8];             // 46
    char model[40];               // 54
    uint8_t nsecperint;           // 94
    uint8_t unused95[8];
    uint8_t opiomode;             // 103
    uint8_t unused104[2];
    uint16_t atavalid;            // 106
    uint8_t unused108[12];
    uint32_t lbasize;             // 120
    uint8_t unused124[2];
    uint8_t wdmamodes;            // 126
    uint8_t unused127;
    uint8_t apiomodes;            // 128
    uint8_t unused129[21];
    uint16_t queuelen;            // 150
    uint8_t unused152[8];
    uint16_t versmajor;           // 160
    uint8_t unused162[14];
    uint8_t udmamodes;            // 176
    uint8_t unused177[10];
    uint8_t hwres;                // 187
    uint8_t unused188[300];
};
static_assert(sizeof(ata_params) == 488);
static_assert(offsetof(ata_params, revision) == 46 && offsetof(ata_params, model) == 54 &&
              offsetof(ata_params, nsecperint) == 94 && offsetof(ata_params, opiomode) == 103 &&
              offsetof(ata_params, atavalid) == 106 && offsetof(ata_params, lbasize) == 120 &&
              offsetof(ata_params, wdmamodes) == 126 && offsetof(ata_params, apiomodes) == 128 &&
              offsetof(ata_params, queuelen) == 150 && offsetof(ata_params, versmajor) == 160 &&
              offsetof(ata_params, udmamodes) == 176 && offsetof(ata_params, hwres) == 187);

constexpr uint16_t ATA_FLAG_54_58 = 0x1, ATA_FLAG_64_70 = 0x2, ATA_FLAG_88 = 0x4;
constexpr uint8_t ATA_CABLE_80 = 0x20;

// Transfer modes.
constexpr int ATA_BIOSPIO = 0x00, ATA_PIO0 = 0x08, ATA_PIO4 = 0x0c, ATA_DMA = 0x10, ATA_WDMA2 = 0x22,
              ATA_UDMA2 = 0x42, ATA_UDMA4 = 0x44, ATA_UDMA5 = 0x45;

// Commands.
constexpr uint8_t ATA_C_READ = 0x20, ATA_C_WRITE = 0x30, ATA_C_READ_MUL = 0xc4, ATA_C_WRITE_MUL = 0xc5,
                  ATA_C_READ_DMA = 0xc8, ATA_C_WRITE_DMA = 0xca, ATA_C_SET_MULTI = 0xc6,
                  ATA_C_SETFEATURES = 0xef, ATA_C_ATA_IDENTIFY = 0xec, ATA_C_ATAPI_IDENTIFY = 0xa1;
constexpr uint8_t ATA_C_F_SETXFER = 0x03, ATA_C_F_ENAB_RCACHE = 0xaa, ATA_C_F_ENAB_WCACHE = 0x02;

// Blanks for NULs, trailing blanks gone; then leading and repeated blanks gone.
void btrim(char* buf, int len);
void bpack(const char* src, char* dst, int len);
// Swaps the bytes of each 16-bit word (IDENTIFY strings are stored byte-swapped).
void bswap(char* buf, int len);
// The strings of freshly read IDENTIFY data made readable; atapi: the device is ATAPI.
void ata_fix_identify(ata_params* ap, bool atapi);

int ata_pmode(const ata_params* ap);
int ata_wmode(const ata_params* ap);
int ata_umode(const ata_params* ap);
int ata_pio2mode(int pio);
const char* ata_mode2str(int mode);
int ad_version(uint16_t versmajor);

// What a disk's IDENTIFY data give its driver.
struct ad_geometry {
    uint32_t total;     // sectors
    uint8_t heads;
    uint8_t sectors;
    uint16_t cylinders;
    bool lba;
};
ad_geometry ad_geometry_of(const ata_params* ap);
// Sectors per interrupt for SET MULTIPLE: 1 to 16.
int ad_secsperint(const ata_params* ap);

// Task-file address of a block: sector, cylinder and head (with the LBA bit when lba).
struct ata_address {
    uint8_t sector;
    uint16_t cylinder;
    uint8_t head;
};
ata_address ad_address(uint32_t block, const ad_geometry& g);
// Sectors a transfer of bytes asks for: rounded up, at most 256 (0 in the count register).
int ad_count(uint32_t bytes);
// The command of a PIO or DMA transfer whose first piece is piece bytes.
uint8_t ad_command(bool read, bool dma, uint32_t piece);

// PIIX timing registers: IDE timing (config 0x40, both channels' words) and slave timing
// (config byte 0x44).
struct piix_timing {
    uint32_t r40;
    uint8_t r44;
};
// Separate slave timings turned on, the slaves' timings moved into 0x44 first.
piix_timing piix_slave_timings_on(piix_timing t);
// The registers after device devno (2 x channel + slave) went to WDMA2.
piix_timing piix_wdma2(piix_timing t, int devno);

}  // namespace rk
