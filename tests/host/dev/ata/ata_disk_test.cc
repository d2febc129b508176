// The channel core and the disk driver against a fake drive behind the port table: requests
// queued on a disk become task-file commands, their data move a multiple at a time, one
// interrupt per piece, and errors end them with EIO and the residual.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../chassis/board_model.h"
#include "chassis/crv_cmos.h"
#include "chassis/crv_re.h"
#include "dev/ata/ata.h"
#include "host.h"
#include "kern/time/callout.h"
#include "vfs/bio/buf.h"

namespace rk {
namespace {

constexpr u_int BASE = 0x1f0, ALT = 0x3f6, BM = 0xc000;
constexpr uint32_t SECTORS = 4096;

// One ATA drive as the master: a medium of SECTORS sectors, the task file, READ/WRITE
// (MULTIPLE) with a multiple of `multiple` sectors, an interrupt owed after every piece.
struct FakeDrive {
    std::vector<uint8_t> medium = std::vector<uint8_t>(SECTORS * 512);
    uint8_t regs[8] = {};
    uint8_t status = ATA_S_READY | ATA_S_DSC;
    uint8_t error = 0;
    int multiple = 16;
    int irqs = 0;
    std::vector<uint8_t> commands;
    std::vector<uint32_t> lbas;
    uint32_t bad_sector = ~0u;
    // The transfer in progress.
    bool writing = false;
    uint32_t lba = 0, left = 0;
    std::vector<uint8_t> block;
    size_t pos = 0;
    // The bus-master engine: a READ/WRITE DMA waits for its start, then moves the whole
    // transfer through the descriptor table (host addresses are their own physical ones).
    uint8_t bm_cmd = 0, bm_status = 0;
    uint32_t bm_table = 0;
    bool dma_pending = false;
    bool dma_fails = false;   // the engine reports an error and moves nothing
    int crc_errors = 0;       // DMA transfers still to end in an interface CRC error
    int dma_starts = 0;

    uint32_t piece() const { return left < static_cast<uint32_t>(multiple) ? left : static_cast<uint32_t>(multiple); }
    void load() {
        uint32_t n = piece();
        for (uint32_t s = lba; s < lba + n; s++)
            if (s == bad_sector) {
                status = ATA_S_READY | ATA_S_ERROR;
                error = 0x40;
                irqs++;
                left = 0;
                return;
            }
        block.assign(medium.begin() + lba * 512, medium.begin() + (lba + n) * 512);
        pos = 0;
        status = ATA_S_READY | ATA_S_DSC | ATA_S_DRQ;
        irqs++;
    }
    void command(uint8_t cmd) {
        commands.push_back(cmd);
        if (cmd == ATA_C_SETFEATURES) {
            status = ATA_S_READY | ATA_S_DSC;
            error = 0;
            return;
        }
        lba = regs[ATA_SECTOR] | regs[ATA_CYL_LSB] << 8 | regs[ATA_CYL_MSB] << 16 | (regs[ATA_DRIVE] & 0xf) << 24;
        lbas.push_back(lba);
        left = regs[ATA_COUNT] != 0 ? regs[ATA_COUNT] : 256;
        if (cmd == ATA_C_READ_DMA || cmd == ATA_C_WRITE_DMA) {
            writing = cmd == ATA_C_WRITE_DMA;
            dma_pending = true;
            status = ATA_S_READY | ATA_S_DSC;
            error = 0;
            return;
        }
        bool multi = cmd == ATA_C_READ_MUL || cmd == ATA_C_WRITE_MUL;
        if (!multi) multiple = 1;
        if (cmd == ATA_C_READ || cmd == ATA_C_READ_MUL) {
            writing = false;
            load();
        } else if (cmd == ATA_C_WRITE || cmd == ATA_C_WRITE_MUL) {
            writing = true;
            block.assign(piece() * 512, 0);
            pos = 0;
            status = ATA_S_READY | ATA_S_DSC | ATA_S_DRQ;  // the first piece goes without an interrupt
        }
    }
    void bm_start() {
        dma_starts++;
        if (!dma_pending) return;
        dma_pending = false;
        irqs++;
        bm_status |= ATA_BMSTAT_INTERRUPT;
        if (dma_fails) {
            bm_status |= ATA_BMSTAT_ERROR;
            return;
        }
        if (crc_errors > 0) {
            crc_errors--;
            status = ATA_S_READY | ATA_S_ERROR;
            error = ATA_E_ICRC;
            return;
        }
        EXPECT_EQ((bm_cmd & ATA_BMCMD_WRITE_READ) != 0, !writing) << "the engine's direction";
        auto* entry = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(bm_table));
        uint8_t* disk = medium.data() + lba * 512;
        uint32_t moved = 0;
        for (;; entry += 2) {
            auto* mem = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry[0]));
            uint32_t n = entry[1] & 0xffff;
            if (writing) memcpy(disk + moved, mem, n);
            else memcpy(mem, disk + moved, n);
            moved += n;
            if (entry[1] & ATA_DMA_EOT) break;
        }
        EXPECT_EQ(moved, left * 512) << "the table covers the transfer";
        left = 0;
    }
    void data_in(uint8_t* p, size_t bytes) {
        memcpy(p, block.data() + pos, bytes);
        pos += bytes;
        if (pos < block.size()) return;
        uint32_t n = piece();
        lba += n;
        left -= n;
        if (left > 0) load();
        else status = ATA_S_READY | ATA_S_DSC;
    }
    void data_out(const uint8_t* p, size_t bytes) {
        memcpy(block.data() + pos, p, bytes);
        pos += bytes;
        if (pos < block.size()) return;
        uint32_t n = piece();
        memcpy(medium.data() + lba * 512, block.data(), block.size());
        lba += n;
        left -= n;
        irqs++;
        if (left > 0) {
            block.assign(piece() * 512, 0);
            pos = 0;
            status = ATA_S_READY | ATA_S_DSC | ATA_S_DRQ;
        } else {
            status = ATA_S_READY | ATA_S_DSC;
        }
    }
};

