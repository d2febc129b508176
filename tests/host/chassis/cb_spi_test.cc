// The CB's SPI node against the FPGA model's paged targets: transfers both ways with the
// buffer order the controller uses, size bounds, a busy target, a target that never
// acknowledges, a controller stuck busy (every wait bounded, the direct-access one too), the
// multi-access semaphore and its vanished holder, 8 slots and uid 1000.
#include "cb_fixture.h"

namespace rk::cbt {
namespace {

class CbSpi : public CbBoard {
protected:
    void SetUp() override {
        CbBoard::SetUp();
        ASSERT_EQ(open(MINOR_SPI, P(0)), 0);
        ASSERT_EQ(target(0, 3, 2, 0x40), 0);
        (void)host::console_take();
    }
    int target(int who, int chip, int page, int addr) {
        return ioctl_int(MINOR_SPI, P(who), SPIIOC_TARGET, chip << 16 | page << 8 | addr);
    }
};

TEST_F(CbSpi, WriteThenReadBack) {
    const uint8_t out[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(write(MINOR_SPI, P(0), out, 5), 0);
    EXPECT_EQ(fpga_.tgt_page[3], 2);
    uint8_t in[5] = {};
    ASSERT_EQ(read(MINOR_SPI, P(0), in, 5), 0);
    EXPECT_EQ(memcmp(in, out, 5), 0);
    EXPECT_EQ(spi_stat.writes, 2 + 5) << "two page selects and the five bytes";
}

TEST_F(CbSpi, AReadFillsTheBufferFromTheEnd) {
    fpga_.tgt_mem[3][2][0x40] = 0x11;
    fpga_.tgt_mem[3][2][0x41] = 0x22;
    fpga_.tgt_mem[3][2][0x42] = 0x33;
    uint8_t in[3] = {};
    ASSERT_EQ(read(MINOR_SPI, P(0), in, 3), 0);
    EXPECT_EQ(in[0], 0x33);
    EXPECT_EQ(in[2], 0x11) << "the first byte delivered ends up last";
}

TEST_F(CbSpi, SizeBounds) {
    uint8_t buf[20] = {};
    EXPECT_EQ(write(MINOR_SPI, P(0), buf, 9), EINVAL);
    int done = 0;
    ASSERT_EQ(read(MINOR_SPI, P(0), buf, 20, 0, &done), 0);
    EXPECT_EQ(done, 8);
    EXPECT_EQ(read(MINOR_SPI, P(0), buf, 0), 0);
}

TEST_F(CbSpi, TargetAndControllerFailures) {
    uint8_t buf[2] = {};
    fpga_.tgt_busy[3] = true;
    EXPECT_EQ(read(MINOR_SPI, P(0), buf, 2), EBUSY);
    EXPECT_EQ(host::console_take(), "SPI(RD): target busy (target chip_id 0x3)\n");
    fpga_.tgt_busy[3] = false;
    fpga_.tgt_noack[3] = true;
    EXPECT_EQ(read(MINOR_SPI, P(0), buf, 2), EIO);
    EXPECT_EQ(spi_stat.tgt_ack_poll_timeouts, 1);
    EXPECT_EQ(spi_stat.tgt_ack_poll_max, SPI_ACK_POLLS);
    fpga_.tgt_noack[3] = false;
    fpga_.spi_stuck = true;
    EXPECT_EQ(write(MINOR_SPI, P(0), buf, 2), EIO);
    EXPECT_NE(host::console_take().find("spi_read_byte failed (target chip_id 0x3)"), std::string::npos);
    EXPECT_EQ(spi_stat.poll_max, SPI_WAIT_POLLS);
    fpga_.spi_stuck = false;
    EXPECT_EQ(write(MINOR_SPI, P(0), buf, 2), 0) << "the bus was given back on every failure";
}

TEST_F(CbSpi, DirectAccessWaitIsBounded) {
    uint16_t v = 0x1234;
    ASSERT_EQ(ioctl(MINOR_SPI, P(0), SPIIOC_DA_READ, &v), 0);
    EXPECT_EQ(v, 0x1234 ^ 0xa5a5);
    v = 0xdead;
    EXPECT_EQ(ioctl(MINOR_SPI, P(0), SPIIOC_DA_READ, &v), EIO) << "the model never finishes this one";
    EXPECT_EQ(spi_stat.wait_timeouts, 1);
    ASSERT_EQ(ioctl_int(MINOR_SPI, P(0), SPIIOC_DA_WRITE, 0x0010beef), 0);
    EXPECT_EQ(fpga_.da_written, 0xbeef);
}

TEST_F(CbSpi, MultiAccessSemaphoreKeepsOthersOff) {
    ASSERT_EQ(open(MINOR_SPI, P(1)), 0);
    ASSERT_EQ(target(1, 3, 2, 0x40), 0);
    ASSERT_EQ(ioctl_int(MINOR_SPI, P(0), SPIIOC_MULTI, 0), 0);
    ASSERT_EQ(ioctl_int(MINOR_SPI, P(1), SPIIOC_NOWAIT, 1), 0);
    uint8_t b = 0;
    EXPECT_EQ(read(MINOR_SPI, P(1), &b, 1), EAGAIN);
    EXPECT_EQ(ioctl_int(MINOR_SPI, P(1), SPIIOC_MULTI, 0), EAGAIN);
    EXPECT_EQ(ioctl_int(MINOR_SPI, P(1), SPIIOC_UNMULTI, 0), EACCES);
    EXPECT_EQ(read(MINOR_SPI, P(0), &b, 1), 0) << "the holder goes on between transfers";
    vanish(0);
    EXPECT_EQ(read(MINOR_SPI, P(1), &b, 1), 0) << "a vanished holder is cleared";
    ASSERT_EQ(ioctl_int(MINOR_SPI, P(1), SPIIOC_MULTI, 0), 0);
    EXPECT_EQ(ioctl_int(MINOR_SPI, P(1), SPIIOC_UNMULTI, 0), 0);
}

TEST_F(CbSpi, EightSlotsAndUid1000) {
    for (int i = 1; i < 8; i++) ASSERT_EQ(open(MINOR_SPI, P(i)), 0);
    EXPECT_EQ(open(MINOR_SPI, P(8)), EAGAIN);
    spi_stats st = {};
    ASSERT_EQ(ioctl_out(MINOR_SPI, P(0), SPIIOC_STATS, &st), 0);
    EXPECT_EQ(st.open_slots, 8);
    vanish(5);
    ASSERT_EQ(open(MINOR_SPI, user()), 0);
    uint8_t b = 0;
    EXPECT_EQ(write(MINOR_SPI, user(), &b, 1), EPERM);
    EXPECT_EQ(ioctl_int(MINOR_SPI, user(), SPIIOC_TARGET, 0), EPERM);
    EXPECT_EQ(ioctl_int(MINOR_SPI, user(), SPIIOC_MULTI, 0), EPERM);
    uint16_t v = 1;
    EXPECT_EQ(ioctl(MINOR_SPI, user(), SPIIOC_DA_READ, &v), EPERM);
    EXPECT_EQ(ioctl_out(MINOR_SPI, user(), SPIIOC_STATS, &st), 0);
    EXPECT_EQ(ioctl_int(MINOR_SPI, P(0), 0x20007a63, 0), ENODEV);
}

}  // namespace
}  // namespace rk::cbt
