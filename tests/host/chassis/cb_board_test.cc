// The CB board against its FPGA model: attach, the minor switch, the window device's range
// and register ioctls, the superuser rule for a descriptor handed to uid 1000, event signals
// (hostile signal numbers, one record per process, the exit hook), the interrupt handler and
// the button poller with a failing slave.
#include "cb_fixture.h"

#include <climits>

#include "chassis/crv_board.h"
#include "chassis/iic_dev.h"

namespace rk::cbt {
namespace {

using CbParent = CbBoard;

TEST_F(CbParent, AttachInstallsTheBoardAndItsHooks) {
    EXPECT_TRUE(crv_boards.cb_attached);
    EXPECT_EQ(cb_devsw_installed, 1);
    EXPECT_EQ(crv_fpga, &model::cb_model_ops) << "mastership reaches the same window";
    EXPECT_EQ(crv_boards.cb_srl_get_re_id(), 0);
    fpga_.regs[CB_PRESENCE] |= CB_PRESENCE_SLOT;
    EXPECT_EQ(cb_srl_get_re_id(), 1);
    EXPECT_EQ(fpga_.regs[CB_INTR_ENABLE_LO], 0x80);
    EXPECT_EQ(fpga_.regs[CB_RESET] & 0x90, 0) << "the reset pulse ends with both bits clear";
    EXPECT_EQ(open(5, P(0)), ENODEV) << "a minor outside 0-4";
    EXPECT_EQ(open(MINOR_IIC, P(0)), 0) << "minor 1 is the iic sub-device";
    EXPECT_EQ(close(MINOR_IIC), 0);
    int v = 0;
    EXPECT_EQ(ioctl(7, P(0), CBIOC_EVENTS, &v), ENODEV);
}

TEST_F(CbParent, WindowRangeIsCheckedBeforeAnyAccess) {
    uint8_t buf[64] = {};
    struct Case {
        off_t off;
        int len;
        int error;
    } cases[] = {
        {0, 16, 0},         {0xe7f0, 16, 0},     {0xe800, 4, 0},          {0xe801, 4, EIO},
        {0xe7f0, 64, EIO},  {-1, 1, EIO},        {-4096, 8, EIO},         {0x7fffffff, 4, EIO},
        {LLONG_MAX, 4, EIO}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(MINOR_WINDOW, P(0), buf, c.len, c.off), c.error) << "read at " << c.off << " len " << c.len;
        EXPECT_EQ(write(MINOR_WINDOW, P(0), buf, c.len, c.off), c.error) << "write at " << c.off << " len " << c.len;
    }
    const uint8_t pattern[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(write(MINOR_WINDOW, P(0), pattern, 5, 0x30), 0);
    EXPECT_EQ(fpga_.regs[0x34], 5);
    uint8_t back[5] = {};
    ASSERT_EQ(read(MINOR_WINDOW, P(0), back, 5, 0x30), 0);
    EXPECT_EQ(memcmp(back, pattern, 5), 0);
}

TEST_F(CbParent, RegisterIoctlsMoveTheBytes) {
    cb_reg2 w = {0xdeadbeef, 0x5a, {}}, r = {};
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_WR3, &w), 0);
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_RD2, &r), 0);
    EXPECT_EQ(r.word, 0xdeadbeefu);
    EXPECT_EQ(r.byte, 0x5a);
    uint8_t three[3];
    fpga_.regs[0x24] = 7;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_RD1, three), 0);
    EXPECT_EQ(three[0], 7);
    EXPECT_EQ(three[1], CB_PRESENCE_FPM);
    uint8_t conf = 0;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_WR5, &conf), 0);
    EXPECT_FALSE(cb_master()) << "dropping the request drops the model's grant";
    conf = 1;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_WR5, &conf), 0);
    EXPECT_TRUE(cb_master());
    EXPECT_EQ(ioctl_int(MINOR_WINDOW, P(0), 0x20006d07, 0), ENODEV) << "command 7 is not the CB's";
    EXPECT_EQ(ioctl_int(MINOR_WINDOW, P(0), 0x20007a63, 0), ENODEV);
}

