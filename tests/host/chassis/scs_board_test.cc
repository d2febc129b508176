// The SCS board and its GBUS against the SCS FPGA model: the word window and its ioctls, the
// 24-bit events and their signals, hostile signal numbers; GBUS transfers by device and
// offset, the stored-even-when-refused settings (only their low bits reach the hardware, an
// index is checked again before use), the SCS's register table, errors, a bus that stays
// busy, the steering semaphore and uid 1000.
#include "cb_fixture.h"

#include <climits>

#include "chassis/crv_board.h"
#include "chassis/iic_dev.h"

namespace rk::cbt {
namespace {

class Scs : public CbBoard {
protected:
    void attach_board() override {
        sw_ = &scs_cdevsw;
        model::scs_fpga_reset(&scs_);
        model::scs_model = &scs_;
        scs_.intr = scs_intr;
        ASSERT_EQ(scs_board_attach(&model::scs_model_ops), 0);
        (void)host::console_take();
    }
    uint32_t& reg(uint32_t off) { return scs_.regs[off / 4]; }
    model::scs_fpga scs_;
};

TEST_F(Scs, AttachMinorsAndSlot) {
    EXPECT_TRUE(crv_boards.scs_attached);
    EXPECT_EQ(crv_boards.scs_get_re_id(), 0);
    reg(SCS_PRESENCE) |= SCS_PRESENCE_SLOT;
    EXPECT_EQ(scs_get_re_id(), 1);
    EXPECT_EQ(reg(SCS_INTR_ENABLE), 0xc0u);
    EXPECT_EQ(reg(SCS_INTR_ENABLE + 0x10) & 1, 1u);
    EXPECT_EQ(open(5, P(0)), ENODEV);
}

// Minor 1: the iic node on the SCS's PCF8584, each register reached through the slow bus
// (register number at 0x280, data at 0x288, command at 0x290), whose waits are bounded.
TEST_F(Scs, IicOnMinorOneThroughTheSlowBus) {
    EXPECT_EQ(scs_.iic.own_addr, 0x55) << "initialised through the slow bus";
    ASSERT_EQ(open(MINOR_IIC, P(0)), 0);
    uint8_t dev = 0x50, group = 3;
    ASSERT_EQ(ioctl(MINOR_IIC, P(0), IICIOC_DEVICE, &dev), 0);
    ASSERT_EQ(ioctl(MINOR_IIC, P(0), IICIOC_GROUP, &group), 0);
    scs_.iic_busy_polls = 50;  // the slow bus takes its time once
    const uint8_t out[2] = {0x12, 0x34};
    ASSERT_EQ(write(MINOR_IIC, P(0), out, 2, 0x20), 0);
    EXPECT_EQ(reg(SCS_IIC_GROUP), 3u);
    uint8_t in[3] = {};
    ASSERT_EQ(read(MINOR_IIC, P(0), in, 3, 0x20), 0);
    const uint8_t want[3] = {0x12, 0x34, 0x40 ^ 0x22};
    EXPECT_EQ(memcmp(in, want, 3), 0);
    EXPECT_TRUE(scs_.iic.stopped_cleanly());
    EXPECT_EQ(write(MINOR_IIC, user(), out, 1, 0), EPERM);
    (void)host::console_take();

    scs_.iic_busy_polls = -1;
    EXPECT_EQ(scs_iic_ctlr_reg_write(0, 0x55), -1);
    EXPECT_EQ(scs_iic_ctlr_reg_read(1), 0xff);
    std::string log = host::console_take();
    EXPECT_NE(log.find("scs_iic_ctlr_reg_write timed out waiting for idle\n"), std::string::npos);
    EXPECT_NE(log.find("scs_iic_ctlr_reg_read timed out waiting for idle\n"), std::string::npos);
    EXPECT_NE(read(MINOR_IIC, P(0), in, 1, 0), 0) << "a transfer on a dead slow bus fails, and ends";
    scs_.iic_busy_polls = 0;
    scs_.iic_read_hangs = true;
    EXPECT_EQ(scs_iic_ctlr_reg_read(1), 0xff);
    EXPECT_NE(host::console_take().find("scs_iic_ctlr_reg_read timed out waiting for data\n"), std::string::npos);
    scs_.iic_busy_polls = 0;
    scs_.iic_read_hangs = false;
    curproc = P(0);
    ASSERT_EQ(close(MINOR_IIC), 0);
    scs_forget();
    EXPECT_EQ(iicbus_write(0, 0x50, 1, out), ENOENT) << "no controller once the board is gone";
}

TEST_F(Scs, CraftPanelOnGbusDeviceFour) {
    EXPECT_EQ(craft_attached, &scs_panel);
    EXPECT_EQ(panel_installed, 1);
    ASSERT_EQ(open(3, P(0)), 0);
    ASSERT_EQ(write(3, P(0), "borage", 6, 40), 0);
    EXPECT_EQ(model::lcd_at(&scs_.panel, 45), 'e');
    uint8_t v = 0xff;
    ASSERT_EQ(ioctl(3, P(0), CRAFTIOC_SIB_RED, &v), 0);
    EXPECT_EQ(scs_.dev_mem[4][192 / 4], 0x1fu);
    reg(SCS_MSHIP_CONF) = 0;
    EXPECT_EQ(write(3, P(0), "x", 1), EAGAIN) << "not master: no panel";
}

TEST_F(Scs, WindowMovesWholeWords) {
    uint32_t w[2] = {0x11223344, 0x55667788};
    ASSERT_EQ(write(MINOR_WINDOW, P(0), w, 8, 0x120), 0);
    EXPECT_EQ(reg(0x124), 0x55667788u);
    uint32_t back[2] = {};
    ASSERT_EQ(read(MINOR_WINDOW, P(0), back, 8, 0x120), 0);
    EXPECT_EQ(back[0], 0x11223344u);
    const struct {
        off_t off;
        int len;
        int error;
    } cases[] = {{848, 4, 0}, {852, 4, EIO}, {848, 8, EIO}, {844, 8, 0}, {0x121, 4, EIO}, {0x120, 3, EIO}, {-4, 4, EIO},
                 {LLONG_MAX - 3, 4, EIO}};
    for (const auto& c : cases) EXPECT_EQ(read(MINOR_WINDOW, P(0), back, c.len, c.off), c.error) << c.off;
    EXPECT_EQ(read(MINOR_WINDOW, user(), back, 4, 0x120), EPERM);
}

TEST_F(Scs, RegisterIoctls) {
    uint32_t five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), SCSIOC_WR3, five), 0);
    EXPECT_EQ(reg(0x108), 3u);
    uint32_t back[5] = {};
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), SCSIOC_RD2, back), 0);
    EXPECT_EQ(back[4], 5u);
    reg(0xd0) = 0xabcdef01;
    uint32_t three[3] = {};
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), SCSIOC_RD1, three), 0);
    EXPECT_EQ(three[0], 0x80u);
    EXPECT_EQ(three[1], 0xabcdef01u);
    crv_sel s = {};
    s.flags = 1 | 2 | 0x10;
    reg(0x218) = 0xfeedf00d;
    reg(0x210) = 0x12345678;
    reg(0x220) = 0x99;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), SCSIOC_RDSEL, &s), 0);
    EXPECT_EQ(s.word, 0xfeedf00du);
    EXPECT_EQ(s.half_a, 0x5678);
    EXPECT_EQ(s.byte_b, 0x99);
    uint32_t conf = 0;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), SCSIOC_WR5, &conf), 0);
    EXPECT_EQ(reg(SCS_MSHIP_CONF) & 0x10, 0u);
    EXPECT_EQ(ioctl(MINOR_WINDOW, user(), SCSIOC_WR5, &conf), EPERM);
    uint16_t buttons;
    EXPECT_EQ(ioctl(MINOR_WINDOW, P(0), 0x40026d0c, &buttons), ENODEV) << "the SCS keeps no button status";
}