FakeDrive* drive;

uint8_t fake_in8(u_int port) {
    if (port == BM + ATA_BMCMD_PORT) return drive->bm_cmd;
    if (port == BM + ATA_BMSTAT_PORT) return drive->bm_status;
    if (port == BASE + ATA_STATUS || port == ALT) return drive->status;
    if (port == BASE + ATA_ERROR) return drive->error;
    return drive->regs[port - BASE];
}
void fake_out8(u_int port, uint8_t v) {
    if (port == ALT) return;
    if (port == BM + ATA_BMCMD_PORT) {
        const bool start = (v & ATA_BMCMD_START_STOP) && !(drive->bm_cmd & ATA_BMCMD_START_STOP);
        drive->bm_cmd = v;
        if (start) drive->bm_start();
        return;
    }
    if (port == BM + ATA_BMSTAT_PORT) {
        drive->bm_status = static_cast<uint8_t>((v & 0x60) | (drive->bm_status & ~v & 0x06));
        return;
    }
    if (port == BASE + ATA_CMD) drive->command(v);
    else drive->regs[port - BASE] = v;
}
void fake_in16s(u_int, void* buf, u_int count) { drive->data_in(static_cast<uint8_t*>(buf), count * 2); }
void fake_out16s(u_int, const void* buf, u_int count) { drive->data_out(static_cast<const uint8_t*>(buf), count * 2); }
void fake_in32s(u_int, void* buf, u_int count) { drive->data_in(static_cast<uint8_t*>(buf), count * 4); }
void fake_out32s(u_int, const void* buf, u_int count) { drive->data_out(static_cast<const uint8_t*>(buf), count * 4); }
void fake_out32(u_int port, uint32_t v) {
    EXPECT_EQ(port, BM + ATA_BMDTP_PORT);
    drive->bm_table = v;
}