TEST_F(CbParent, Uid1000ThroughARootDescriptorOnlyReads) {
    uint8_t buf[4] = {};
    EXPECT_EQ(write(MINOR_WINDOW, user(), buf, 4, 0x30), EPERM);
    EXPECT_EQ(read(MINOR_WINDOW, user(), buf, 4, 0x8000), EPERM) << "a window read may start a GBUS transfer";
    uint8_t conf = 0;
    EXPECT_EQ(ioctl(MINOR_WINDOW, user(), CBIOC_WR5, &conf), EPERM);
    EXPECT_TRUE(cb_master());
    EXPECT_EQ(ioctl(MINOR_WINDOW, user(), CBIOC_RD4, &conf), 0);
    cb_sigreg reg = {1, SIGUSR1};
    EXPECT_EQ(ioctl(MINOR_WINDOW, user(), CBIOC_SIGREG, &reg), EPERM);
    EXPECT_EQ(cb_sigps, nullptr);
    EXPECT_EQ(ioctl_int(MINOR_WINDOW, user(), CBIOC_EVCLEAR, CB_EVENT_BUTTONS), EPERM);
    uint16_t buttons;
    EXPECT_EQ(ioctl(MINOR_GBUS, user(), CBIOC_BUTTONS, &buttons), 0);
}

TEST_F(CbParent, SignalNumbersOutsideDeliveryAreRefused) {
    for (int bad : {0, -1, NSIG + 1, INT_MAX, INT_MIN}) {
        cb_sigreg reg = {1, bad};
        EXPECT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_SIGREG, &reg), EINVAL) << bad;
    }
    EXPECT_EQ(cb_sigps, nullptr);
    EXPECT_EQ(cb_buttons_enabled, 0) << "a refused registration enables nothing";
    for (int good : {1, NSIG}) {
        cb_sigreg reg = {1, good};
        EXPECT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_SIGREG, &reg), 0) << good;
    }
    EXPECT_EQ(cb_buttons_enabled, 1);
}

TEST_F(CbParent, OneRecordPerProcessAndTheExitHookRemovesIt) {
    cb_sigreg a = {0x2, SIGUSR1}, b = {0x4, SIGUSR2}, c = {0x4, SIGHUP};
    ASSERT_EQ(ioctl(MINOR_CRAFT, P(0), CBIOC_SIGREG, &a), 0);
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_SIGREG, &b), 0);
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(1), CBIOC_SIGREG, &c), 0);
    int n = 0;
    for (cb_sigp* r = cb_sigps; r != nullptr; r = r->next) n++;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(cb_sigps->p, P(1)) << "newest first";
    // An interrupt with bit 2 pending reaches both, with each one's latest signal.
    fpga_.regs[CB_INTR_ENABLE_LO] |= 0x04;
    cb_wr8(CB_INTR_STATUS_LO, 0x04);
    EXPECT_TRUE(signalled(0, SIGUSR2));
    EXPECT_FALSE(signalled(0, SIGUSR1));
    EXPECT_TRUE(signalled(1, SIGHUP));
    EXPECT_EQ(fpga_.regs[CB_INTR_ENABLE_LO] & 0x04, 0) << "the pending source is masked";
    EXPECT_EQ(fpga_.regs[CB_INTR_ENABLE_LO] & 0xc0, 0xc0) << "bits 6 and 7 stay enabled";
    cbremove_sigp(P(0));
    EXPECT_EQ(cb_sigps->p, P(1));
    EXPECT_EQ(cb_sigps->next, nullptr);
}

TEST_F(CbParent, PanelPresenceInterruptClearsTheInstalledFlag) {
    ASSERT_EQ(panel_installed, 1);
    fpga_.regs[CB_INTR_ENABLE_LO] |= 0x01;
    model::cb_fpga_panel(&fpga_, false);
    EXPECT_EQ(panel_installed, 0);
    EXPECT_EQ(fpga_.regs[CB_INTR_STATUS_HI], 0);
}

