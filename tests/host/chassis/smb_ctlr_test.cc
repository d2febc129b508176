// The SMBus controller's transaction state machine against a modelled PIIX4 host with devices
// that answer, are absent, hold the bus, or jam the status: counts, errors, and that a host
// that had to be killed is given up until it is set up again.
#include <gtest/gtest.h>

#include <vector>

#include "board_model.h"
#include "chassis/smb_ctlr.h"
#include "host.h"

namespace rk {
namespace {

class Smb : public ::testing::Test {
protected:
    void SetUp() override {
        board::use(&b_);
        for (int i = 0; i < 256; i++) b_.smb[0x57].bytes[i] = static_cast<uint8_t>(i ^ 0x5a);
        smb_hw_group_select_vector = nullptr;
        (void)host::console_take();
    }
    void TearDown() override {
        crv_machine = nullptr;
        smb_ctlr_initialized = 0;
    }
    board::Board b_;
};

TEST_F(Smb, ProtocolsAndIndexes) {
    uint8_t buf[256] = {};
    ASSERT_EQ(smb_ctlr_read(0x57, 0, SMB_MODE_QUIET, 116, buf), 0);
    for (int i = 0; i < 116; i++) ASSERT_EQ(buf[i], i ^ 0x5a) << i;
    EXPECT_EQ(smb_stat.read_bytes, 116);
    EXPECT_EQ(b_.cnt & 0x1c, SMB_CNT_BYTE_DATA);

    ASSERT_EQ(smb_ctlr_read(0x57, 0x10, SMB_MODE_CMD, 2, buf), 0);
    EXPECT_EQ(b_.cnt & 0x1c, SMB_CNT_WORD_DATA);
    EXPECT_EQ(buf[0], 0x10 ^ 0x5a);
    EXPECT_EQ(buf[1], 0x11 ^ 0x5a);

    const uint8_t w[3] = {1, 2, 3};
    ASSERT_EQ(smb_ctlr_write(0x57, 0xfe, 0, 3, w), 0);
    EXPECT_EQ(b_.smb[0x57].bytes[0xfe], 1);
    EXPECT_EQ(b_.smb[0x57].bytes[0xff], 2);
    EXPECT_EQ(b_.smb[0x57].bytes[0x00], 3) << "the index is a byte: it wraps";
    ASSERT_EQ(smb_ctlr_write(0x57, 0x40, SMB_MODE_CMD, 1, w), 0);
    EXPECT_EQ(b_.smb[0x57].bytes[0x40], 1);
    EXPECT_EQ(smb_stat.write_bytes, 4);

    b_.smb[0x20].byte = 0x9c;
    ASSERT_EQ(smb_ctlr_read(0x20, 0x33, SMB_MODE_BYTE, 1, buf), 0);
    EXPECT_EQ(buf[0], 0x9c);
    EXPECT_EQ(b_.cnt & 0x1c, SMB_CNT_BYTE);
    ASSERT_EQ(smb_ctlr_write(0x20, 0, SMB_MODE_BYTE, 1, w + 2), 0);
    EXPECT_EQ(b_.smb[0x20].byte, 3) << "a sent byte travels in the command register";

    EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_MODE_CMD, 3, buf), 1);
    EXPECT_EQ(host::console_take(), "smb_ctlr_read: \"send command\" with > 2 bytes of data illegal\n");
    EXPECT_EQ(smb_ctlr_write(0x57, 0, SMB_MODE_CMD, 0, w), 0) << "nothing to send";
    EXPECT_EQ(smb_ctlr_write(0x57, 0, SMB_MODE_CMD, 4, w), 1);
    EXPECT_EQ(smb_ctlr_read(0x57, 0, 0, -5, buf), 0);
}

