// The removable ATAPI disk's queueing when no request can be had: a buffer whose first packet
// finds no memory completes at once with an error; one whose later piece finds none completes,
// with that error and the pieces not sent as its residual, when its pieces in flight are done.
#include <gtest/gtest.h>

#include <vector>

#include "dev/ata/atapi_disk.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "vfs/buf.h"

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

}  // namespace
}  // namespace rk