class CbPoller : public CbBoard {
protected:
    void SetUp() override {
        CbBoard::SetUp();
        cb_sigreg reg = {1, SIGUSR1};
        ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_SIGREG, &reg), 0);
        (void)host::console_take();
    }
    void press(uint32_t slave_base, uint16_t event, uint32_t lerr_bit) {
        fpga_.regs[CB_GBUS_INTR] = static_cast<uint8_t>(fpga_.regs[CB_GBUS_INTR] | event);
        fpga_.regs[CB_GBUS_INTR + 1] = static_cast<uint8_t>(fpga_.regs[CB_GBUS_INTR + 1] | event >> 8);
        fpga_.regs[slave_base + 0x130] |= static_cast<uint8_t>(lerr_bit);
    }
};

TEST_F(CbPoller, ButtonsSetTheirBitsAndSignal) {
    press(0xc000, 0x100, 8);
    press(0xe000, 0x1000, 0x20);
    cb_poll_once();
    EXPECT_EQ(button_status, CB_BTN_CB0 | CB_BTN_FPM);
    EXPECT_TRUE(signalled(0, SIGUSR1));
    EXPECT_EQ(fpga_.regs[0xc130] & 8, 0) << "the slave's button bit is written back";
    EXPECT_EQ(fpga_.regs[CB_GBUS_INTR + 1], 0) << "the events are acknowledged";
    int ev = 0;
    ASSERT_EQ(ioctl(MINOR_WINDOW, P(0), CBIOC_EVENTS, &ev), 0);
    EXPECT_EQ(ev, 1 | CB_EVENT_BUTTONS);
    ASSERT_EQ(ioctl_int(MINOR_WINDOW, P(0), CBIOC_EVCLEAR, CB_EVENT_BUTTONS), 0);
    EXPECT_EQ(button_status, CB_BTN_FPM);
}

TEST_F(CbPoller, NothingWhileNotMasterOrBeforeRegistration) {
    press(0xc000, 0x100, 8);
    fpga_.regs[CB_MSHIP_CONF] = 0;
    cb_poll_once();
    EXPECT_EQ(button_status, 0);
    fpga_.regs[CB_MSHIP_CONF] = 0x11;
    cb_buttons_enabled = 0;
    cb_poll_once();
    EXPECT_EQ(button_status, 0);
    EXPECT_FALSE(signalled(0, SIGUSR1));
}

TEST_F(CbPoller, ASlaveFailingThreeTimesIsReportedOnceAndLeftAlone) {
    fpga_.slaves_present &= static_cast<uint16_t>(~(1u << 8));  // CB0 at 0xc000 stops answering
    for (int round = 0; round < 5; round++) {
        press(0xc000, 0x100, 8);
        cb_poll_once();
    }
    std::string out = host::console_take();
    size_t first = out.find("Too many gbus errors on the CB0. Not polling button!");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("Too many gbus errors", first + 1), std::string::npos) << "reported once";
    size_t errors = 0;
    for (size_t at = out.find("GBUS error"); at != std::string::npos; at = out.find("GBUS error", at + 1)) errors++;
    EXPECT_EQ(errors, 3u) << "polled until the third failure only";
}

// Every sub-device with per-process slots, revoked while its users sleep in it.
TEST_F(CbParent, RevokeUnderSleepersFailsThemAndFreesTheLock) {
    const RevokeCase cases[] = {
        {"iic", MINOR_IIC, 2, IICIOC_DEVICE, 0x50, 0},
        {"gbus", MINOR_GBUS, 4, GBUSIOC_ADDR, GBUS_SLAVE_BASE, 0},
        {"craft", MINOR_CRAFT, 2, 0, 0, ENXIO},
        {"spi", MINOR_SPI, 2, 0, 0, 0},
    };
    for (const auto& c : cases) revoke_under_sleepers(c);
}

// The semaphores held across calls: a process waiting for one fails when the node goes.
TEST_F(CbParent, RevokeUnderASemaphoreWaiter) {
    revoke_under_semaphore_waiter(MINOR_GBUS, GBUSIOC_STEER);
    revoke_under_semaphore_waiter(MINOR_SPI, SPIIOC_MULTI);
}

}  // namespace
}  // namespace rk::cbt
