// The rows of the chipset table: each chip's best modes tried in order, falling to the next row
// (or the generic steps) when the device refuses; a mode the device took is programmed into
// the chip's timing registers.
#include "dev/ata/ata_chipset.h"
#include "dev/ata/ata_params.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t PIIX = 0x12308086, PIIX3 = 0x70108086, PIIX4 = 0x71118086, PIIX4E = 0x71998086,
                   ICH0 = 0x24218086, ICH = 0x24118086, ICH2 = 0x244b8086, ALADDIN = 0x522910b9,
                   AMD756 = 0x74091022, VIA571 = 0x05711106, SIS5591 = 0x55131039, CMD646 = 0x06461095,
                   CY82C693 = 0xc6931080, PROMISE33 = 0x4d33105a, PROMISE66 = 0x4d38105a,
                   PROMISE100 = 0x4d30105a, HPT366 = 0x00041103;

class Chip {
public:
    explicit Chip(const ata_chip& c) : c_(c) {}
    uint32_t rd(int reg, int width) const { return c_.cfg_read(c_.arg, reg, width); }
    void wr(int reg, uint32_t v, int width) const { c_.cfg_write(c_.arg, reg, v, width); }
    // SET FEATURES to mode, and the verbose line naming what and where.
    bool attempt(int mode, const char* what, const char* chip) const {
        int error = c_.try_mode(c_.arg, mode);
        if (bootverbose && c_.say != nullptr) {
            char line[80];
            snprintf(line, sizeof line, "%s setting %s on %s chip\n", error ? "failed" : "success", what, chip);
            c_.say(c_.arg, line);
        }
        return error == 0;
    }
    const ata_chip& c_;
};

const char* intel_name(uint32_t id) {
    switch (id) {
    case ICH2: return "ICH2";
    case ICH: return "ICH";
    case ICH0: return "ICH0";
    case PIIX3: return "PIIX3";
    case PIIX: return "PIIX";
    default: return "PIIX4";
    }
}

// Intel 0x48: Ultra DMA on for the device with the cycle-time field given.
void intel_udma_on(const Chip& k, int dev, uint32_t cycle) {
    uint32_t r48 = k.rd(0x48, 4);
    r48 &= ~((1u << dev) | (3u << (dev * 4 + 16)));
    r48 |= (1u << dev) | (cycle << (dev * 4 + 16));
    k.wr(0x48, r48, 4);
}

int intel_row(const Chip& k, uint32_t id, int pio, int wdma, int udma) {
    const int dev = k.c_.devno;
    const bool ich2 = id == ICH2, ich = ich2 || id == ICH;
    const bool piix4 = ich || id == PIIX4 || id == PIIX4E || id == ICH0;
    if (ich2) {
        if (udma >= 5 && (k.rd(0x54, 2) & (0x10u << dev)) && k.attempt(ATA_UDMA5, "UDMA5", "ICH2")) {
            intel_udma_on(k, dev, 1);
            k.wr(0x54, k.rd(0x54, 2) | (0x1000u << dev), 2);
            return ATA_UDMA5;
        }
        k.wr(0x54, k.rd(0x54, 2) & ~(0x1000u << dev), 2);
    }
    if (ich) {
        if (udma >= 4 && (k.rd(0x54, 2) & (0x10u << dev)) &&
            k.attempt(ATA_UDMA4, "UDMA4", ich2 ? "ICH2" : "ICH")) {
            intel_udma_on(k, dev, 2);
            k.wr(0x54, k.rd(0x54, 2) | (1u << dev), 2);
            return ATA_UDMA4;
        }
        k.wr(0x54, k.rd(0x54, 2) & ~(1u << dev), 2);
    }
    if (piix4) {
        if (udma >= 2 && k.attempt(ATA_UDMA2, "UDMA2", intel_name(id))) {
            intel_udma_on(k, dev, 2);
            return ATA_UDMA2;
        }
        k.wr(0x48, k.rd(0x48, 4) & ~(1u << dev), 4);
    }
    if (id == PIIX) {
        const uint32_t t = k.rd(0x40, 4) >> (16 * k.c_.channel);
        const bool ok = (t & 0x3300) == 0x2300 && (t & ((dev & 1) ? 0x10 : 0x01));
        if (wdma >= 2 && pio >= 4 && ok && k.attempt(ATA_WDMA2, "WDMA2", "PIIX")) return ATA_WDMA2;
        return ATA_CHIP_GENERIC;
    }
    if (wdma >= 2 && pio >= 4) {
        piix_timing t{k.rd(0x40, 4), static_cast<uint8_t>(k.rd(0x44, 1))};
        if (!(t.r40 & 0x4000)) {
            t = piix_slave_timings_on(t);
            k.wr(0x44, t.r44, 1);
            k.wr(0x40, t.r40, 4);
        }
        if (k.attempt(ATA_WDMA2, "WDMA2", intel_name(id))) {
            t = piix_wdma2(t, dev);
            k.wr(0x40, t.r40, 4);
            k.wr(0x44, t.r44, 1);
            return ATA_WDMA2;
        }
    }
    return ATA_CHIP_GENERIC;
}

