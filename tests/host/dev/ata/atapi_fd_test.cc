// The removable ATAPI disk's queueing when no request can be had: a buffer whose first packet
// finds no memory completes at once with an error; one whose later piece finds none completes,
// with that error and the pieces not sent as its residual, when its pieces in flight are done.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/ata/atapi_disk.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "vfs/bio/buf.h"

namespace rk {
namespace {

class AfdQueue : public ::testing::Test {
protected:
    ata_softc sc{};
    ata_params params{};
    atapi_softc* atp = nullptr;
    afd_softc fdp{};
    buf bp{};
    std::vector<uint8_t> data = std::vector<uint8_t>(64 * 1024);
    int32_t saved_limit = 0;

    void SetUp() override {
        sc.ata_queue.init();
        sc.atapi_queue.init();
        sc.dev_param[0] = &params;
        // Busy with another command: queued packets wait, nothing touches the ports.
        sc.active = ATA_ACTIVE;
        atp = static_cast<atapi_softc*>(malloc(sizeof(atapi_softc), M_ATAPI, M_WAITOK | M_ZERO));
        atp->controller = &sc;
        atp->unit = ATA_MASTER;
        atp->driver = &fdp;
        fdp.device = atp;
        fdp.sector_size = 512;
        bufq_init(&fdp.queue);
        bp.b_flags = B_READ;
        bp.b_bcount = static_cast<long>(data.size());
        bp.b_data = reinterpret_cast<caddr_t>(data.data());
        bp.b_pblkno = 100;
        bufqdisksort(&fdp.queue, &bp);
        saved_limit = M_ATAPI->ks_limit;
    }
    void TearDown() override {
        M_ATAPI->ks_limit = saved_limit;
        while (atapi_request* req = sc.atapi_queue.first()) {
            sc.atapi_queue.remove(req);
            free(req, M_ATAPI);
        }
        free(atp, M_ATAPI);
        host::console_take();
    }
    // The next packet on the channel, as the drive answered it.
    atapi_request* next() {
        atapi_request* req = sc.atapi_queue.first();
        if (req != nullptr) sc.atapi_queue.remove(req);
        return req;
    }
};

TEST_F(AfdQueue, NoRequestForTheFirstPacketCompletesTheBufferAtOnce) {
    M_ATAPI->ks_limit = M_ATAPI->ks_memuse;  // the next request is refused
    afd_start(atp);
    M_ATAPI->ks_limit = saved_limit;
    EXPECT_TRUE(bp.b_flags & B_DONE) << "the buffer is not left waiting for a packet never sent";
    EXPECT_TRUE(bp.b_flags & B_ERROR);
    EXPECT_EQ(bp.b_error, ENOMEM);
    EXPECT_EQ(bp.b_resid, bp.b_bcount);
    EXPECT_EQ(fdp.current, nullptr) << "the next buffer may start";
    EXPECT_EQ(sc.atapi_queue.first(), nullptr);
}

TEST_F(AfdQueue, NoRequestForALaterPieceEndsTheBufferWhenTheSentOnesAreDone) {
    fdp.transfer_limit = 64;  // a ZIP drive: 32 KB packets
    M_ATAPI->ks_limit = M_ATAPI->ks_memuse + 1;  // one request, not two
    afd_start(atp);
    M_ATAPI->ks_limit = saved_limit;
    EXPECT_FALSE(bp.b_flags & B_DONE) << "the first piece is still in flight";
    atapi_request* req = next();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->ccb[0], ATAPI_READ_BIG);
    EXPECT_EQ(req->ccb[5], 100) << "the first piece starts at the buffer's block";
    EXPECT_EQ(req->ccb[8], 64);
    EXPECT_EQ(next(), nullptr) << "the second piece was never queued";
    req->bytecount = 0;  // all of it moved
    req->result = 0;
    EXPECT_EQ(req->callback(req), 0);
    free(req, M_ATAPI);
    EXPECT_TRUE(bp.b_flags & B_DONE);
    EXPECT_EQ(bp.b_error, ENOMEM);
    EXPECT_EQ(bp.b_resid, 32 * 1024) << "the piece never sent";
}

TEST_F(AfdQueue, PiecesCompleteTheBufferOnceWithTheFirstError) {
    fdp.transfer_limit = 64;
    afd_start(atp);
    atapi_request* first = next();
    atapi_request* second = next();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ccb[5], 100 + 64);
    first->result = EIO;
    first->bytecount = 512;
    EXPECT_EQ(first->callback(first), 0);
    free(first, M_ATAPI);
    EXPECT_FALSE(bp.b_flags & B_DONE);
    second->result = 0;
    second->bytecount = 0;
    EXPECT_EQ(second->callback(second), 0);
    free(second, M_ATAPI);
    EXPECT_TRUE(bp.b_flags & B_DONE);
    EXPECT_EQ(bp.b_error, EIO);
    EXPECT_EQ(bp.b_resid, 512);
}