class AtaDisk : public ::testing::Test {
protected:
    void SetUp() override {
        static std::vector<uint32_t> tables;
        if (tables.empty()) {
            ncallout = 64;
            tables.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
            (void)callout_tables_layout(reinterpret_cast<vm_offset_t>(tables.data()));
            callout_tables_setup();
        }
        drive = &fake;
        for (uint32_t i = 0; i < fake.medium.size(); i++) fake.medium[i] = static_cast<uint8_t>(i * 13 + i / 512);
        ata_ports = {fake_in8, fake_out8, fake_in16s, fake_out16s, fake_in32s, fake_out32s, fake_out32};
        sc.ioaddr = BASE;
        sc.altioaddr = ALT;
        sc.ata_queue.init();
        sc.devices = ATA_ATA_MASTER;
        sc.active = ATA_IDLE;
        adp.controller = &sc;
        adp.unit = ATA_MASTER;
        adp.lun = 0;
        adp.total_secs = SECTORS;
        adp.heads = 16;
        adp.sectors = 63;
        adp.flags = AD_F_LBA_ENABLED;
        adp.transfersize = 16 * 512;
        bufq_init(&adp.queue);
        devstat_add_entry(&adp.stats, "ad", 0, 512, DEVSTAT_NO_ORDERED_TAGS, 0x20, 0x110);
        sc.dev_softc[0] = &adp;
        (void)host::console_take();
    }
    void TearDown() override {
        devstat_remove_entry(&adp.stats);
        ata_ports = {};
        drive = nullptr;
        (void)host::console_take();
    }
    // Queues a request on the disk, starts the channel and delivers the drive's interrupts
    // until the channel is idle; the buffer's error.
    int transfer(buf* bp, uint32_t block, void* data, uint32_t bytes, bool read) {
        bp->b_flags = read ? B_READ : 0;
        bp->b_pblkno = block;
        bp->b_blkno = block;
        bp->b_bcount = static_cast<long>(bytes);
        bp->b_data = static_cast<caddr_t>(data);
        bufqdisksort(&adp.queue, bp);
        ata_start(&sc);
        for (int guard = 0; sc.active != ATA_IDLE && guard < 1000; guard++) {
            if (fake.irqs == 0) break;
            fake.irqs--;
            interrupts++;
            ata_intr(&sc);
        }
        EXPECT_EQ(sc.active, ATA_IDLE);
        EXPECT_TRUE(bp->b_flags & B_DONE);
        return (bp->b_flags & B_ERROR) ? bp->b_error : 0;
    }

    // The channel with a bus master and ad0 in multiword DMA 2.
    void dma_on() {
        sc.bmaddr = BM;
        sc.dmatab[0] = dmatab;
        sc.mode[0] = ATA_WDMA2;
        sc.dev = &chan;
    }

    FakeDrive fake;
    device chan{};  // ata0
    alignas(4096) uint32_t dmatab[1024];
    ata_softc sc{};
    ad_softc adp{};
    int interrupts = 0;
};

TEST_F(AtaDisk, ALargeReadIsOneCommandAndAnInterruptPerMultiple) {
    std::vector<uint8_t> data(128 * 1024);
    buf b;
    ASSERT_EQ(transfer(&b, 100, data.data(), 131072, true), 0);
    EXPECT_EQ(fake.commands, std::vector<uint8_t>{ATA_C_READ_MUL});
    EXPECT_EQ(fake.lbas, std::vector<uint32_t>{100});
    EXPECT_EQ(interrupts, 16);
    EXPECT_EQ(b.b_resid, 0);
    EXPECT_EQ(memcmp(data.data(), fake.medium.data() + 100 * 512, data.size()), 0);
}

TEST_F(AtaDisk, TransfersOfSeveralSizes) {
    struct Case {
        uint32_t block, sectors;
        bool read;
        uint8_t command;
        int interrupts;
    } cases[] = {
        {7, 1, true, ATA_C_READ, 1},         {8, 1, false, ATA_C_WRITE, 1},
        {300, 17, true, ATA_C_READ_MUL, 2},  {400, 17, false, ATA_C_WRITE_MUL, 2},
        {1000, 256, false, ATA_C_WRITE_MUL, 16}, {SECTORS - 3, 3, true, ATA_C_READ_MUL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        fake.commands.clear();
        fake.multiple = 16;
        interrupts = 0;
        std::vector<uint8_t> data(c.sectors * 512);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i ^ c.block);
        std::vector<uint8_t> before = fake.medium;
        buf b;
        ASSERT_EQ(transfer(&b, c.block, data.data(), static_cast<uint32_t>(data.size()), c.read), 0);
        EXPECT_EQ(fake.commands, std::vector<uint8_t>{c.command});
        EXPECT_EQ(interrupts, c.interrupts);
        EXPECT_EQ(memcmp(data.data(), fake.medium.data() + c.block * 512, data.size()), 0);
        if (!c.read) {  // nothing else on the medium changed
            memcpy(before.data() + c.block * 512, data.data(), data.size());
            EXPECT_TRUE(before == fake.medium);
        }
    }
}