TEST_F(Scs, EventsAndSignals) {
    for (int bad : {0, -1, NSIG + 1, INT_MIN}) {
        crv_sigreg r = {1, bad};
        EXPECT_EQ(ioctl(MINOR_WINDOW, P(0), SCSIOC_SIGREG, &r), EINVAL) << bad;
    }
    crv_sigreg r = {0x100, SIGHUP};
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(2), SCSIOC_SIGREG, &r), 0);
    model::scs_fpga_raise(&scs_, 0x100);
    EXPECT_TRUE(signalled(2, SIGHUP));
    EXPECT_EQ(reg(SCS_INTR_ENABLE + 0x10) & 1, 0u);
    int ev = 0;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), SCSIOC_EVENTS, &ev), 0);
    EXPECT_EQ(ev, 0x100);
    ASSERT_EQ(ioctl_int(MINOR_WINDOW, P(0), SCSIOC_EVCLEAR, 0x100), 0);
    EXPECT_EQ(reg(SCS_INTR_STATUS + 0x10), 0u);
    EXPECT_EQ(reg(SCS_INTR_ENABLE + 0x10) & 1, 1u);
}

class ScsGbus : public Scs {
protected:
    void attach_board() override {
        Scs::attach_board();
        ASSERT_EQ(open(MINOR_GBUS, P(0)), 0);
    }
    int set(u_long cmd, uint32_t v, int who = 0) { return ioctl(MINOR_GBUS, P(who), cmd, &v); }
};