ata_chip_result aladdin_row(const Chip& k, int pio, int wdma, int udma) {
    const int dev = k.c_.devno;
    if (k.c_.both_atapi) {
        if (k.c_.say != nullptr) k.c_.say(k.c_.arg, "Aladdin: two atapi devices on this channel, no DMA\n");
        return {ATA_CHIP_PIO, false};
    }
    if (udma >= 2 && k.attempt(ATA_UDMA2, "UDMA2", "Aladdin")) {
        const uint32_t mask = 0xf000fu << (4 * dev), val = 0xa0005u << (4 * dev);
        k.wr(0x54, (k.rd(0x54, 4) & ~mask) | val, 4);
        k.wr(0x53, k.rd(0x53, 1) | 0x03, 1);
        return {ATA_UDMA2, true};
    }
    k.wr(0x56, k.rd(0x56, 2) & ~(8u << (4 * dev)), 2);
    if (wdma >= 2 && pio >= 4 && k.attempt(ATA_WDMA2, "WDMA2", "Aladdin")) {
        k.wr(0x53, k.rd(0x53, 1) | 0x03, 1);
        return {ATA_WDMA2, true};
    }
    k.wr(0x53, (k.rd(0x53, 1) & ~0x01u) | 0x02, 1);
    return {ATA_CHIP_PIO, false};
}

// AMD 756 and the VIA bridges: one timing byte per device at 0x53 - dev.
int amd_via_row(const Chip& k, bool amd, int pio, int wdma, int udma) {
    const int dev = k.c_.devno;
    const char* name = amd ? "AMD" : "VIA";
    const bool udma66 = amd || k.c_.via == VIA_UDMA66, udma33 = udma66 || k.c_.via == VIA_UDMA33;
    if (udma66 && udma >= 4 && k.attempt(ATA_UDMA4, "UDMA4", name)) {
        k.wr(0x53 - dev, amd ? 0xc3 : 0xe8, 1);
        return ATA_UDMA4;
    }
    if (udma33 && udma >= 2 && k.attempt(ATA_UDMA2, "UDMA2", name)) {
        k.wr(0x53 - dev, amd || k.c_.via == VIA_UDMA33 ? 0xc0 : 0xea, 1);
        return ATA_UDMA2;
    }
    if (wdma >= 2 && pio >= 4 && k.attempt(ATA_WDMA2, "WDMA2", name)) {
        k.wr(0x53 - dev, 0x82, 1);
        k.wr(0x4b - dev, 0x31, 1);
        return ATA_WDMA2;
    }
    return ATA_CHIP_GENERIC;
}