TEST_F(AtaDisk, ChsAddressing) {
    adp.flags = 0;
    std::vector<uint8_t> data(512);
    buf b;
    ASSERT_EQ(transfer(&b, 16 * 63 * 2 + 63 * 5 + 9, data.data(), 512, true), 0);
    EXPECT_EQ(fake.regs[ATA_CYL_LSB], 2);
    EXPECT_EQ(fake.regs[ATA_DRIVE] & 0xf, 5);
    EXPECT_EQ(fake.regs[ATA_DRIVE] & ATA_D_LBA, 0);
    EXPECT_EQ(fake.regs[ATA_SECTOR], 10);
}

TEST_F(AtaDisk, AReadErrorEndsWithEioAndTheResidual) {
    fake.bad_sector = 120;
    std::vector<uint8_t> data(32 * 512);
    buf b;
    EXPECT_EQ(transfer(&b, 100, data.data(), 32 * 512, true), EIO);
    EXPECT_EQ(b.b_resid, 16 * 512) << "the first multiple came through";
    EXPECT_EQ(memcmp(data.data(), fake.medium.data() + 100 * 512, 16 * 512), 0);
    EXPECT_NE(host::console_take().find("ad0: HARD READ ERROR blk# 116 status=41 error=40"), std::string::npos);
    // The channel goes on with the next request.
    fake.bad_sector = ~0u;
    buf next;
    EXPECT_EQ(transfer(&next, 0, data.data(), 512, true), 0);
}

// On a Teknor board a disk whose command fails for good leaves the BIOS's boot-device list.
TEST_F(AtaDisk, AFailingDiskLeavesTheBootList) {
    board::Board b;
    b.cmos[0x64] = 0x6 << 3;
    board::use(&b);
    crv_re_type = CRV_BOARD_TEKNOR;
    crv_re_bdevstatus = 0;
    fake.bad_sector = 120;
    std::vector<uint8_t> data(32 * 512);
    buf bp;
    EXPECT_EQ(transfer(&bp, 100, data.data(), 32 * 512, true), EIO);
    EXPECT_NE(host::console_take().find("ad0 removed from the Boot List\n"), std::string::npos);
    EXPECT_EQ(b.cmos[0x64], 0x2 << 3) << "the disk (ad1) stays, the compact flash goes";
    EXPECT_EQ(crv_re_bdevstatus, BDEV_AD0_REMOVED);
    crv_re_type = CRV_BOARD_CUMIN;
    crv_re_bdevstatus = 0;
    crv_machine = nullptr;
    smb_ctlr_initialized = 0;
}

TEST_F(AtaDisk, RequestsQueuedTogetherRunOneAfterTheOther) {
    std::vector<uint8_t> a(4 * 512), c(20 * 512);
    buf ba, bc;
    ba.b_flags = B_READ;
    ba.b_pblkno = ba.b_blkno = 50;
    ba.b_bcount = static_cast<long>(a.size());
    ba.b_data = reinterpret_cast<caddr_t>(a.data());
    bufqdisksort(&adp.queue, &ba);
    ASSERT_EQ(transfer(&bc, 2000, c.data(), static_cast<uint32_t>(c.size()), true), 0);
    EXPECT_TRUE(ba.b_flags & B_DONE);
    EXPECT_EQ(fake.commands.size(), 2u);
    EXPECT_EQ(memcmp(a.data(), fake.medium.data() + 50 * 512, a.size()), 0);
    EXPECT_EQ(memcmp(c.data(), fake.medium.data() + 2000 * 512, c.size()), 0);
}