TEST_F(Smb, AbsentDevice) {
    uint8_t buf[4];
    EXPECT_EQ(smb_ctlr_read(0x33, 0, SMB_MODE_QUIET, 1, buf), EIO);
    EXPECT_EQ(smb_stat.dev_err, 1);
    EXPECT_EQ(smb_ctlr_write(0x33, 0, 0, 1, buf), EIO);
    EXPECT_EQ(smb_stat.dev_err, 2);
    EXPECT_EQ(smb_ctlr_initialized, 1);
    EXPECT_EQ(smb_ctlr_read(0x57, 3, 0, 1, buf), 0) << "the next device answers";
    EXPECT_EQ(buf[0], 3 ^ 0x5a);
}

TEST_F(Smb, HangingDeviceIsKilledAndGivesTheControllerUp) {
    b_.smb[0x21].hang = 1;
    uint8_t buf[2];
    EXPECT_EQ(smb_ctlr_read(0x21, 0, SMB_MODE_BYTE, 1, buf), EIO);
    EXPECT_EQ(smb_stat.busy_loop_max, 4095);
    EXPECT_FALSE(b_.busy) << "the transaction was killed";
    EXPECT_EQ(smb_ctlr_initialized, 0) << "even though the kill brought the host back";
    EXPECT_EQ(host::console_take(), "SMB busy timeout\n");
    EXPECT_EQ(smb_ctlr_read(0x57, 1, SMB_MODE_QUIET, 1, buf), ENXIO);
    EXPECT_EQ(smb_ctlr_write(0x57, 1, 0, 1, buf), ENXIO);
    // Set up again, the host works, the kill's failed status cleared on the way.
    smb_ctlr_initialized = 1;
    EXPECT_EQ(smb_ctlr_read(0x57, 1, 0, 1, buf), 0);
    EXPECT_EQ(buf[0], 1 ^ 0x5a);
    EXPECT_EQ(smb_ctlr_read(0x21, 0, SMB_MODE_BYTE, 1, buf), 0) << "and the device itself once it lets go";
}

TEST_F(Smb, JammedStatusGivesTheControllerUp) {
    b_.smb[0x22].stuck = true;
    uint8_t buf[2];
    EXPECT_EQ(smb_ctlr_read(0x22, 0, SMB_MODE_QUIET, 1, buf), EIO);
    EXPECT_EQ(smb_stat.dev_err, 1) << "one error, counted once however long it stays";
    EXPECT_EQ(smb_stat.stat_loop_max, 4095);
    EXPECT_EQ(smb_ctlr_initialized, 0);
    EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_MODE_QUIET, 1, buf), ENXIO);
    EXPECT_EQ(host::console_take(), "SMB cannot clear error status (0x4)\n") << "quiet: no device-error line";
    EXPECT_EQ(smb_ctlr_read(0x57, 0, 0, 1, buf), ENXIO);
    EXPECT_EQ(smb_ctlr_write(0x57, 0, SMB_MODE_QUIET, 1, buf), ENXIO);
    EXPECT_EQ(host::console_take(), "smb_ctlr_read: read requested when controller not initialized\n"
                                    "smb_ctlr_write: write requested when controller not initialized\n");
    smb_stats st;
    EXPECT_EQ(smb_ctlr_get_stats(&st), EIO);
}

TEST_F(Smb, GroupSelector) {
    b_.smb[0x27].byte = 0xa5;
    EXPECT_EQ(chsmb_set_group(16), EINVAL);
    EXPECT_EQ(chsmb_set_group(-1), EINVAL);
    EXPECT_EQ(chsmb_set_group(3), 0);
    EXPECT_EQ(b_.smb[0x27].byte, 0xa3);
    b_.smb[0x27].byte = 0x00;  // the kept byte is not read again
    EXPECT_EQ(chsmb_set_group(15), 0);
    EXPECT_EQ(b_.smb[0x27].byte, 0xaf);
    chsmb_init();
    EXPECT_EQ(smb_hw_group_select_vector, chsmb_set_group);
    smb_hw_group_select_vector = nullptr;
}

}  // namespace
}  // namespace rk