TEST_F(ScsGbus, WordsByDeviceAndOffset) {
    ASSERT_EQ(set(GBUSIOC_ADDR, 3 << 11 | 0x40), 0);
    uint32_t w = 0xc0ffee;
    ASSERT_EQ(write(MINOR_GBUS, P(0), &w, 4), 0);
    EXPECT_EQ(scs_.dev_mem[3][0x40 / 4], 0xc0ffeeu);
    w = 0;
    ASSERT_EQ(read(MINOR_GBUS, P(0), &w, 4), 0);
    EXPECT_EQ(w, 0xc0ffeeu);
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 2), EINVAL);
    EXPECT_EQ(write(MINOR_GBUS, P(0), &w, 8), EINVAL);
}

TEST_F(ScsGbus, RefusedValuesStayStoredButOnlyTheirLowBitsReachTheBus) {
    EXPECT_EQ(set(GBUSIOC_ADDR, 8192 | 0x10), EINVAL) << "above 8191";
    uint32_t w = 7;
    ASSERT_EQ(write(MINOR_GBUS, P(0), &w, 4), 0) << "and then used";
    EXPECT_EQ(scs_.dev_mem[4][0x10 / 4], 7u) << "device 8192 >> 11 = 4";
    EXPECT_EQ(set(GBUSIOC_ADDR, 10 << 11 | 0x7fc), EINVAL);
    ASSERT_EQ(write(MINOR_GBUS, P(0), &w, 4), 0);
    EXPECT_EQ(scs_.dev_mem[2][0x7fc / 4], 7u) << "device & 7 reaches the command register";
    EXPECT_EQ(set(GBUSIOC_ADDR, 0xffffffff), EINVAL);
    EXPECT_EQ(write(MINOR_GBUS, P(0), &w, 4), EIO) << "device 7 does not answer";
    EXPECT_EQ(set(GBUSIOC_SLAVE, 5), EINVAL);
    EXPECT_EQ(set(GBUSIOC_REG, 36), EINVAL);
    EXPECT_EQ(set(GBUSIOC_WRREG, 1), EINVAL) << "the stored index is checked before use";
    EXPECT_EQ(set(GBUSIOC_REG, 0xffffffff), EINVAL);
    EXPECT_EQ(set(GBUSIOC_WRREG, 1), EINVAL);
    ASSERT_EQ(set(GBUSIOC_SLAVE, 2), 0);
    ASSERT_EQ(set(GBUSIOC_REG, 7), 0);
    ASSERT_EQ(set(GBUSIOC_WRREG, 0x77), 0);
    EXPECT_EQ(scs_.dev_mem[2][208 / 4], 0x77u) << "index 7 is offset 208 on the SCS";
    ASSERT_EQ(set(GBUSIOC_CMD, 0x55), 0);
    EXPECT_EQ(scs_.dev_mem[2][256 / 4], 0x55u);
    uint32_t idx = 7;
    ASSERT_EQ(ioctl(MINOR_GBUS, P(0), GBUSIOC_RDBK, &idx), 0);
    EXPECT_EQ(idx, 0x77u);
    idx = 36;
    EXPECT_EQ(ioctl(MINOR_GBUS, P(0), GBUSIOC_RDBK, &idx), EINVAL);
}