TEST_F(AfdQueue, AChangedMediumFailsTheBuffer) {
    atp->flags |= ATAPI_F_MEDIA_CHANGED;
    afd_start(atp);
    EXPECT_TRUE(bp.b_flags & B_DONE);
    EXPECT_EQ(bp.b_error, EIO);
    EXPECT_EQ(sc.atapi_queue.first(), nullptr);
}

// The attach line, and with a verbose boot the drive, geometry, rate (with the transfer limit)
// and medium lines.
TEST_F(AfdQueue, DescribeLines) {
    device chan{};
    chan.unit = 1;
    sc.dev = &chan;
    atp->unit = ATA_SLAVE;
    sc.dev_param[1] = &params;
    sc.mode[1] = ATA_PIO4;
    memcpy(params.model, "LS-120 COSM   04 UHD Floppy", 27);
    memcpy(params.revision, "0270M", 5);
    fdp.lun = 0;
    fdp.cylinders = 963;
    fdp.heads = 8;
    fdp.sectors = 32;
    fdp.sector_size = 512;
    fdp.transfer_rate = 500;
    fdp.header[2] = 0x31;
    fdp.header[3] = 0x80;
    (void)host::console_take();
    const int saved = bootverbose;
    bootverbose = 0;
    afd_describe(&fdp);
    EXPECT_EQ(host::console_take(), "afd0: 120MB <LS-120 COSM   04 UHD Floppy> [963/8/32] at ata1-slave using PIO4\n");
    bootverbose = 1;
    fdp.transfer_limit = 64;
    afd_describe(&fdp);
    EXPECT_EQ(host::console_take(),
              "afd0: <LS-120 COSM   04 UHD Floppy/0270M> rewriteable drive at ata1 as slave\n"
              "afd0: 120MB (246528 sectors), 963 cyls, 8 heads, 32 S/T, 512 B/S\n"
              "afd0: 500KB/s, transfer limit 64 blks, PIO4\n"
              "afd0: Medium: 120MB UHD disk, writeprotected\n");
    struct {
        uint8_t type;
        const char* name;
    } media[] = {{0x11, "720KB DD disk"}, {0x23, "1.2MB HD disk"}, {0x24, "1.44MB HD disk"},
                 {0x42, "Unknown media (0x42)"}};
    fdp.transfer_limit = 0;
    fdp.header[3] = 0;
    for (const auto& m : media) {
        fdp.header[2] = m.type;
        afd_describe(&fdp);
        const std::string out = host::console_take();
        EXPECT_NE(out.find(std::string("afd0: 500KB/s, PIO4\nafd0: Medium: ") + m.name + "\n"), std::string::npos)
            << out;
    }
    bootverbose = saved;
}

TEST(AtapiNames, DumpCommandsAndSenseKeys) {
    (void)host::console_take();
    const uint8_t sense[] = {0x70, 0x00, 0x06, 0xff};
    atapi_dump("afd0: sense", sense, 4);
    atapi_dump("afd0: none", sense, 0);
    EXPECT_EQ(host::console_take(), "afd0: sense 70-00-06-ff\nafd0: none\n");
    EXPECT_STREQ(atapi_cmd2str(0x5b), "CLOSE_TRACK/SESSION");
    EXPECT_STREQ(atapi_cmd2str(0xbe), "READ_CD");
    EXPECT_STREQ(atapi_cmd2str(0xff), "unknown CMD (0xff)") << "the whole text, not cut at 16 bytes";
    EXPECT_STREQ(atapi_skey2str(6), "UNIT ATTENTION");
    EXPECT_STREQ(atapi_skey2str(15), "RESERVED");
    EXPECT_STREQ(atapi_skey2str(16), "UNKNOWN");
    EXPECT_STREQ(atapi_type(5), "CDROM");
    EXPECT_STREQ(atapi_type(3), "Unknown");
}

}  // namespace
}  // namespace rk
