// The bus-master engine against a port table that records the bus-master registers: the
// descriptor table of a transfer (a piece per physical page, the last flagged), the transfers
// it refuses, and the PIIX timing arithmetic of multiword DMA 2.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "busdma_host.h"
#include "dev/ata/ata.h"
#include "host.h"

namespace rk {
namespace {

constexpr u_int BM = 0xc000;

struct BusMaster {
    uint8_t cmd = 0, status = 0x20;  // the BIOS left the master DMA-capable
    uint32_t dtp = 0;
    int status_writes = 0;
} *bm;

uint8_t bm_in8(u_int port) {
    if (port == BM + ATA_BMCMD_PORT) return bm->cmd;
    if (port == BM + ATA_BMSTAT_PORT) return bm->status;
    ADD_FAILURE() << "read of port " << port;
    return 0xff;
}
void bm_out8(u_int port, uint8_t v) {
    if (port == BM + ATA_BMCMD_PORT) {
        bm->cmd = v;
    } else if (port == BM + ATA_BMSTAT_PORT) {
        // Error and interrupt clear where written 1; the capability bits are kept as written.
        bm->status = static_cast<uint8_t>((v & 0x60) | (bm->status & 0x81) | (bm->status & ~v & 0x06));
        bm->status_writes++;
    } else {
        ADD_FAILURE() << "write of port " << port;
    }
}
void bm_out32(u_int port, uint32_t v) {
    if (port == BM + ATA_BMDTP_PORT) bm->dtp = v;
    else ADD_FAILURE() << "32-bit write of port " << port;
}

struct Entry {
    uint32_t addr, count;
    bool operator==(const Entry& o) const { return addr == o.addr && count == o.count; }
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << std::hex << "{" << e.addr << "," << e.count << "}";
}

class AtaDma : public ::testing::Test {
protected:
    void SetUp() override {
        bm = &regs;
        ata_ports = {};
        ata_ports.in8 = bm_in8;
        ata_ports.out8 = bm_out8;
        ata_ports.out32 = bm_out32;
        sc.bmaddr = BM;
        sc.dmatab[0] = table;
        memset(table, 0xee, sizeof table);
        (void)host::console_take();
    }
    void TearDown() override {
        host::dma_machine.pages.clear();
        ata_ports = {};
        bm = nullptr;
        (void)host::console_take();
    }
    // The entries up to the flagged one (at most all 256 and one more to catch a missing flag).
    std::vector<Entry> entries() const {
        std::vector<Entry> v;
        for (int i = 0; i < ATA_DMA_ENTRIES + 1 && i < 512; i++) {
            v.push_back({table[2 * i], table[2 * i + 1]});
            if (table[2 * i + 1] & ATA_DMA_EOT) break;
        }
        return v;
    }
    static void* at(uintptr_t va) { return reinterpret_cast<void*>(va); }

    BusMaster regs;
    ata_softc sc{};
    alignas(4096) uint32_t table[1024];
};

TEST_F(AtaDma, APiecePerPhysicalPageTheLastFlagged) {
    // Three virtual pages on scattered physical ones; the data start 0x100 into the first.
    const uintptr_t va = 0x40000000;
    host::dma_machine.pages[va] = 0x00123000;
    host::dma_machine.pages[va + 0x1000] = 0x00456000;
    host::dma_machine.pages[va + 0x2000] = 0x00789000;
    host::dma_machine.pages[va + 0x3000] = 0x00abc000;
    ASSERT_EQ(ata_dmasetup(&sc, ATA_MASTER, at(va + 0x100), 3 * 4096, true), 0);
    std::vector<Entry> want = {
        {0x00123100, 0xf00}, {0x00456000, 0x1000}, {0x00789000, 0x1000}, {0x00abc000, 0x100 | ATA_DMA_EOT}};
    EXPECT_EQ(entries(), want);
    EXPECT_EQ(regs.dtp, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table)));
    EXPECT_EQ(regs.cmd, ATA_BMCMD_WRITE_READ) << "a read goes into memory, the engine not started";
}

TEST_F(AtaDma, TablesOfSeveralShapes) {
    struct Case {
        uintptr_t va;
        uint32_t count;
        size_t entries;
        uint32_t first, last;  // byte counts of the first and the last entry
    } cases[] = {
        {0x10000000, 65536, 16, 0x1000, 0x1000},      // page-aligned 64 KiB
        {0x10000000, 512, 1, 512, 512},               // one sector
        {0x10000ffe, 2, 1, 2, 2},                     // the last two bytes of a page
        {0x10000ffe, 4, 2, 2, 2},                     // two bytes each side of a page boundary
        {0x10000200, 131072, 33, 0xe00, 0x200},       // the largest transfer, unaligned
        {0x10000000, 256 * 4096, 256, 0x1000, 0x1000},  // exactly the table's 256 entries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.va << " " << c.count);
        memset(table, 0xee, sizeof table);
        ASSERT_EQ(ata_dmasetup(&sc, ATA_MASTER, at(c.va), c.count, false), 0);
        std::vector<Entry> e = entries();
        ASSERT_EQ(e.size(), c.entries);
        EXPECT_EQ(e.front().addr, c.va) << "identity-mapped";
        EXPECT_EQ(e.front().count & 0xffff, c.first);
        EXPECT_EQ(e.back().count, c.last | ATA_DMA_EOT);
        uint32_t sum = 0;
        for (size_t i = 0; i < e.size(); i++) {
            sum += e[i].count & 0xffff;
            if (i + 1 < e.size()) EXPECT_EQ(e[i].count & ATA_DMA_EOT, 0u) << i;
            if (i > 0) EXPECT_EQ(e[i].addr & PAGE_MASK, 0u) << i;
        }
        EXPECT_EQ(sum, c.count);
        EXPECT_EQ(regs.cmd, 0) << "a write reads memory";
    }
}

