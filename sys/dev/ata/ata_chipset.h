// Transfer-mode choice per PCI IDE chipset: the modes a chip offers a device, tried best
// first with SET FEATURES, and the chip's timing registers programmed for the mode the device
// took. Written against a configuration-space accessor so that a model can stand in for the
// chip.
#pragma once

#include "kern/types.h"

namespace rk {

// VIA south bridges beside the IDE function: which Ultra DMA modes the pair can do.
enum via_kind : int { VIA_NONE = 0, VIA_UDMA66 = 1, VIA_UDMA33 = 2 };

struct ata_chip {
    uint32_t chiptype;   // device << 16 | vendor
    uint8_t revision;
    via_kind via;        // VIA only
    int channel;         // 0 or 1
    int devno;           // 2 x channel + 1 for the slave
    bool atapi;          // the device is ATAPI
    bool both_atapi;     // master and slave are both ATAPI
    void* arg;
    uint32_t (*cfg_read)(void* arg, int reg, int width);
    void (*cfg_write)(void* arg, int reg, uint32_t v, int width);
    // SET FEATURES transfer mode: 0 when the device took it.
    int (*try_mode)(void* arg, int mode);
    // With a verbose boot: one line of what was tried.
    void (*say)(void* arg, const char* line);
};

// What the chip's row decided: a mode, or that the generic steps (BIOS DMA, generic WDMA2,
// then PIO) or the PIO step alone decide.
constexpr int ATA_CHIP_GENERIC = -1, ATA_CHIP_PIO = -2;
struct ata_chip_result {
    int mode;              // a mode code, or ATA_CHIP_GENERIC / ATA_CHIP_PIO
    bool atapi_dma_ro;     // ATAPI devices on the channel use DMA only for reads
};

ata_chip_result ata_chip_setmode(const ata_chip& chip, int apiomode, int wdmamode, int udmamode);

// The chips' timing words.
uint32_t promise_timing_value(uint32_t chiptype, int mode);
uint32_t hpt_timing_value(uint8_t revision, uint8_t clock_byte, int mode);

}  // namespace rk