// Promise and HighPoint: Ultra DMA 5 and 4 need the 80-conductor cable (its bit clear), and
// the PIO mode is programmed whether or not the device took it.
int promise_hpt_row(const Chip& k, bool promise, int pio, int wdma, int udma) {
    const ata_chip& c = k.c_;
    bool cable_ok, udma100, udma66;
    const char* name;
    if (promise) {
        cable_ok = !(k.rd(0x50, 2) & (c.channel ? 0x800u : 0x400u));
        udma100 = c.chiptype == PROMISE100;
        udma66 = udma100 || c.chiptype == PROMISE66;
        name = "Promise";
    } else {
        cable_ok = !(k.rd(0x5a, 1) & (c.channel ? 0x01u : 0x02u));
        udma100 = c.revision >= 3;
        udma66 = true;
        name = "HighPoint";
    }
    auto program = [&](int mode) {
        if (promise) {
            k.wr(0x60 + 4 * c.devno, promise_timing_value(c.chiptype, mode), 4);
        } else {
            const uint8_t clock = static_cast<uint8_t>(k.rd(0x41 + 4 * c.devno, 1));
            k.wr(0x40 + 4 * c.devno, hpt_timing_value(c.revision, clock, mode), 4);
            if (c.revision >= 3) k.wr(0x5b, 0x22, 1);
        }
        return mode;
    };
    if (udma100 && udma >= 5 && cable_ok && k.attempt(ATA_UDMA5, "UDMA5", name)) return program(ATA_UDMA5);
    if (udma66 && udma >= 4 && cable_ok && k.attempt(ATA_UDMA4, "UDMA4", name)) return program(ATA_UDMA4);
    if (udma >= 2 && k.attempt(ATA_UDMA2, "UDMA2", name)) return program(ATA_UDMA2);
    if (wdma >= 2 && pio >= 4 && k.attempt(ATA_WDMA2, "WDMA2", name)) return program(ATA_WDMA2);
    const int mode = ata_pio2mode(pio);
    char what[8];
    snprintf(what, sizeof what, "PIO%d", pio < 0 ? 0 : pio);
    (void)k.attempt(mode, what, name);
    return program(mode);
}

}  // namespace

uint32_t promise_timing_value(uint32_t chiptype, int mode) {
    const bool old = chiptype == PROMISE33;
    uint32_t v;
    switch (mode) {
    case ATA_PIO0 + 1: v = old ? 0xfec05 : 0xff80a; break;
    case ATA_PIO0 + 2: v = old ? 0xfe803 : 0xff006; break;
    case ATA_PIO0 + 3: v = old ? 0xfe602 : 0xfec04; break;
    case ATA_PIO4: v = old ? 0xfe401 : 0xfe802; break;
    case ATA_WDMA2: v = old ? 0x36703 : 0x6ce06; break;
    case ATA_UDMA2: v = old ? 0x12703 : 0x24e06; break;
    case ATA_UDMA4: case ATA_UDMA5: v = old ? 0xff309 : 0x12703; break;
    default: v = old ? 0xff309 : 0xfff0f; break;
    }
    return (mode >= ATA_DMA ? 0x004000f0u : 0x00400020u) | v;
}