TEST_F(AtaDma, TransfersItRefuses) {
    struct Case {
        uintptr_t va;
        uint32_t count;
        const char* message;
    } cases[] = {
        {0x10000001, 512, ""},                                         // odd address
        {0x10000000, 511, ""},                                         // odd count
        {0x10000000, 0, "ata0-master: zero length DMA transfer attempted\n"},
        {0x10000000, 256 * 4096 + 2, "ata0-master: too many segments in DMA table\n"},
        {0x10000800, 256 * 4096, "ata0-master: too many segments in DMA table\n"},
    };
    device dev{};  // ata0, for the messages
    sc.dev = &dev;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.va << " " << c.count);
        regs = BusMaster{};
        EXPECT_EQ(ata_dmasetup(&sc, ATA_MASTER, at(c.va), c.count, true), -1);
        EXPECT_EQ(host::console_take(), c.message);
        EXPECT_EQ(regs.dtp, 0u) << "the engine is left alone";
        EXPECT_EQ(regs.status_writes, 0);
    }
    sc.dmatab[1] = nullptr;
    EXPECT_EQ(ata_dmasetup(&sc, ATA_SLAVE, at(0x10000000), 512, true), -1) << "a device without a table";
    sc.bmaddr = 0;
    EXPECT_EQ(ata_dmasetup(&sc, ATA_MASTER, at(0x10000000), 512, true), -1) << "a channel without bus master";
}

TEST_F(AtaDma, SetupClearsErrorAndInterruptThenStartAndDone) {
    regs.status = 0x20 | ATA_BMSTAT_ERROR | ATA_BMSTAT_INTERRUPT;
    ASSERT_EQ(ata_dmasetup(&sc, ATA_MASTER, at(0x10000000), 4096, false), 0);
    EXPECT_EQ(regs.status, 0x20) << "error and interrupt cleared, the capability bit kept";
    ata_dmastart(&sc);
    EXPECT_TRUE(sc.flags & ATA_DMA_ACTIVE);
    EXPECT_EQ(regs.cmd, ATA_BMCMD_START_STOP);
    regs.status |= ATA_BMSTAT_ERROR | ATA_BMSTAT_INTERRUPT | ATA_BMSTAT_ACTIVE;
    EXPECT_EQ(ata_dmastatus(&sc), ATA_BMSTAT_ERROR | ATA_BMSTAT_INTERRUPT | ATA_BMSTAT_ACTIVE);
    EXPECT_EQ(ata_dmadone(&sc), ATA_BMSTAT_ERROR | ATA_BMSTAT_INTERRUPT | ATA_BMSTAT_ACTIVE);
    EXPECT_FALSE(sc.flags & ATA_DMA_ACTIVE);
    EXPECT_EQ(regs.cmd & ATA_BMCMD_START_STOP, 0);
}

TEST(PiixTiming, SlaveTimingsMovedOnce) {
    struct Case {
        uint32_t r40;
        uint8_t r44;
        uint32_t want40;
        uint8_t want44;
    } cases[] = {
        // Primary slave timings 0x3000/0x300 and secondary ones 0x30000000/0x3000000 moved.
        {0x33003300, 0x00, 0x73007300, 0xff},
        {0x10002000, 0x00, 0x50006000, 0x48},
        {0x00000100, 0x50, 0x40004100, 0x01},
        // Already on for the primary: nothing moves.
        {0x0000e000, 0x5a, 0x0000e000, 0x5a},
        // Secondary already on: its nibble stays.
        {0x40002000, 0xa0, 0x40006000, 0xa8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.r40);
        piix_timing t = piix_slave_timings_on({c.r40, c.r44});
        EXPECT_EQ(t.r40, c.want40);
        EXPECT_EQ(t.r44, c.want44);
    }
}

TEST(PiixTiming, Wdma2ForEachDevice) {
    // Master: the timing fields 0x330f replaced by 0x2307, the rest kept.
    EXPECT_EQ(piix_wdma2({0xffffffff, 0x00}, 0).r40, 0xffffeff7u);
    EXPECT_EQ(piix_wdma2({0x00000000, 0x00}, 0).r40, 0x00002307u);
    // Slave: enable nibble 0xf0 := 0x70, slave timing nibble := 0xb.
    EXPECT_EQ(piix_wdma2({0xffffffff, 0xff}, 1).r40, 0xffffff7fu);
    EXPECT_EQ(piix_wdma2({0x00000000, 0xff}, 1).r44, 0xfb);
    // Channel 1: the upper word and nibble.
    EXPECT_EQ(piix_wdma2({0x0000ffff, 0x00}, 2).r40, 0x2307ffffu);
    EXPECT_EQ(piix_wdma2({0x0000ffff, 0x0f}, 3).r40, 0x0070ffffu);
    EXPECT_EQ(piix_wdma2({0x0000ffff, 0x0f}, 3).r44, 0xbf);
    EXPECT_EQ(piix_wdma2({0x0000ffff, 0x0f}, 2).r44, 0x0f) << "a master leaves 0x44 alone";
}

}  // namespace
}  // namespace rk