TEST_F(ScsGbus, ErrorsAndABusThatStaysBusy) {
    scs_.devices_present = static_cast<uint8_t>(scs_.devices_present & ~(1u << 1));
    ASSERT_EQ(set(GBUSIOC_ADDR, 1 << 11 | 0x20), 0);
    uint32_t w = 0;
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 4), EIO);
    std::string out = host::console_take();
    EXPECT_NE(out.find("GBUS(RD): GBUS error [0x8] at GBUS device 0x1, address 0x20, timeout error\n"), std::string::npos)
        << out;
    EXPECT_EQ(scs_.regs[0x310 / 4], 0u) << "the errors were cleared";
    scs_.stuck = true;
    ASSERT_EQ(set(GBUSIOC_ADDR, 0), 0);
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 4), EIO);
    EXPECT_NE(host::console_take().find("GBUS(RD) busy timeout"), std::string::npos);
    scs_.stuck = false;
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 4), 0) << "the bus lock was given back";
}

TEST_F(ScsGbus, SteeringSemaphoreAndUid1000) {
    ASSERT_EQ(open(MINOR_GBUS, P(1)), 0);
    ASSERT_EQ(set(GBUSIOC_STEER, 0), 0);
    EXPECT_EQ(set(GBUSIOC_STEER, 0, 1), EAGAIN);
    EXPECT_EQ(ioctl_int(MINOR_GBUS, P(1), GBUSIOC_UNSTEER, 0), EACCES);
    vanish(0);
    EXPECT_EQ(set(GBUSIOC_STEER, 0, 1), 0);
    EXPECT_EQ(scs_iic_steer_sema, P(1)->p_pid);
    ASSERT_EQ(open(MINOR_GBUS, user()), 0);
    uint32_t w = 0;
    EXPECT_EQ(write(MINOR_GBUS, user(), &w, 4), EPERM);
    EXPECT_EQ(ioctl_int(MINOR_GBUS, user(), GBUSIOC_ADDR, 0), EPERM);
    crv_bus_stats st = {};
    EXPECT_EQ(ioctl_out(MINOR_GBUS, user(), GBUSIOC_STATS, &st), 0);
    EXPECT_EQ(st.open_slots, 2);
}

class ScsCmb : public Scs {
protected:
    static constexpr int MINOR_CMB = 4;
    void attach_board() override {
        Scs::attach_board();
        ASSERT_EQ(open(MINOR_CMB, P(0)), 0);
    }
    int set(u_long cmd, uint32_t v, int who = 0) { return ioctl(MINOR_CMB, P(who), cmd, &v); }
};

TEST_F(ScsCmb, AcknowledgeAndBroadcast) {
    ASSERT_EQ(set(CMBIOC_ADDR, 0x21), 0);
    const uint8_t b[2] = {0x11, 0x22};
    ASSERT_EQ(write(MINOR_CMB, P(0), b, 2), 0);
    EXPECT_EQ(scs_.cmb_latch[0x21], 0x22);
    uint8_t in = 0;
    ASSERT_EQ(read(MINOR_CMB, P(0), &in, 1), 0);
    EXPECT_EQ(in, 0x22);
    scs_.cmb_absent[0x22] = scs_.cmb_absent[0x3f] = true;
    ASSERT_EQ(set(CMBIOC_ADDR, 0x22), 0);
    EXPECT_EQ(write(MINOR_CMB, P(0), b, 1), EIO);
    EXPECT_NE(host::console_take().find("CMB(WR): slave 0x22 failed to acknowledge.\n"), std::string::npos);
    EXPECT_EQ(read(MINOR_CMB, P(0), &in, 1), EIO);
    EXPECT_NE(host::console_take().find("CMB(RD): slave 0x22 failed to acknowledge.\n"), std::string::npos);
    ASSERT_EQ(set(CMBIOC_ADDR, 0x3f), 0);
    EXPECT_EQ(write(MINOR_CMB, P(0), b, 2), 0) << "a broadcast address needs no acknowledge";
    EXPECT_EQ(host::console_take(), "");
    EXPECT_EQ(scs_.cmb_status, 0u) << "every status bit was cleared";
}

