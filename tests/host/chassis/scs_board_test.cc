// The SCS board and its GBUS against the SCS FPGA model: the word window and its ioctls, the
// 24-bit events and their signals, hostile signal numbers; GBUS transfers by device and
// offset, the stored-even-when-refused settings (only their low bits reach the hardware, an
// index is checked again before use), the SCS's register table, errors, a bus that stays
// busy, the steering semaphore and uid 1000.
#include "cb_fixture.h"

#include <climits>

#include "chassis/crv_board.h"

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
    for (int m : {1, 4}) EXPECT_EQ(open(m, P(0)), ENXIO) << m;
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

}  // namespace
}  // namespace rk::cbt
