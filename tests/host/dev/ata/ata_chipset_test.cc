// Transfer-mode choice per chipset row against a small configuration-space model: what each
// chip offers a device, what the device refuses (the next mode, row or the generic steps
// follow) and the timing registers the chip is left with.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dev/ata/ata_chipset.h"
#include "dev/ata/ata_params.h"
#include "host.h"
#include "kern/kernel.h"

namespace rk {
namespace {

struct Model {
    uint8_t cfg[256] = {};
    std::set<int> refused;       // modes the device refuses
    std::vector<int> tried;
    std::vector<std::string> said;
};

uint32_t cfg_read(void* arg, int reg, int width) {
    auto* m = static_cast<Model*>(arg);
    uint32_t v = 0;
    for (int i = 0; i < width; i++) v |= static_cast<uint32_t>(m->cfg[reg + i]) << (8 * i);
    return v;
}
void cfg_write(void* arg, int reg, uint32_t v, int width) {
    auto* m = static_cast<Model*>(arg);
    for (int i = 0; i < width; i++) m->cfg[reg + i] = static_cast<uint8_t>(v >> (8 * i));
}
int try_mode(void* arg, int mode) {
    auto* m = static_cast<Model*>(arg);
    m->tried.push_back(mode);
    return m->refused.count(mode) ? -1 : 0;
}
void say(void* arg, const char* line) { static_cast<Model*>(arg)->said.push_back(line); }

struct Reg {
    int reg, width;
    uint32_t value;
};

struct Case {
    const char* what;
    uint32_t chip;
    uint8_t rev;
    via_kind via;
    int devno;
    int pio, wdma, udma;
    std::vector<Reg> before;
    std::set<int> refused;
    int want_mode;
    std::vector<Reg> after;
    std::vector<int> tried;
    bool atapi = false, both_atapi = false, dma_ro = false;
};

constexpr int G = ATA_CHIP_GENERIC, P = ATA_CHIP_PIO;
constexpr int U5 = ATA_UDMA5, U4 = ATA_UDMA4, U2 = ATA_UDMA2, W2 = ATA_WDMA2, PIO4 = ATA_PIO4;

const Case cases[] = {
    {"ICH2 with a UDMA5 drive on an 80-wire cable", 0x244b8086, 0, VIA_NONE, 0, 4, 2, 5,
     {{0x54, 2, 0x10}}, {}, U5, {{0x48, 4, 0x00010001}, {0x54, 2, 0x1010}}, {U5}},
    {"ICH2: the drive refuses UDMA5, takes UDMA4", 0x244b8086, 0, VIA_NONE, 0, 4, 2, 5,
     {{0x54, 2, 0x1010}, {0x48, 4, 0x00030000}}, {U5}, U4, {{0x48, 4, 0x00020001}, {0x54, 2, 0x0011}}, {U5, U4}},
    {"ICH without the cable bit: UDMA2 by the PIIX4 row", 0x24118086, 0, VIA_NONE, 1, 4, 2, 4,
     {{0x54, 2, 0x0002}}, {}, U2, {{0x48, 4, 0x00200002}, {0x54, 2, 0x0000}}, {U2}},
    {"PIIX4 secondary slave", 0x71118086, 0, VIA_NONE, 3, 4, 2, 2, {}, {}, U2, {{0x48, 4, 0x20000008}}, {U2}},
    {"PIIX4: UDMA refused, WDMA2 by the PIIX3 row with slave timings moved", 0x71998086, 0, VIA_NONE, 0, 4, 2, 2,
     {{0x48, 4, 0x1}, {0x40, 4, 0x00003300}}, {U2}, W2,
     {{0x48, 4, 0}, {0x40, 4, 0x40006307}, {0x44, 1, 0x0f}}, {U2, W2}},
    {"PIIX3 secondary master", 0x70108086, 0, VIA_NONE, 2, 4, 2, -1, {{0x40, 4, 0x40004000}}, {}, W2,
     {{0x40, 4, 0x63074000}}, {W2}},
    {"PIIX3 primary slave", 0x70108086, 0, VIA_NONE, 1, 4, 2, -1, {{0x40, 4, 0x40004000}, {0x44, 1, 0xf0}}, {}, W2,
     {{0x40, 4, 0x40004070}, {0x44, 1, 0xfb}}, {W2}},
    {"PIIX3 with a PIO3 drive: the generic steps", 0x70108086, 0, VIA_NONE, 0, 3, 2, -1, {}, {}, G, {}, {}},
    {"PIIX: the BIOS's timing allows WDMA2", 0x12308086, 0, VIA_NONE, 0, 4, 2, -1, {{0x40, 4, 0x2301}}, {}, W2,
     {{0x40, 4, 0x2301}}, {W2}},
    {"PIIX: the BIOS's timing does not", 0x12308086, 0, VIA_NONE, 1, 4, 2, -1, {{0x40, 4, 0x2301}}, {}, G, {}, {}},
    {"Aladdin UDMA2", 0x522910b9, 0x20, VIA_NONE, 1, 4, 2, 2, {{0x54, 4, 0xffffffff}}, {}, U2,
     {{0x54, 4, 0xffafff5f}, {0x53, 1, 0x03}}, {U2}, false, false, true},
    {"Aladdin: UDMA and WDMA refused", 0x522910b9, 0x20, VIA_NONE, 0, 4, 2, 2, {{0x56, 2, 0xffff}, {0x53, 1, 0x01}},
     {U2, W2}, P, {{0x56, 2, 0xfff7}, {0x53, 1, 0x02}}, {U2, W2}},
    {"Aladdin with two ATAPI devices", 0x522910b9, 0x20, VIA_NONE, 0, 4, 2, 2, {}, {}, P, {}, {}, true, true},
    {"AMD 756 UDMA4, slave", 0x74091022, 0, VIA_NONE, 1, 4, 2, 4, {}, {}, U4, {{0x52, 1, 0xc3}}, {U4}},
    {"AMD 756 WDMA2", 0x74091022, 0, VIA_NONE, 0, 4, 2, -1, {}, {}, W2, {{0x53, 1, 0x82}, {0x4b, 1, 0x31}}, {W2}},
    {"VIA 82C686 UDMA4", 0x05711106, 0, VIA_UDMA66, 0, 4, 2, 5, {}, {}, U4, {{0x53, 1, 0xe8}}, {U4}},
    {"VIA 82C686 UDMA2", 0x05711106, 0, VIA_UDMA66, 2, 4, 2, 2, {}, {}, U2, {{0x51, 1, 0xea}}, {U2}},
    {"VIA 82C586 UDMA2", 0x05711106, 0, VIA_UDMA33, 0, 4, 2, 4, {}, {}, U2, {{0x53, 1, 0xc0}}, {U2}},
    {"VIA Apollo: WDMA2 only", 0x05711106, 0, VIA_NONE, 0, 4, 2, 4, {}, {}, W2, {{0x53, 1, 0x82}}, {W2}},
    {"SiS UDMA2", 0x55131039, 0, VIA_NONE, 3, 4, 2, 2, {}, {}, U2, {{0x46, 2, 0xa301}}, {U2}},
    {"SiS WDMA2", 0x55131039, 0, VIA_NONE, 0, 4, 2, 2, {}, {U2}, W2, {{0x40, 2, 0x0301}}, {U2, W2}},
    {"CMD 646, secondary slave", 0x06461095, 0, VIA_NONE, 3, 4, 2, -1, {}, {}, W2, {{0x5b, 1, 0x3f}}, {W2}},
    {"CMD 646, primary slave", 0x06461095, 0, VIA_NONE, 1, 4, 2, -1, {}, {}, W2, {{0x56, 1, 0x3f}}, {W2}},
    {"Cypress, secondary", 0xc6931080, 0, VIA_NONE, 2, 4, 2, -1, {}, {}, W2, {{0x4e, 2, 0x2020}}, {W2}},
    {"Promise ATA100 UDMA5", 0x4d30105a, 0, VIA_NONE, 1, 4, 2, 5, {}, {}, U5, {{0x64, 4, 0x004127f3}}, {U5}},
    {"Promise ATA100, 40-wire cable on channel 0", 0x4d30105a, 0, VIA_NONE, 0, 4, 2, 5, {{0x50, 2, 0x400}}, {}, U2,
     {{0x60, 4, 0x00424ef6}}, {U2}},
    {"Promise ATA33 PIO kept though refused", 0x4d33105a, 0, VIA_NONE, 2, 4, -1, -1, {}, {PIO4}, PIO4,
     {{0x68, 4, 0x004fe421}}, {PIO4}},
    {"Promise ATAPI: generic", 0x4d38105a, 0, VIA_NONE, 0, 4, 2, 4, {}, {}, G, {}, {}, true},
    {"HPT370 UDMA5", 0x00041103, 3, VIA_NONE, 0, 4, 2, 5, {}, {}, U5, {{0x40, 4, 0x16454e31}, {0x5b, 1, 0x22}}, {U5}},
    {"HPT366 at 0xd9, cable bit on channel 1", 0x00041103, 1, VIA_NONE, 2, 4, 2, 4, {{0x5a, 1, 0x01}, {0x49, 1, 0xd9}},
     {}, U2, {{0x48, 4, 0x100bd943}}, {U2}},
    {"Unknown chip: generic", 0x12345678, 0, VIA_NONE, 0, 4, 2, 5, {}, {}, G, {}, {}},
};

TEST(AtaChipset, EachRowChoosesAndProgramsItsMode) {
    bootverbose = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model m;
        for (const Reg& r : c.before) cfg_write(&m, r.reg, r.value, r.width);
        m.refused = c.refused;
        ata_chip chip{};
        chip.chiptype = c.chip;
        chip.revision = c.rev;
        chip.via = c.via;
        chip.channel = c.devno >> 1;
        chip.devno = c.devno;
        chip.atapi = c.atapi;
        chip.both_atapi = c.both_atapi;
        chip.arg = &m;
        chip.cfg_read = cfg_read;
        chip.cfg_write = cfg_write;
        chip.try_mode = try_mode;
        chip.say = say;
        ata_chip_result r = ata_chip_setmode(chip, c.pio, c.wdma, c.udma);
        EXPECT_EQ(r.mode, c.want_mode);
        EXPECT_EQ(r.atapi_dma_ro, c.dma_ro);
        EXPECT_EQ(m.tried, c.tried);
        for (const Reg& reg : c.after)
            EXPECT_EQ(cfg_read(&m, reg.reg, reg.width), reg.value) << std::hex << "register 0x" << reg.reg;
        EXPECT_EQ(m.said.size(), c.tried.size() + (c.both_atapi ? 1 : 0)) << "a verbose line per try";
    }
    bootverbose = 0;
    host::console_take();
}

TEST(AtaChipset, VerboseLinesNameChipAndOutcome) {
    Model m;
    m.refused = {ATA_UDMA5};
    ata_chip chip{};
    chip.chiptype = 0x244b8086;
    chip.arg = &m;
    chip.cfg_read = cfg_read;
    chip.cfg_write = cfg_write;
    chip.try_mode = try_mode;
    chip.say = say;
    cfg_write(&m, 0x54, 0x10, 2);
    bootverbose = 1;
    (void)ata_chip_setmode(chip, 4, 2, 5);
    bootverbose = 0;
    EXPECT_EQ(m.said, (std::vector<std::string>{"failed setting UDMA5 on ICH2 chip\n",
                                                "success setting UDMA4 on ICH2 chip\n"}));
    m.said.clear();
    (void)ata_chip_setmode(chip, 4, 2, 5);
    EXPECT_TRUE(m.said.empty()) << "quiet without a verbose boot";
}

TEST(AtaChipset, TimingWords) {
    EXPECT_EQ(promise_timing_value(0x4d33105a, ATA_PIO0 + 1), 0x004fec25u);
    EXPECT_EQ(promise_timing_value(0x4d38105a, ATA_UDMA4), 0x004127f3u);
    EXPECT_EQ(promise_timing_value(0x4d38105a, ATA_PIO0), 0x004fff2fu);
    EXPECT_EQ(hpt_timing_value(4, 0, ATA_PIO0 + 3), 0x06514e22u);
    EXPECT_EQ(hpt_timing_value(0, 0x85, ATA_WDMA2), 0x20ca8521u) << "bit 31 cleared";
    EXPECT_EQ(hpt_timing_value(0, 0x10, 0x99), 0x0120a7a7u);
}

}  // namespace
}  // namespace rk