TEST_F(ScsCmb, UpperDevicesSteeringAndParity) {
    ASSERT_EQ(open(MINOR_CMB, P(1)), 0);
    ASSERT_EQ(set(CMBIOC_ADDR, 0xe3, 1), 0);
    const struct {
        uint8_t data;
        int error;
    } cases[] = {{0x60, EACCES}, {0x63, EACCES}, {0x5f, 0}, {0x64, 0}, {0xe0, EINVAL}, {0xff, EINVAL}};
    for (const auto& c : cases) EXPECT_EQ(write(MINOR_CMB, P(1), &c.data, 1), c.error) << int(c.data);
    ASSERT_EQ(set(CMBIOC_STEER, 0, 1), 0);
    uint8_t steer = 0x61;
    EXPECT_EQ(write(MINOR_CMB, P(1), &steer, 1), 0) << "the holder steers";
    scs_.cmb_regs[0xe3][0xe9] = 0x42;
    ASSERT_EQ(set(CMBIOC_REG, 0xe9, 1), 0);
    uint8_t in = 0;
    ASSERT_EQ(read(MINOR_CMB, P(1), &in, 1), 0);
    EXPECT_EQ(in, 0x42);
    ASSERT_EQ(set(CMBIOC_REG, 0x10, 1), 0);
    EXPECT_EQ(read(MINOR_CMB, P(1), &in, 1), EINVAL);
    ASSERT_EQ(set(CMBIOC_REG, 0xe9, 1), 0);
    scs_.cmb_parity_next = true;
    EXPECT_EQ(read(MINOR_CMB, P(1), &in, 1), EIO) << "on the SCS a parity error fails the read";
    EXPECT_EQ(scs_cmb_stat.parity_errors, 1);
}

TEST_F(ScsCmb, SlaveErrorsAreReportedAndCleared) {
    scs_.cmb_regs[0x40][0xee] = 0x41;  // bits 0 and 6
    scs_.cmb_regs[0x40][0xe0] = 3;
    scs_.cmb_regs[0x40][0xe6] = 0x5a;
    scs_.cmb_slave_err[0x40] = true;
    ASSERT_EQ(set(CMBIOC_ADDR, 0x40), 0);
    uint8_t b = 1;
    ASSERT_EQ(write(MINOR_CMB, P(0), &b, 1), 0);
    std::string out = host::console_take();
    EXPECT_NE(out.find("CMB(WR): CMB0 Invalid Command, device 0x40, count 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CMB(WR): Voltage Fail Shutdown, device 0x40, data 0x5a\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Parity"), std::string::npos);
    EXPECT_EQ(scs_.cmb_status, 0u);
}

TEST_F(ScsCmb, ActiveBusOnlyWhileMaster) {
    ASSERT_EQ(set(SCMBIOC_SET_BUS, 1), 0);
    EXPECT_EQ(reg(SCS_MSHIP_CONF) & 4, 4u);
    int bus = -1;
    reg(SCS_REG_188) = 1;
    ASSERT_EQ(ioctl(MINOR_CMB, P(0), SCMBIOC_GET_BUS, &bus), 0);
    EXPECT_EQ(bus, 0);
    reg(SCS_MSHIP_CONF) = 0;
    EXPECT_EQ(set(SCMBIOC_SET_BUS, 1), 1) << "not master: result 1";
    EXPECT_EQ(host::console_take(),
              "CMB(SAB): process 100 illegally trying to set active CMB bus while not master\n");
    ASSERT_EQ(open(MINOR_CMB, user()), 0);
    EXPECT_EQ(ioctl_int(MINOR_CMB, user(), SCMBIOC_SET_BUS, 0), EPERM);
    EXPECT_EQ(ioctl(MINOR_CMB, user(), SCMBIOC_GET_BUS, &bus), 0);
    scs_.cmb_stuck = true;
    uint8_t b = 0;
    EXPECT_EQ(write(MINOR_CMB, P(0), &b, 1), EIO);
    EXPECT_EQ(scs_cmb_stat.busy_timeouts, 1);
}

// The SCS's own sub-devices with per-process slots (the iic node is the CB's test), revoked while
// their users sleep in them.
TEST_F(Scs, RevokeUnderSleepers) {
    const RevokeCase cases[] = {
        {"gbus", MINOR_GBUS, 4, GBUSIOC_ADDR, 3 << 11 | 0x40, 0},
        {"craft", MINOR_CRAFT, 2, 0, 0, ENXIO},
        {"cmb", 4, 2, CMBIOC_ADDR, 0x12, 0},
    };
    for (const auto& c : cases) revoke_under_sleepers(c);
    revoke_under_semaphore_waiter(MINOR_GBUS, GBUSIOC_STEER);
    revoke_under_semaphore_waiter(4, CMBIOC_STEER);
}

}  // namespace
}  // namespace rk::cbt
