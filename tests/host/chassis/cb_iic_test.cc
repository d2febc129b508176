// The CB's I2C sub-device: minor 1 of the board's node hands over to the iic node's driver,
// which reaches the board's PCF8584 through the FPGA window (S0 and S1 at 0xc0 and 0xc4, the
// group at 0xc8, each write pushed out by a read of 0xd8). Root's transfers, uid 1000 through
// a root descriptor, the slots the two nodes share, and no controller once the board is gone.
#include "cb_fixture.h"

#include "chassis/iic_dev.h"

namespace rk::cbt {
namespace {

class CbIic : public CbBoard {
protected:
    void SetUp() override {
        CbBoard::SetUp();
        ASSERT_EQ(open(MINOR_IIC, P(0)), 0);
    }
    void TearDown() override {
        curproc = P(0);
        (void)close(MINOR_IIC);
        CbBoard::TearDown();
    }
    int set(u_long cmd, uint8_t v, proc* p) { return ioctl(MINOR_IIC, p, cmd, &v); }
    int node_open(proc* p) {
        curproc = p;
        return iic_cdevsw.d_open(nullptr, 0, 0, p);
    }
    int node_close() { return iic_cdevsw.d_close(nullptr, 0, 0, curproc); }
    int node_read(proc* p, void* buf, int len, off_t off) {
        curproc = p;
        iovec iov = {buf, static_cast<size_t>(len)};
        uio u = {&iov, 1, off, len, UIO_SYSSPACE, UIO_READ, p};
        return iic_cdevsw.d_read(nullptr, &u, 0);
    }
    int writes_traced() const {
        int n = 0;
        for (int i = 0; i < fpga_.iic.traced; i++) n += fpga_.iic.trace[i].kind != 'r';
        return n;
    }
};

TEST_F(CbIic, AttachInitialisesTheControllerThroughTheWindow) {
    EXPECT_EQ(fpga_.iic.own_addr, 0x55);
    EXPECT_EQ(fpga_.iic.clock, 0x10);
    EXPECT_EQ(fpga_.regs[CB_IIC_GROUP], 0) << "group 0 chosen at the first initialisation";
}

TEST_F(CbIic, RootWritesAndReadsADeviceWithEveryWritePushed) {
    ASSERT_EQ(set(IICIOC_DEVICE, 0x50, P(0)), 0);
    fpga_.iic.traced = 0;
    fpga_.iic_pushes = 0;
    const uint8_t out[3] = {0xde, 0xad, 0x42};
    ASSERT_EQ(write(MINOR_IIC, P(0), out, 3, 0x10), 0);
    EXPECT_EQ(fpga_.iic_pushes, writes_traced() + 1) << "each S0/S1 write and the group write";
    EXPECT_EQ(fpga_.iic.trace[0].kind, 'D');
    EXPECT_EQ(fpga_.iic.trace[0].value, 0xa0) << "device 0x50 addressed for writing";
    uint8_t in[4] = {};
    ASSERT_EQ(read(MINOR_IIC, P(0), in, 4, 0x10), 0);
    const uint8_t want[4] = {0xde, 0xad, 0x42, 0x13};
    EXPECT_EQ(memcmp(in, want, 4), 0);
    EXPECT_TRUE(fpga_.iic.stopped_cleanly());

    ASSERT_EQ(set(IICIOC_GROUP, 2, P(0)), 0);
    EXPECT_EQ(read(MINOR_IIC, P(0), in, 1, 0), EIO) << "nobody at 0x50 in group 2";
    EXPECT_EQ(fpga_.regs[CB_IIC_GROUP], 2);
    EXPECT_TRUE(fpga_.iic.stopped_cleanly());
    EXPECT_EQ(set(IICIOC_DEVICE, 0x80, P(0)), EINVAL) << "an eighth address bit";
}

TEST_F(CbIic, Uid1000ThroughTheBoardNodeOnlyReads) {
    ASSERT_EQ(open(MINOR_IIC, user()), 0);
    int starts = fpga_.iic.starts;
    uint8_t b[2] = {1, 2};
    EXPECT_EQ(write(MINOR_IIC, user(), b, 2, 0), EPERM);
    EXPECT_EQ(set(IICIOC_DEVICE, 0x50, user()), EPERM);
    EXPECT_EQ(set(IICIOC_GROUP, 1, user()), EPERM);
    EXPECT_EQ(ioctl_int(MINOR_IIC, user(), IICIOC_INDEX, 5), EPERM);
    iic_ioc_stats st = {};
    ASSERT_EQ(ioctl_out(MINOR_IIC, user(), IICIOC_STATS, &st), 0);
    EXPECT_EQ(st.live_slots, 2);
    EXPECT_EQ(fpga_.iic.starts, starts) << "nothing reached the bus";
}

TEST_F(CbIic, TheLastCloseOfOneNodeLeavesTheOthersSlots) {
    ASSERT_EQ(node_open(P(1)), 0);
    ASSERT_EQ(set(IICIOC_DEVICE, 0x50, P(1)), 0);
    curproc = P(0);
    ASSERT_EQ(close(MINOR_IIC), 0);
    uint8_t in = 0;
    EXPECT_EQ(node_read(P(1), &in, 1, 0x21), 0) << "the iic node's slot survives the board node's last close";
    EXPECT_EQ(in, 0x21);
    EXPECT_EQ(node_close(), 0);
    EXPECT_EQ(node_read(P(1), &in, 1, 0x21), EINVAL) << "both closed: the slots are gone";
    ASSERT_EQ(open(MINOR_IIC, P(0)), 0);
}

TEST_F(CbIic, NoControllerOnceTheBoardIsGone) {
    cb_forget();
    uint8_t b = 0;
    EXPECT_EQ(iicbus_write(0, 0x50, 1, &b), ENOENT);
    EXPECT_EQ(iicbus_read(0, 0x50, 1, &b), ENOENT);
}

}  // namespace
}  // namespace rk::cbt
