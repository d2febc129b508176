// The MCS board and its CMB against the MCS FPGA model: the word-aligned window, the register
// ioctls with their selected fields, the vaske chassis test and its masks, the 24-bit events
// and their signals, hostile signal numbers; the CMB's byte transfers, the steering commands
// only the semaphore's holder may send, device-register bounds, parity errors, a bus that
// stays busy, 20 slots and uid 1000.
#include "cb_fixture.h"

#include <climits>

#include "chassis/crv_board.h"
#include "chassis/iic_dev.h"

namespace rk::cbt {
namespace {

enum : int { MINOR_CMB = 2 };

class Mcs : public CbBoard {
protected:
    void attach_board() override {
        sw_ = &mcs_cdevsw;
        model::mcs_fpga_reset(&mcs_);
        model::mcs_model = &mcs_;
        mcs_.intr = mcs_intr;
        ASSERT_EQ(mcs_board_attach(&model::mcs_model_ops), 0);
        (void)host::console_take();
    }
    model::mcs_fpga mcs_;
};

TEST_F(Mcs, AttachAndTheMinors) {
    EXPECT_TRUE(crv_boards.mcs_attached);
    EXPECT_EQ(crv_boards.mcs_brell_get_re_id(), 0);
    EXPECT_EQ(mcs_.regs[MCS_INTR_ENABLE], 0xc0);
    EXPECT_EQ(mcs_.regs[MCS_INTR_ENABLE + 8] & 1, 1);
    EXPECT_EQ(mcs_.regs[MCS_RESET] & 0x90, 0);
    EXPECT_EQ(open(4, P(0)), ENODEV) << "the MCS has minors 0-3";
}

// Minor 1: the iic node on the MCS's PCF8584 (S0 and S1 at 0x130 and 0x134, the group at
// 0x138, each write pushed out by a read of 0x148), as on the CB.
TEST_F(Mcs, IicOnMinorOne) {
    EXPECT_EQ(mcs_.iic.own_addr, 0x55) << "initialised through the MCS window";
    EXPECT_EQ(mcs_.iic.clock, 0x10);
    ASSERT_EQ(open(MINOR_IIC, P(0)), 0);
    uint8_t dev = 0x50, group = 1;
    ASSERT_EQ(ioctl(MINOR_IIC, P(0), IICIOC_DEVICE, &dev), 0);
    ASSERT_EQ(ioctl(MINOR_IIC, P(0), IICIOC_GROUP, &group), 0);
    mcs_.iic_pushes = 0;
    const uint8_t out[2] = {0x12, 0x34};
    ASSERT_EQ(write(MINOR_IIC, P(0), out, 2, 0x20), 0);
    EXPECT_GE(mcs_.iic_pushes, 4) << "the group, the address, the bytes and the stop, each pushed";
    EXPECT_EQ(mcs_.regs[MCS_IIC_GROUP], 1);
    uint8_t in[3] = {};
    ASSERT_EQ(read(MINOR_IIC, P(0), in, 3, 0x20), 0);
    const uint8_t want[3] = {0x12, 0x34, 0x80 ^ 0x22};
    EXPECT_EQ(memcmp(in, want, 3), 0);
    EXPECT_TRUE(mcs_.iic.stopped_cleanly());
    group = 0;
    ASSERT_EQ(ioctl(MINOR_IIC, P(0), IICIOC_GROUP, &group), 0);
    EXPECT_EQ(read(MINOR_IIC, P(0), in, 1, 0), EIO) << "nobody at 0x50 in group 0";
    EXPECT_EQ(write(MINOR_IIC, user(), out, 1, 0), EPERM);
    EXPECT_EQ(ioctl(MINOR_IIC, user(), IICIOC_DEVICE, &dev), EPERM);
    curproc = P(0);
    ASSERT_EQ(close(MINOR_IIC), 0);
    mcs_forget();
    EXPECT_EQ(iicbus_read(0, 0x50, 1, in), ENOENT) << "no controller once the board is gone";
}

TEST_F(Mcs, CraftPanelOnCmbDevices) {
    EXPECT_EQ(craft_attached, &mcs_panel);
    EXPECT_EQ(panel_installed, 1);
    EXPECT_EQ(custom_char_flag, 1);
    ASSERT_EQ(open(3, P(0)), 0);
    mcs_.regs[MCS_MSHIP_CONF] = 0;
    ASSERT_EQ(write(3, P(0), "brell", 5, 20), 0) << "the MCS's panel needs no mastership";
    EXPECT_EQ(model::lcd_at(&mcs_.panel, 20), 'b');
    uint8_t v = 0x15;
    ASSERT_EQ(ioctl(3, P(0), CRAFTIOC_GREEN, &v), 0);
    EXPECT_EQ(mcs_.dev_byte[0x9a], 0x15);
    EXPECT_EQ(ioctl(3, P(0), CRAFTIOC_SIB_RED, &v), ENODEV) << "no SIB LEDs on the MCS";
    model::mcs_fpga_raise(&mcs_, 0);  // nothing pending: nothing happens
    mcs_.regs[MCS_PRESENCE] = 0;
    model::mcs_fpga_raise(&mcs_, MCS_EVENT_CRAFT);
    EXPECT_EQ(panel_installed, 0) << "the presence interrupt saw the panel go";
    EXPECT_EQ(mcs_.regs[MCS_INTR_ENABLE + 8] & 1, 1) << "and enabled it again";
    EXPECT_EQ(write(3, P(0), "x", 1), EAGAIN);
}

TEST_F(Mcs, AttachWithoutAPanelSaysSo) {
    mcs_forget();
    craft_forget();
    cmb_forget();
    model::mcs_fpga_reset(&mcs_);
    mcs_.regs[MCS_PRESENCE] = 0;
    ASSERT_EQ(mcs_board_attach(&model::mcs_model_ops), 0);
    EXPECT_NE(host::console_take().find("init fpm lcd display: panel not present"), std::string::npos);
    EXPECT_EQ(panel_installed, 0);
}

TEST_F(Mcs, WindowAccessesAreWordAlignedAndBounded) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        off_t off;
        int len;
        int error;
    } cases[] = {{0x40, 8, 0}, {0x41, 4, EIO}, {0x42, 2, EIO}, {328, 4, 0}, {328, 8, EIO}, {332, 4, EIO},
                 {-4, 4, EIO}, {LLONG_MAX - 3, 4, EIO}};
    for (const auto& c : cases) {
        EXPECT_EQ(write(MINOR_WINDOW, P(0), buf, c.len, c.off), c.error) << c.off;
        EXPECT_EQ(read(MINOR_WINDOW, P(0), buf, c.len, c.off), c.error) << c.off;
    }
    EXPECT_EQ(mcs_.regs[0x44], 5);
    EXPECT_EQ(write(MINOR_WINDOW, user(), buf, 4, 0x40), EPERM);
}