uint32_t hpt_timing_value(uint8_t revision, uint8_t clock_byte, int mode) {
    if (revision >= 3) {
        switch (mode) {
        case ATA_PIO0: return 0x06914e57;
        case ATA_PIO0 + 1: return 0x06914e43;
        case ATA_PIO0 + 2: return 0x06514e33;
        case ATA_PIO0 + 3: return 0x06514e22;
        case ATA_PIO4: return 0x06514e21;
        case ATA_WDMA2: return 0x26514e21;
        case ATA_UDMA2: return 0x16494e31;
        case ATA_UDMA4: case ATA_UDMA5: return 0x16454e31;
        default: return 0x06514e57;
        }
    }
    // Columns: the chip clocked as byte 0x85, 0xd9 or anything else says.
    static constexpr uint32_t rows[][3] = {
        {0xc0d08585, 0xc018d9d9, 0xc0d0a7aa}, {0xc0d08572, 0xc010d9c7, 0xc0d0a7a3},
        {0xc0ca8542, 0xc010d997, 0xc0d0a753}, {0xc0ca8532, 0xc010d974, 0xc0c8a742},
        {0xc0ca8521, 0xc008d963, 0xc0c8a731}, {0xa0ca8521, 0xa008d943, 0xa0c8a731},
        {0x90cf8521, 0x900bd943, 0x90caa731}, {0x90c98521, 0x900fd943, 0x90c9a731},
        {0x01208585, 0x0120d9d9, 0x0120a7a7},
    };
    int row;
    switch (mode) {
    case ATA_PIO0: case ATA_PIO0 + 1: case ATA_PIO0 + 2: case ATA_PIO0 + 3: case ATA_PIO4: row = mode - ATA_PIO0; break;
    case ATA_WDMA2: row = 5; break;
    case ATA_UDMA2: row = 6; break;
    case ATA_UDMA4: row = 7; break;
    default: row = 8; break;
    }
    const int col = clock_byte == 0x85 ? 0 : clock_byte == 0xd9 ? 1 : 2;
    return rows[row][col] & ~0x80000000u;
}

ata_chip_result ata_chip_setmode(const ata_chip& chip, int apiomode, int wdmamode, int udmamode) {
    Chip k(chip);
    const int dev = chip.devno;
    switch (chip.chiptype) {
    case ICH2: case ICH: case PIIX4: case PIIX4E: case ICH0: case PIIX3: case PIIX:
        return {intel_row(k, chip.chiptype, apiomode, wdmamode, udmamode), false};
    case ALADDIN:
        return aladdin_row(k, apiomode, wdmamode, udmamode);
    case AMD756:
        return {amd_via_row(k, true, apiomode, wdmamode, udmamode), false};
    case VIA571:
        return {amd_via_row(k, false, apiomode, wdmamode, udmamode), false};
    case SIS5591:
        if (udmamode >= 2 && k.attempt(ATA_UDMA2, "UDMA2", "SiS")) {
            k.wr(0x40 + 2 * dev, 0xa301, 2);
            return {ATA_UDMA2, false};
        }
        if (wdmamode >= 2 && apiomode >= 4 && k.attempt(ATA_WDMA2, "WDMA2", "SiS")) {
            k.wr(0x40 + 2 * dev, 0x0301, 2);
            return {ATA_WDMA2, false};
        }
        return {ATA_CHIP_GENERIC, false};
    case CMD646:
        if (wdmamode >= 2 && apiomode >= 4 && k.attempt(ATA_WDMA2, "WDMA2", "CMD646")) {
            k.wr(dev == 3 ? 0x5b : 0x54 + 2 * dev, 0x3f, 1);
            return {ATA_WDMA2, false};
        }
        return {ATA_CHIP_GENERIC, false};
    case CY82C693:
        if (wdmamode >= 2 && apiomode >= 4 && k.attempt(ATA_WDMA2, "WDMA2", "Cypress")) {
            k.wr(chip.channel ? 0x4e : 0x4c, 0x2020, 2);
            return {ATA_WDMA2, false};
        }
        return {ATA_CHIP_GENERIC, false};
    case PROMISE33: case PROMISE66: case PROMISE100:
        if (chip.atapi) return {ATA_CHIP_GENERIC, false};
        return {promise_hpt_row(k, true, apiomode, wdmamode, udmamode), false};
    case HPT366:
        if (chip.atapi) return {ATA_CHIP_GENERIC, false};
        return {promise_hpt_row(k, false, apiomode, wdmamode, udmamode), false};
    default:
        return {ATA_CHIP_GENERIC, false};
    }
}

}  // namespace rk
