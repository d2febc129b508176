// The CB's craft panel against the FPGA model's front-panel display: initialisation at attach
// (custom characters), the shadow that saves unchanged characters, raw mode, 80-position
// bounds and refused negative positions, descender characters both ways, unplugging and the
// redraw at the next use, mastership, a display stuck busy, the LED commands and their
// bounds, the statistics and uid 1000.
#include "cb_fixture.h"

#include <climits>

namespace rk::cbt {
namespace {

class CbCraft : public CbBoard {
protected:
    void SetUp() override {
        CbBoard::SetUp();
        ASSERT_EQ(open(MINOR_CRAFT, P(0)), 0);
        (void)host::console_take();
    }
    std::string lcd(int from, int n) {
        std::string s;
        for (int i = from; i < from + n; i++) s += static_cast<char>(model::lcd_at(&fpga_.panel, i));
        return s;
    }
    int cmd(u_long c, uint8_t v, proc* p = nullptr) { return ioctl(MINOR_CRAFT, p ? p : P(0), c, &v); }
};

TEST_F(CbCraft, AttachInitialisedThePanel) {
    EXPECT_EQ(panel_installed, 1);
    EXPECT_EQ(panel_in_count, 1);
    EXPECT_EQ(custom_char_flag, 1);
    EXPECT_EQ(memcmp(fpga_.panel.cgram, craft_custom_chars, 64), 0);
    EXPECT_EQ(fpga_.regs[FPM_BASE + FPM_POWER], 0x11);
    EXPECT_EQ(lcd(0, 80), std::string(80, ' '));
}

TEST_F(CbCraft, PositionsMapToTheControllersAddresses) {
    const int cases[][2] = {{0, 0}, {19, 19}, {20, 64}, {39, 83}, {40, 20}, {59, 39}, {60, 84}, {79, 103}};
    for (const auto& c : cases) EXPECT_EQ(log2phy_disp_pos(c[0]), c[1]) << c[0];
    ASSERT_EQ(write(MINOR_CRAFT, P(0), "X", 1, 20), 0);
    EXPECT_EQ(fpga_.panel.ddram[64], 'X');
}

TEST_F(CbCraft, UnchangedCharactersAreNotRewrittenExceptInRawMode) {
    char text[81];
    for (int i = 0; i < 80; i++) text[i] = static_cast<char>('A' + i % 26);
    ASSERT_EQ(write(MINOR_CRAFT, P(0), text, 80), 0);
    EXPECT_EQ(lcd(0, 80), std::string(text, 80));
    int sent = fpga_.panel.writes;
    ASSERT_EQ(write(MINOR_CRAFT, P(0), text, 80), 0);
    EXPECT_EQ(fpga_.panel.writes, sent) << "the second time nothing is sent";
    ASSERT_EQ(cmd(CRAFTIOC_DISPLAY, CRAFT_CMD_RAW), 0);
    ASSERT_EQ(write(MINOR_CRAFT, P(0), text, 8, 8), 0);
    EXPECT_EQ(fpga_.panel.writes, sent + 8) << "raw mode sends every byte";
    EXPECT_EQ(fpga_.panel.cgram[8], 'A') << "into the character memory";
    EXPECT_EQ(write(MINOR_CRAFT, P(0), text, 1, 64), EIO) << "raw addresses stop at 63";
    ASSERT_EQ(cmd(CRAFTIOC_DISPLAY, CRAFT_CMD_COOKED), 0);
}

TEST_F(CbCraft, BoundsOfTheEightyPositions) {
    char text[100];
    memset(text, 'z', sizeof text);
    int done = 0;
    ASSERT_EQ(write(MINOR_CRAFT, P(0), text, 100, 0, &done), 0);
    EXPECT_EQ(done, 80) << "a write of 100 bytes writes the first 80";
    memset(text, 'q', sizeof text);
    EXPECT_EQ(write(MINOR_CRAFT, P(0), text, 10, 75), EIO);
    EXPECT_EQ(lcd(70, 10), "zzzzzqqqqq") << "75-79 written, then EIO";
    EXPECT_EQ(shadow_buf[79], 'q');
    int sent = fpga_.panel.writes;
    for (off_t bad : {off_t{-1}, off_t{-80}, off_t{LLONG_MIN}}) {
        EXPECT_EQ(write(MINOR_CRAFT, P(0), text, 1, bad), EINVAL) << bad;
        EXPECT_EQ(read(MINOR_CRAFT, P(0), text, 1, bad), EINVAL) << bad;
    }
    EXPECT_EQ(write(MINOR_CRAFT, P(0), text, 1, LLONG_MAX), EIO);
    EXPECT_EQ(read(MINOR_CRAFT, P(0), text, 1, 80), EIO);
    EXPECT_EQ(fpga_.panel.writes, sent) << "nothing sent for a refused position";
}

TEST_F(CbCraft, DescendersUseTheCustomCharacters) {
    ASSERT_EQ(write(MINOR_CRAFT, P(0), "gjpya", 5, 40), 0);
    EXPECT_EQ(lcd(40, 5), std::string("\x04\x05\x06\x07" "a", 5));
    EXPECT_EQ(shadow_buf[40], 'g');
    char back[5] = {};
    ASSERT_EQ(read(MINOR_CRAFT, P(0), back, 5, 40), 0);
    EXPECT_EQ(std::string(back, 5), "gjpya");
}

TEST_F(CbCraft, UnpluggedPanelIsRedrawnAtItsNextUse) {
    ASSERT_EQ(write(MINOR_CRAFT, P(0), "hello", 5, 0), 0);
    fpga_.regs[CB_INTR_ENABLE_LO] |= 1;
    model::cb_fpga_panel(&fpga_, false);
    EXPECT_EQ(panel_installed, 0);
    EXPECT_EQ(write(MINOR_CRAFT, P(0), "x", 1, 10), EAGAIN);
    memset(fpga_.panel.ddram, 0, sizeof fpga_.panel.ddram);  // a fresh panel
    model::cb_fpga_panel(&fpga_, true);
    ASSERT_EQ(write(MINOR_CRAFT, P(0), "x", 1, 10), 0);
    EXPECT_EQ(panel_in_count, 2);
    EXPECT_EQ(lcd(0, 11), "hello     x") << "the shadow was drawn again";
}

TEST_F(CbCraft, WithoutMastershipNothingReachesThePanel) {
    fpga_.regs[CB_MSHIP_CONF] = 0;
    EXPECT_EQ(write(MINOR_CRAFT, P(0), "x", 1), EAGAIN);
    char c;
    EXPECT_EQ(read(MINOR_CRAFT, P(0), &c, 1), EAGAIN);
    EXPECT_EQ(cmd(CRAFTIOC_RED, 1), EAGAIN);
    uint8_t info;
    EXPECT_EQ(ioctl_out(MINOR_CRAFT, P(0), CRAFTIOC_INFO, &info), EAGAIN);
}

TEST_F(CbCraft, AStuckDisplayIsBusyAfterFivePolls) {
    fpga_.panel.stuck_busy = true;
    EXPECT_EQ(write(MINOR_CRAFT, P(0), "x", 1), EBUSY);
    EXPECT_EQ(lcd_busy_err, 1);
    fpga_.panel.stuck_busy = false;
    fpga_.panel.busy_polls = 4;
    EXPECT_EQ(write(MINOR_CRAFT, P(0), "x", 1), 0) << "ready on the fifth poll";
}

TEST_F(CbCraft, LedsAndTheirReadBack) {
    ASSERT_EQ(cmd(CRAFTIOC_RED, 0x3c), 0);
    uint8_t v = 0;
    ASSERT_EQ(ioctl_out(MINOR_CRAFT, P(0), CRAFTIOC_RD_RED, &v), 0);
    EXPECT_EQ(v, 0x3c);
    ASSERT_EQ(cmd(CRAFTIOC_SIB_GREEN, 0xff), 0);
    ASSERT_EQ(ioctl_out(MINOR_CRAFT, P(0), CRAFTIOC_RD_SIB_GREEN, &v), 0);
    EXPECT_EQ(v, 0x1f);
    const struct {
        uint8_t n;
        int error;
        uint8_t system;
    } bits[] = {{1, 0, 0x01}, {15, 0, 0x81}, {2, 0, 0x80}, {16, 0, 0x00}, {0, EINVAL, 0x00}, {17, EINVAL, 0x00}};
    for (const auto& b : bits) {
        EXPECT_EQ(cmd(CRAFTIOC_SYSBIT, b.n), b.error) << int(b.n);
        EXPECT_EQ(fpga_.regs[FPM_BASE + FPM_LED_SYSTEM], b.system) << int(b.n);
    }
    fpga_.regs[FPM_BASE + FPM_INFO] = 0xa7;
    ASSERT_EQ(ioctl_out(MINOR_CRAFT, P(0), CRAFTIOC_INFO, &v), 0);
    EXPECT_EQ(v, 0x07);
    uint16_t size[2] = {};
    ASSERT_EQ(ioctl_out(MINOR_CRAFT, P(0), CRAFTIOC_SIZE, size), 0);
    EXPECT_EQ(size[0], 20);
    EXPECT_EQ(size[1], 4);
    ASSERT_EQ(cmd(CRAFTIOC_DISPLAY, CRAFT_CMD_CLEAR), 0);
    EXPECT_EQ(shadow_buf[0], ' ');
    EXPECT_EQ(cmd(CRAFTIOC_DISPLAY, 3), 0) << "an unknown display command does nothing";
}

TEST_F(CbCraft, SlotsStatisticsAndUid1000) {
    for (int i = 1; i < 10; i++) ASSERT_EQ(open(MINOR_CRAFT, P(i)), 0);
    EXPECT_EQ(open(MINOR_CRAFT, P(10)), EAGAIN) << "10 slots";
    craft_stats st = {};
    ASSERT_EQ(ioctl_out(MINOR_CRAFT, P(0), CRAFTIOC_STATS, &st), 0);
    EXPECT_EQ(st.open_slots, 10);
    EXPECT_EQ(st.installed, 1);
    vanish(3);
    ASSERT_EQ(open(MINOR_CRAFT, user()), 0);
    EXPECT_EQ(write(MINOR_CRAFT, user(), "x", 1), EPERM);
    EXPECT_EQ(cmd(CRAFTIOC_RED, 1, user()), EPERM);
    EXPECT_EQ(cmd(CRAFTIOC_REINIT, 0, user()), EPERM);
    EXPECT_EQ(ioctl_out(MINOR_CRAFT, user(), CRAFTIOC_STATS, &st), 0);
    EXPECT_EQ(ioctl_int(MINOR_CRAFT, P(0), 0x20007a63, 0), ENODEV);
}

}  // namespace
}  // namespace rk::cbt