TEST_F(Mcs, RegisterIoctls) {
    uint32_t v = 0x00aa1234;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_WR3, &v), 0);
    EXPECT_EQ(mcs_.regs[0x40], 0x34);
    EXPECT_EQ(mcs_.regs[0x41], 0x12);
    EXPECT_EQ(mcs_.regs[0x44], 0xaa);
    v = 0;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_RD2, &v), 0);
    EXPECT_EQ(v, 0x00aa1234u);
    mcs_sel s = {};
    s.flags = 2 | 8;
    s.half_a = 0xbeef;
    s.half_b = 0x1111;
    s.byte_a = 0x5a;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_WRSEL, &s), 0);
    EXPECT_EQ(mcs_.regs[0x88], 0xef);
    EXPECT_EQ(mcs_.regs[0x84], 0) << "field 4 was not selected";
    mcs_.regs[0x90] = 0x77;
    mcs_sel r = {};
    r.flags = 2 | 8 | 0x10;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_RDSEL, &r), 0);
    EXPECT_EQ(r.half_a, 0xbeef);
    EXPECT_EQ(r.byte_a, 0x5a);
    EXPECT_EQ(r.byte_b, 0x77);
    EXPECT_EQ(r.half_b, 0);
    uint8_t b = 0x42;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_WR7, &b), 0);
    uint16_t w = 0;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_RD6, &w), 0);
    EXPECT_EQ(w, 0x42);
    EXPECT_EQ(ioctl(MINOR_WINDOW, user(), MCSIOC_WRSEL, &s), EPERM);
    EXPECT_EQ(ioctl(MINOR_WINDOW, user(), MCSIOC_RDSEL, &r), 0);
}

