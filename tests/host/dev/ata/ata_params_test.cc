// IDENTIFY strings, mode codes, geometry, task-file addresses and command choice.
#include <gtest/gtest.h>

#include <cstring>

#include "dev/ata/ata_params.h"

using namespace rk;

namespace {

// Stores s the way a device does: byte pairs swapped.
void put_swapped(char* field, size_t len, const char* s) {
    memset(field, ' ', len);
    memcpy(field, s, strlen(s));
    for (size_t i = 0; i + 1 < len; i += 2) std::swap(field[i], field[i + 1]);
}

TEST(AtaIdentify, ModelAndRevisionAreSwappedTrimmedAndPacked) {
    ata_params ap{};
    put_swapped(ap.model, sizeof ap.model, "  QEMU   HARDDISK");
    put_swapped(ap.revision, sizeof ap.revision, "2.5+");
    ata_fix_identify(&ap, false);
    EXPECT_STREQ(ap.model, "QEMU HARDDISK");
    EXPECT_STREQ(std::string(ap.revision, 8).c_str(), "2.5+");
}

TEST(AtaIdentify, AtapiModelsFromNecAndMitsumiAreNotSwapped) {
    struct Case {
        const char* stored;
        const char* want;
    } cases[] = {{"NEC CD-ROM", "NEC CD-ROM"}, {"FX001DE", "FX001DE"}};
    for (const Case& c : cases) {
        ata_params ap{};
        memset(ap.model, ' ', sizeof ap.model);
        memcpy(ap.model, c.stored, strlen(c.stored));
        ata_fix_identify(&ap, true);
        EXPECT_STREQ(ap.model, c.want);
    }
    // Any other ATAPI model is swapped like an ATA one.
    ata_params ap{};
    put_swapped(ap.model, sizeof ap.model, "QEMU DVD-ROM");
    ata_fix_identify(&ap, true);
    EXPECT_STREQ(ap.model, "QEMU DVD-ROM");
}

TEST(AtaIdentify, NulsBecomeBlanksAndAFullFieldKeepsItsLength) {
    char buf[8] = {'A', '\0', 'B', ' ', ' ', 'C', ' ', ' '};
    btrim(buf, 8);
    EXPECT_EQ(std::string(buf, 6), "A B  C");
    EXPECT_EQ(buf[6], '\0');
    char out[8];
    bpack(buf, out, 8);
    EXPECT_STREQ(out, "A B C");
    char full[4] = {'W', 'X', 'Y', 'Z'}, packed[4];
    bpack(full, packed, 4);
    EXPECT_EQ(std::string(packed, 4), "WXYZ");
}

TEST(AtaModes, CapabilitiesFromIdentify) {
    struct Case {
        uint16_t valid;
        uint8_t apio, opio, wdma, udma;
        int pmode, wmode, umode;
    } cases[] = {
        {ATA_FLAG_64_70 | ATA_FLAG_88, 0x03, 0, 0x07, 0x3f, 4, 2, 5},
        {ATA_FLAG_64_70, 0x01, 0, 0x03, 0x3f, 3, 1, -1},  // word 88 not valid
        {0, 0x03, 2, 0x01, 0x07, 2, 0, -1},               // words 64-70 not valid: old timing
        {0, 0, 7, 0, 0, -1, -1, -1},
        {ATA_FLAG_88, 0, 1, 0, 0x04, 1, -1, 2},
    };
    for (const Case& c : cases) {
        ata_params ap{};
        ap.atavalid = c.valid;
        ap.apiomodes = c.apio;
        ap.opiomode = c.opio;
        ap.wdmamodes = c.wdma;
        ap.udmamodes = c.udma;
        EXPECT_EQ(ata_pmode(&ap), c.pmode);
        EXPECT_EQ(ata_wmode(&ap), c.wmode);
        EXPECT_EQ(ata_umode(&ap), c.umode);
    }
}

TEST(AtaModes, NamesAndPioCodes) {
    EXPECT_STREQ(ata_mode2str(ata_pio2mode(4)), "PIO4");
    EXPECT_STREQ(ata_mode2str(ata_pio2mode(0)), "PIO0");
    EXPECT_STREQ(ata_mode2str(ata_pio2mode(-1)), "PIO0");
    EXPECT_STREQ(ata_mode2str(ata_pio2mode(5)), "PIO0");
    EXPECT_STREQ(ata_mode2str(0x00), "BIOSPIO");
    EXPECT_STREQ(ata_mode2str(0x10), "BIOSDMA");
    EXPECT_STREQ(ata_mode2str(0x22), "WDMA2");
    EXPECT_STREQ(ata_mode2str(0x42), "UDMA33");
    EXPECT_STREQ(ata_mode2str(0x44), "UDMA66");
    EXPECT_STREQ(ata_mode2str(0x45), "UDMA100");
    EXPECT_STREQ(ata_mode2str(0x43), "???");
    EXPECT_EQ(ad_version(0), 0);
    EXPECT_EQ(ad_version(0xffff), 0);
    EXPECT_EQ(ad_version(0x7e), 6);
    EXPECT_EQ(ad_version(0x8000), 15);
}

TEST(AdGeometry, TotalFromTheLbaCountWhereTheDriveHasOne) {
    ata_params ap{};
    ap.cylinders = 130;
    ap.heads = 16;
    ap.sectors = 63;
    ap.lbasize = 131072;  // QEMU's 64 MB image: the geometry covers 131,040 sectors of it
    ap.atavalid = ATA_FLAG_54_58;
    ad_geometry g = ad_geometry_of(&ap);
    EXPECT_EQ(g.total, 131072u);
    EXPECT_TRUE(g.lba);
    ap.cylinders = 16383;
    ap.lbasize = 40000000;
    g = ad_geometry_of(&ap);
    EXPECT_EQ(g.total, 40000000u) << "past the CHS limit";
    ap.lbasize = 1000;  // smaller than CHS: the drive's count is its capacity
    g = ad_geometry_of(&ap);
    EXPECT_EQ(g.total, 1000u);
    EXPECT_TRUE(g.lba);
    ap.atavalid = 0;  // words 54-58 not valid: no LBA, CHS counts
    g = ad_geometry_of(&ap);
    EXPECT_FALSE(g.lba);
    EXPECT_EQ(g.total, 16383u * 16 * 63);
    ap.atavalid = ATA_FLAG_54_58;
    ap.lbasize = 0;
    g = ad_geometry_of(&ap);
    EXPECT_FALSE(g.lba);
    EXPECT_EQ(g.total, 16383u * 16 * 63);
}

TEST(AdGeometry, SectorsPerInterrupt) {
    struct Case {
        uint8_t stored;
        int want;
    } cases[] = {{0, 1}, {1, 1}, {8, 8}, {16, 16}, {32, 16}, {0x80, 1}, {0xff, 1}};
    for (const Case& c : cases) {
        ata_params ap{};
        ap.nsecperint = c.stored;
        EXPECT_EQ(ad_secsperint(&ap), c.want) << int(c.stored);
    }
}

TEST(AdAddress, LbaSplitsTheBlockOverTheRegisters) {
    ad_geometry g{};
    g.lba = true;
    ata_address a = ad_address(0x0abcdef1, g);
    EXPECT_EQ(a.sector, 0xf1);
    EXPECT_EQ(a.cylinder, 0xbcde);
    EXPECT_EQ(a.head, 0x40 | 0x0a);
    a = ad_address(0, g);
    EXPECT_EQ(a.sector, 0);
    EXPECT_EQ(a.cylinder, 0);
    EXPECT_EQ(a.head, 0x40);
}

TEST(AdAddress, ChsCountsSectorsFromOne) {
    ad_geometry g{};
    g.heads = 16;
    g.sectors = 63;
    struct Case {
        uint32_t block;
        uint16_t cyl;
        uint8_t head, sector;
    } cases[] = {{0, 0, 0, 1}, {62, 0, 0, 63}, {63, 0, 1, 1}, {16 * 63, 1, 0, 1}, {16 * 63 * 5 + 63 * 3 + 7, 5, 3, 8}};
    for (const Case& c : cases) {
        ata_address a = ad_address(c.block, g);
        EXPECT_EQ(a.cylinder, c.cyl) << c.block;
        EXPECT_EQ(a.head, c.head) << c.block;
        EXPECT_EQ(a.sector, c.sector) << c.block;
    }
}

TEST(AdTransfer, CountAndCommand) {
    EXPECT_EQ(ad_count(512), 1);
    EXPECT_EQ(ad_count(513), 2);
    EXPECT_EQ(ad_count(131072), 256);
    EXPECT_EQ(ad_count(200000), 256);
    EXPECT_EQ(static_cast<uint8_t>(ad_count(131072)), 0);  // 256 sectors is 0 in the register
    EXPECT_EQ(ad_command(true, false, 512), ATA_C_READ);
    EXPECT_EQ(ad_command(false, false, 512), ATA_C_WRITE);
    EXPECT_EQ(ad_command(true, false, 8192), ATA_C_READ_MUL);
    EXPECT_EQ(ad_command(false, false, 1024), ATA_C_WRITE_MUL);
    EXPECT_EQ(ad_command(true, true, 65536), ATA_C_READ_DMA);
    EXPECT_EQ(ad_command(false, true, 512), ATA_C_WRITE_DMA);
}

}  // namespace