TEST_F(AtaDisk, InDmaATransferIsOneCommandAndOneInterrupt) {
    dma_on();
    struct Case {
        uint32_t block, sectors;
        bool read;
        uint8_t command;
    } cases[] = {
        {100, 256, true, ATA_C_READ_DMA}, {7, 1, false, ATA_C_WRITE_DMA},
        {1000, 256, false, ATA_C_WRITE_DMA}, {SECTORS - 3, 3, true, ATA_C_READ_DMA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        fake.commands.clear();
        interrupts = 0;
        // Off a page boundary, so that the table has a short first and last piece.
        std::vector<uint8_t> space(c.sectors * 512 + 4096);
        uint8_t* data = space.data() + 0x200;
        for (uint32_t i = 0; i < c.sectors * 512; i++) data[i] = static_cast<uint8_t>(i ^ c.block ^ 0x5a);
        std::vector<uint8_t> before = fake.medium;
        buf b;
        ASSERT_EQ(transfer(&b, c.block, data, c.sectors * 512, c.read), 0);
        EXPECT_EQ(fake.commands, std::vector<uint8_t>{c.command});
        EXPECT_EQ(interrupts, 1);
        EXPECT_EQ(b.b_resid, 0);
        EXPECT_EQ(memcmp(data, fake.medium.data() + c.block * 512, c.sectors * 512), 0);
        if (!c.read) {
            memcpy(before.data() + c.block * 512, data, c.sectors * 512);
            EXPECT_TRUE(before == fake.medium);
        }
        EXPECT_FALSE(sc.flags & ATA_DMA_ACTIVE) << "the engine stopped";
    }
    EXPECT_EQ(sc.mode[0], ATA_WDMA2);
}

TEST_F(AtaDisk, AnOddBufferGoesByPio) {
    dma_on();
    std::vector<uint8_t> space(20 * 512 + 2);
    buf b;
    ASSERT_EQ(transfer(&b, 300, space.data() + 1, 20 * 512, true), 0);
    EXPECT_EQ(fake.commands, std::vector<uint8_t>{ATA_C_READ_MUL});
    EXPECT_EQ(fake.dma_starts, 0);
    EXPECT_EQ(memcmp(space.data() + 1, fake.medium.data() + 300 * 512, 20 * 512), 0);
    EXPECT_EQ(sc.mode[0], ATA_WDMA2) << "the device stays in DMA for the next transfer";
}

TEST_F(AtaDisk, ADmaErrorFallsBackToPioAndTheDataComeThrough) {
    dma_on();
    fake.dma_fails = true;
    std::vector<uint8_t> data(40 * 512);
    buf b;
    ASSERT_EQ(transfer(&b, 500, data.data(), 40 * 512, true), 0);
    std::vector<uint8_t> want = {ATA_C_READ_DMA, ATA_C_SETFEATURES, ATA_C_READ_MUL};
    EXPECT_EQ(fake.commands, want);
    EXPECT_EQ(b.b_resid, 0);
    EXPECT_EQ(memcmp(data.data(), fake.medium.data() + 500 * 512, data.size()), 0);
    EXPECT_EQ(sc.mode[0], ATA_PIO0) << "no IDENTIFY data: PIO0";
    std::string out = host::console_take();
    EXPECT_NE(out.find("ad0: HARD READ ERROR blk# 500\nad0: DMA problem fallback to PIO mode\n"), std::string::npos)
        << out;
    // The next transfer goes by PIO without trying DMA.
    fake.commands.clear();
    buf next;
    ASSERT_EQ(transfer(&next, 0, data.data(), 512, false), 0);
    EXPECT_EQ(fake.commands, std::vector<uint8_t>{ATA_C_WRITE});
}

TEST_F(AtaDisk, CrcErrorsAreRetriedThreeTimesInDmaThenInPio) {
    struct Case {
        int crc_errors;
        std::vector<uint8_t> commands;
        int retrying;
        bool pio_after;
    } cases[] = {
        {1, {ATA_C_READ_DMA, ATA_C_READ_DMA}, 1, false},
        {3, {ATA_C_READ_DMA, ATA_C_READ_DMA, ATA_C_READ_DMA, ATA_C_READ_DMA}, 3, false},
        {4, {ATA_C_READ_DMA, ATA_C_READ_DMA, ATA_C_READ_DMA, ATA_C_READ_DMA, ATA_C_SETFEATURES, ATA_C_READ_MUL}, 3,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crc_errors);
        dma_on();
        fake.commands.clear();
        fake.crc_errors = c.crc_errors;
        std::vector<uint8_t> data(24 * 512);
        buf b;
        ASSERT_EQ(transfer(&b, 600, data.data(), 24 * 512, true), 0);
        EXPECT_EQ(fake.commands, c.commands);
        EXPECT_EQ(memcmp(data.data(), fake.medium.data() + 600 * 512, data.size()), 0);
        EXPECT_EQ(sc.mode[0] < ATA_DMA, c.pio_after);
        std::string out = host::console_take();
        const std::string retry = "ad0: UDMA ICRC READ ERROR blk# 600 retrying\n";
        size_t retrying = 0;
        for (size_t at = out.find(retry); at != std::string::npos; at = out.find(retry, at + 1)) retrying++;
        EXPECT_EQ(retrying, static_cast<size_t>(c.retrying)) << out;
        EXPECT_EQ(out.find("ad0: UDMA ICRC READ ERROR blk# 600 falling back to PIO mode\n") != std::string::npos,
                  c.pio_after)
            << out;
    }
}

TEST_F(AtaDisk, ModeChoiceOnAChipWithoutItsOwnProgramming) {
    struct Case {
        const char* what;
        bool bus_master;
        uint8_t bm_status;
        int pio, wdma, udma;
        int mode;
        bool set_features;
    } cases[] = {
        {"no bus master: the BIOS's PIO", false, 0, 4, 2, 5, ATA_BIOSPIO, false},
        {"DMA the BIOS set up", true, ATA_BMSTAT_DMA_MASTER, 4, 2, -1, ATA_DMA, false},
        {"the BIOS's DMA for UDMA", true, ATA_BMSTAT_DMA_MASTER, 0, -1, 2, ATA_DMA, false},
        {"WDMA2 set", true, 0, 4, 2, -1, ATA_WDMA2, true},
        {"only the slave has the BIOS's DMA", true, ATA_BMSTAT_DMA_SLAVE, 4, 2, -1, ATA_WDMA2, true},
        {"WDMA2 wants PIO4", true, 0, 3, 2, -1, ATA_PIO0 + 3, true},
        {"WDMA1 is not enough", true, 0, 4, 1, -1, ATA_PIO4, true},
        {"PIO only", true, ATA_BMSTAT_DMA_MASTER, 4, -1, -1, ATA_PIO4, true},
        {"no PIO mode known: PIO0", true, 0, -1, -1, -1, ATA_PIO0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dma_on();
        if (!c.bus_master) sc.bmaddr = 0;
        fake.bm_status = c.bm_status;
        fake.commands.clear();
        ata_dmainit(&sc, ATA_MASTER, c.pio, c.wdma, c.udma);
        EXPECT_EQ(sc.mode[0], c.mode);
        if (c.set_features) {
            EXPECT_EQ(fake.commands, std::vector<uint8_t>{ATA_C_SETFEATURES});
            EXPECT_EQ(fake.regs[ATA_FEATURE], ATA_C_F_SETXFER);
            EXPECT_EQ(fake.regs[ATA_COUNT], c.mode);
        } else {
            EXPECT_TRUE(fake.commands.empty());
        }
    }
}

// A channel whose positions answer or not: a present device reads ready, an empty position
// reads 0, and the register test finds an ATA device wherever one answers.
struct TwoPositions {
    bool present[2] = {};
    int selected = 0;
    int resets = 0;
    uint8_t regs[8] = {};
};
TwoPositions* positions;

uint8_t positions_in8(u_int port) {
    if (port == BASE + ATA_STATUS) return positions->present[positions->selected] ? ATA_S_READY | ATA_S_DSC : 0;
    if (port == BASE + ATA_ERROR) return 0;
    return port >= BASE && port < BASE + 8 ? positions->regs[port - BASE] : 0;
}
void positions_out8(u_int port, uint8_t v) {
    if (port == ALT && (v & ATA_A_RESET)) positions->resets++;
    if (port == BASE + ATA_DRIVE) positions->selected = (v & ATA_SLAVE) ? 1 : 0;
    if (port >= BASE && port < BASE + 8) positions->regs[port - BASE] = v;
}

// The boards with a third channel use its devices by router model: both, the slave alone when it
// answers (else the master alone), or none; other boards and channels are not touched.
TEST(AtaThirdChannel, DevicesChosenByProduct) {
    const uint32_t saved_board = crv_re_type, saved_product = crv_product_type;
    struct {
        uint32_t board, product;
        bool master, slave;
        int devices;
        int resets;
    } cases[] = {
        {CRV_BOARD_TEKNOR, CRV_PRODUCT_VASK, true, true, ATA_ATA_SLAVE, 1},
        {CRV_BOARD_TEKNOR, CRV_PRODUCT_VASK, true, false, ATA_ATA_MASTER, 2},
        {CRV_BOARD_FORCE, CRV_PRODUCT_VASK, false, false, 0, 2},
        {CRV_BOARD_FORCE, CRV_PRODUCT_CUMIN, true, true, ATA_ATA_MASTER | ATA_ATA_SLAVE, 1},
        {CRV_BOARD_TEKNOR, CRV_PRODUCT_UNKNOWN, false, true, ATA_ATA_SLAVE, 1},
        {CRV_BOARD_TEKNOR, CRV_PRODUCT_ZORN, true, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "board " << c.board << " product " << c.product << " master " << c.master
                                        << " slave " << c.slave);
        TwoPositions model;
        model.present[0] = c.master;
        model.present[1] = c.slave;
        positions = &model;
        ata_ports = {positions_in8, positions_out8, nullptr, nullptr, nullptr, nullptr, nullptr};
        crv_re_type = c.board;
        crv_product_type = c.product;
        device chan{};
        chan.unit = 2;
        ata_softc sc{};
        sc.dev = &chan;
        sc.ioaddr = BASE;
        sc.altioaddr = ALT;
        sc.devices = ATA_ATA_MASTER | ATA_ATAPI_SLAVE;  // whatever was there before
        ASSERT_TRUE(ata_third_channel(2));
        ata_choose_by_product(&sc);
        EXPECT_EQ(sc.devices, c.devices);
        EXPECT_EQ(model.resets, c.resets);
    }
    crv_re_type = CRV_BOARD_TEKNOR;
    EXPECT_FALSE(ata_third_channel(1)) << "only unit 2";
    crv_re_type = CRV_BOARD_CPV5000;
    EXPECT_FALSE(ata_third_channel(2)) << "only boards 2 and 3";
    crv_re_type = CRV_BOARD_CUMIN;
    EXPECT_FALSE(ata_third_channel(2));
    crv_re_type = saved_board;
    crv_product_type = saved_product;
    ata_ports = {};
    positions = nullptr;
    (void)host::console_take();
}

TEST(AtaLun, LowestFreeNumberTakenAndGivenBack) {
    uint32_t map = 0;
    EXPECT_EQ(ata_get_lun(&map), 0);
    EXPECT_EQ(ata_get_lun(&map), 1);
    EXPECT_EQ(ata_get_lun(&map), 2);
    ata_free_lun(&map, 1);
    EXPECT_EQ(ata_get_lun(&map), 1) << "a freed number is the lowest free again";
    ata_free_lun(&map, -1);
    ata_free_lun(&map, 32);
    EXPECT_EQ(map, 0x7u) << "numbers outside the map change nothing";
    map = ~0u;
    EXPECT_EQ(ata_get_lun(&map), -1) << "all 32 taken";
}

TEST(AtaNames, ActiveStates) {
    EXPECT_STREQ(active2str(ATA_IDLE), "ATA_IDLE");
    EXPECT_STREQ(active2str(ATA_ACTIVE_ATA), "ATA_ACTIVE_ATA");
    EXPECT_STREQ(active2str(ATA_ACTIVE_IOCTL_INTR), "ATA_WAIT_IOCTL_INTR");
    EXPECT_STREQ(active2str(0x2a), "0x2a");
}

}  // namespace
}  // namespace rk