TEST_F(Mcs, VaskeChassisMasks) {
    const struct {
        uint8_t sfm, buttons;
        int vaske;
        uint8_t sfm_seen;
        uint16_t buttons_seen;
    } cases[] = {{0x00, 0x30, 1, 0x00, 0x00}, {0x33, 0x31, 1, 0x33, 0x01}, {0x04, 0x30, 0, 0x04, 0x30},
                 {0x00, 0x10, 0, 0x00, 0x10}, {0xff, 0x30, 0, 0xff, 0x30}};
    for (const auto& c : cases) {
        mcs_.regs[MCS_SFM] = c.sfm;
        mcs_.regs[MCS_BUTTONS] = c.buttons;
        EXPECT_EQ(mcs_in_vaske_chassis(), c.vaske) << int(c.sfm) << "/" << int(c.buttons);
        uint8_t rd1[4] = {};
        ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_RD1, rd1), 0);
        EXPECT_EQ(rd1[1], c.sfm_seen);
        uint16_t b = 0xffff;
        ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_BUTTONS, &b), 0);
        EXPECT_EQ(b, c.buttons_seen);
    }
}

TEST_F(Mcs, EventsSignalsAndTheirClearing) {
    for (int bad : {0, -5, NSIG + 1, INT_MAX}) {
        crv_sigreg r = {1, bad};
        EXPECT_EQ(ioctl(MINOR_CMB, P(0), MCSIOC_SIGREG, &r), EINVAL) << bad;
    }
    crv_sigreg r = {0x10000, SIGUSR2};
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(1), MCSIOC_SIGREG, &r), 0);
    mcs_.regs[MCS_INTR_ENABLE + 16] = 0x01;
    model::mcs_fpga_raise(&mcs_, 0x10000);
    EXPECT_TRUE(signalled(1, SIGUSR2));
    EXPECT_EQ(mcs_.regs[MCS_INTR_ENABLE + 16], 0) << "masked until cleared";
    int ev = 0;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), MCSIOC_EVENTS, &ev), 0);
    EXPECT_EQ(ev & 0x10000, 0x10000);
    ASSERT_EQ(ioctl_int(MINOR_WINDOW, P(0), MCSIOC_EVCLEAR, 0x10000), 0);
    EXPECT_EQ(mcs_.regs[MCS_INTR_ENABLE + 16], 1) << "clearing enables it again";
    EXPECT_EQ(mcs_.regs[MCS_INTR_STATUS + 16], 0);
    mcsremove_sigp(P(1));
    EXPECT_EQ(mcs_sigps, nullptr);
}

class McsCmb : public Mcs {
protected:
    void attach_board() override {
        Mcs::attach_board();
        ASSERT_EQ(open(MINOR_CMB, P(0)), 0);
    }
    int set(u_long cmd, uint8_t v, int who = 0) { return ioctl(MINOR_CMB, P(who), cmd, &v); }
};

TEST_F(McsCmb, BytesToPlainDevicesAndRegistersOfUpperOnes) {
    ASSERT_EQ(set(CMBIOC_ADDR, 0x12), 0);
    const uint8_t out[3] = {7, 8, 9};
    ASSERT_EQ(write(MINOR_CMB, P(0), out, 3), 0);
    EXPECT_EQ(mcs_.dev_byte[0x12], 9) << "each byte sent in turn";
    uint8_t in[2] = {};
    ASSERT_EQ(read(MINOR_CMB, P(0), in, 2), 0);
    EXPECT_EQ(in[1], 9);
    mcs_.upper[1][0xf3] = 0x66;
    ASSERT_EQ(set(CMBIOC_ADDR, 0xe1), 0);
    ASSERT_EQ(set(CMBIOC_REG, 0xf3), 0);
    ASSERT_EQ(read(MINOR_CMB, P(0), in, 1), 0);
    EXPECT_EQ(in[0], 0x66);
    ASSERT_EQ(set(CMBIOC_REG, 0x10), 0);
    EXPECT_EQ(read(MINOR_CMB, P(0), in, 1), EINVAL) << "upper devices' registers start at 0xf0";
    uint8_t big[200] = {};
    int done = 0;
    ASSERT_EQ(set(CMBIOC_ADDR, 0x20), 0);
    ASSERT_EQ(write(MINOR_CMB, P(0), big, 200, 0, &done), 0);
    EXPECT_EQ(done, CMB_BUF);
}

