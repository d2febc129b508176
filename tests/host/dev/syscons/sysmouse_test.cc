// The sysmouse byte stream: button coding, motion split over two bytes and clamped, the
// level-1 tail, and which console mouse events count as something to report.
#include <gtest/gtest.h>

#include <vector>

#include "dev/syscons/scmouse.h"

namespace rk {
namespace {

TEST(Sysmouse, PacketsAsTheProtocolHasThem) {
    struct Case {
        int level, buttons, dx, dy, dz;
        std::vector<uint8_t> want;
    } cases[] = {
        {0, 0, 0, 0, 0, {0x87, 0, 0, 0, 0}},
        {0, 1, 10, 5, 0, {0x83, 5, 0xfd, 5, 0xfe}},  // left down; y grows downwards on the screen
        {0, 4, 300, 0, 0, {0x86, 127, 0, 128, 0}},   // a dx of 300 is reported as 255
        {0, 7, -300, -300, 0, {0x80, 0x80, 127, 0x80, 128}},  // far up: +255, never wrapped to -256
        {0, 0, 0, 300, 0, {0x87, 0, 0x80, 0, 0x80}},
        {0, 2, -1, 1, 0, {0x85, 0xff, 0xff, 0, 0}},
        {1, 0x0f, 0, 0, -3, {0x80, 0, 0, 0, 0, 0x7e, 0x7f, 0x7e}},
        {1, 0, 0, 0, 500, {0x87, 0, 0, 0, 0, 63, 64, 0x7f}},
    };
    for (const Case& c : cases) {
        uint8_t buf[8] = {};
        int n = sysmouse_packet(buf, c.level, c.buttons, c.dx, c.dy, c.dz);
        ASSERT_EQ(n, c.level == 0 ? 5 : 8);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.want)
            << "level " << c.level << " buttons " << c.buttons << " dx " << c.dx << " dy " << c.dy;
    }
}

TEST(Sysmouse, EventsThatReport) {
    mouse_info show{MOUSE_SHOW, {}};
    EXPECT_EQ(sysmouse_event(&show), 0) << "not an event";
    mouse_info move{MOUSE_MOTION_EVENT, {}};
    move.u.data.x = 3;
    EXPECT_NE(sysmouse_event(&move) & static_cast<int>(0x80000000), 0) << "motion is reported";
    mouse_info press{MOUSE_BUTTON_EVENT, {}};
    press.u.event.id = 1;
    press.u.event.value = 1;
    EXPECT_NE(sysmouse_event(&press) & 1, 0) << "the left button changed";
}

}  // namespace
}  // namespace rk