TEST_F(McsCmb, SteeringCommandsNeedTheSemaphore) {
    ASSERT_EQ(open(MINOR_CMB, P(1)), 0);
    ASSERT_EQ(set(CMBIOC_ADDR, 0xe4, 1), 0);
    const struct {
        uint8_t data;
        int error;
    } cases[] = {{0x24, EACCES}, {0x27, EACCES}, {0x23, 0}, {0x28, 0}, {0xf0, EINVAL}, {0xff, EINVAL}};
    for (const auto& c : cases) EXPECT_EQ(write(MINOR_CMB, P(1), &c.data, 1), c.error) << int(c.data);
    EXPECT_NE(host::console_take().find("CMB(WR): process 101 illegally trying to steer IIC bus (owner 0)"),
              std::string::npos);
    ASSERT_EQ(ioctl_int(MINOR_CMB, P(0), CMBIOC_STEER, 0), 0);
    EXPECT_EQ(ioctl_int(MINOR_CMB, P(1), CMBIOC_STEER, 0), EAGAIN);
    uint8_t steer = 0x25;
    EXPECT_EQ(write(MINOR_CMB, P(1), &steer, 1), EACCES);
    vanish(0);
    EXPECT_EQ(ioctl_int(MINOR_CMB, P(1), CMBIOC_STEER, 0), 0) << "the holder left: taken without waiting";
    EXPECT_EQ(write(MINOR_CMB, P(1), &steer, 1), 0);
    EXPECT_EQ(mcs_.last_command[4], 0x25);
}

TEST_F(McsCmb, ParityAndABusThatStaysBusy) {
    ASSERT_EQ(set(CMBIOC_ADDR, 0x30), 0);
    mcs_.parity_next = true;
    uint8_t b;
    ASSERT_EQ(read(MINOR_CMB, P(0), &b, 1), 0) << "the byte is taken either way";
    EXPECT_EQ(cmb_stat.parity_errors, 1);
    EXPECT_EQ(mcs_.regs[CMB_CTL] & CMB_STS_PARITY, 0) << "and the error cleared";
    mcs_.stuck = true;
    EXPECT_EQ(read(MINOR_CMB, P(0), &b, 1), EIO);
    EXPECT_EQ(cmb_stat.busy_timeouts, 1);
    EXPECT_EQ(cmb_stat.poll_max, CMB_WAIT_POLLS);
    EXPECT_NE(host::console_take().find("CMB(RD) busy timeout"), std::string::npos);
    mcs_.stuck = false;
    EXPECT_EQ(read(MINOR_CMB, P(0), &b, 1), 0) << "the bus lock was given back";
}

TEST_F(McsCmb, SlotsAndUid1000) {
    for (int i = 1; i < 20; i++) ASSERT_EQ(open(MINOR_CMB, P(i)), 0);
    EXPECT_EQ(open(MINOR_CMB, P(20)), EAGAIN);
    vanish(2);
    ASSERT_EQ(open(MINOR_CMB, user()), 0);
    uint8_t b = 0;
    EXPECT_EQ(write(MINOR_CMB, user(), &b, 1), EPERM);
    EXPECT_EQ(set(CMBIOC_ADDR, 1, CbBoard::NPROCS - 1), EPERM);
    crv_bus_stats st = {};
    EXPECT_EQ(ioctl_out(MINOR_CMB, user(), CMBIOC_STATS, &st), 0);
    EXPECT_EQ(st.open_slots, 20);
    EXPECT_EQ(ioctl_int(MINOR_CMB, P(0), 0x20007a63, 0), ENODEV);
}

// The MCS's own sub-devices with per-process slots (the iic node is the CB's test), revoked while
// their users sleep in them.
TEST_F(Mcs, RevokeUnderSleepers) {
    const RevokeCase cases[] = {
        {"cmb", MINOR_CMB, 2, CMBIOC_ADDR, 0x12, 0},
        {"craft", 3, 2, 0, 0, ENXIO},
    };
    for (const auto& c : cases) revoke_under_sleepers(c);
    revoke_under_semaphore_waiter(MINOR_CMB, CMBIOC_STEER);
}

}  // namespace
}  // namespace rk::cbt
