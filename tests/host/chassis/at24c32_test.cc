// The identification EEPROMs on a modelled bit-banged bus, Teknor and Force wiring: reads and
// writes in four-byte chunks with their addresses, absent devices, hostile devices and counts,
// the Force board's SMBus interface around the transfers, and the assembly id at start-up.
#include <gtest/gtest.h>

#include <vector>

#include "board_model.h"
#include "chassis/at24c32.h"
#include "chassis/crv_re.h"
#include "host.h"

namespace rk {
namespace {

std::vector<int> smb_interface;  // every switch of the SMBus host interface
int sleeps;

class At24c32 : public ::testing::Test {
protected:
    void SetUp() override {
        board::use(&b_);
        b_.i2c = &bus_;
        bus_.present[0] = bus_.present[6] = true;
        for (int i = 0; i < 4096; i++) bus_.mem[0][i] = static_cast<uint8_t>(i * 7 + 1);
        bus_.mem[6][4] = 0x01;
        bus_.mem[6][5] = 0x4f;  // assembly id 335
        teknor();
        smb_interface.clear();
        sleeps = 0;
        at24c32_sleep = [](const void*, int, const char*, int timo) -> int {
            EXPECT_EQ(timo, 5);
            sleeps++;
            return EWOULDBLOCK;
        };
        smb_cfg_interface_hook = [](int on) { smb_interface.push_back(on); };
    }
    void TearDown() override {
        crv_re_type = 0;
        (void)at24c32_init();
        crv_machine = nullptr;
        smb_ctlr_initialized = 0;
        smb_cfg_interface_hook = nullptr;
        at24c32_sleep = nullptr;
        crv_eeprom_read = nullptr;
    }
    void teknor() {
        board::wire_eeproms(&b_, &bus_, CRV_BOARD_TEKNOR);
        ASSERT_TRUE(at24c32_init());
    }
    void force() {
        board::wire_eeproms(&b_, &bus_, CRV_BOARD_FORCE);
        ASSERT_TRUE(at24c32_init());
    }
    board::Board b_;
    board::I2cBus bus_;
};

TEST_F(At24c32, ReadsInChunksWithTwoByteAddresses) {
    uint8_t buf[10];
    ASSERT_EQ(at24c32_read(0, 0x0ffe, 0, 10, buf), 0);
    EXPECT_EQ(bus_.addresses, (std::vector<int>{0x0ffe, 0x1002, 0x1006}));
    for (int i = 0; i < 10; i++) EXPECT_EQ(buf[i], bus_.mem[0][(0x0ffe + i) % 4096]) << i << ": the EEPROM wraps";
    EXPECT_EQ(at24c32_read(0, 0, 0, 0, buf), 0);
    EXPECT_EQ(at24c32_read(8, 0, 0, 1, buf), EINVAL);
    EXPECT_EQ(at24c32_read(-1, 0, 0, 1, buf), EINVAL);
    EXPECT_EQ(at24c32_read(0, 0, 0, -4, buf), EINVAL);
    EXPECT_EQ(at24c32_read(3, 0, 0, 1, buf), EIO) << "nobody at device 3";
    ASSERT_EQ(at24c32_read(0, 5, 0, 1, buf), 0) << "and the bus works on";
    EXPECT_EQ(buf[0], bus_.mem[0][5]);
}

TEST_F(At24c32, WritesInChunksWithAPauseEach) {
    const uint8_t data[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    bus_.addresses.clear();
    ASSERT_EQ(at24c32_write(0, 0x100, 0, 9, data), 0);
    EXPECT_EQ(bus_.addresses, (std::vector<int>{0x100, 0x104, 0x108}));
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(memcmp(&bus_.mem[0][0x100], data, 9), 0);
    EXPECT_EQ(at24c32_write(2, 0, 0, 1, data), EIO);
    // Devices 1-7 take a one-byte address.
    bus_.present[1] = true;
    ASSERT_EQ(at24c32_write(1, 0x1ff, 0, 2, data), 0);
    EXPECT_EQ(bus_.mem[1][0xff], 9);
    uint8_t back[2];
    ASSERT_EQ(at24c32_read(1, 0xff, 0, 2, back), 0);
    EXPECT_EQ(back[0], 9);
    EXPECT_TRUE(smb_interface.empty()) << "a Teknor board has no SMBus on these lines";
}

TEST_F(At24c32, ForceWiringAndItsSmbus) {
    force();
    const uint8_t data[5] = {0xde, 0xad, 0xbe, 0xef, 0x42};
    ASSERT_EQ(at24c32_write(0, 0x20, 0, 5, data), 0);
    EXPECT_EQ(memcmp(&bus_.mem[0][0x20], data, 5), 0);
    EXPECT_EQ(smb_interface, (std::vector<int>{1, 0, 1, 0})) << "the SMBus gets the lines during each write cycle";
    uint8_t back[5];
    ASSERT_EQ(at24c32_read(0, 0x20, 0, 5, back), 0);
    EXPECT_EQ(memcmp(back, data, 5), 0);
}

TEST_F(At24c32, AssemblyIdAtStartUp) {
    force();
    crv_eeprom_read = [](int dev, int off, uint8_t* buf, int len) { return at24c32_read(dev, off, 0, len, buf); };
    set_re_name();
    EXPECT_STREQ(re_name, "ENG-C");
    EXPECT_EQ(smb_interface, (std::vector<int>{0, 1})) << "the SMBus is off around the read";
    bus_.present[6] = false;
    set_re_name();
    EXPECT_STREQ(re_name, "unknown");
    EXPECT_NE(host::console_take().find("tekiic: cannot read ass. id"), std::string::npos);
}

TEST_F(At24c32, ResetClocksAHeldLineFree) {
    at24c32_reset();
    EXPECT_TRUE(bus_.m_sda()) << "SDA ends released";
    crv_re_type = CRV_BOARD_CPV5000;
    EXPECT_FALSE(at24c32_init()) << "no bus on a CPV5000";
    uint8_t buf[1];
    EXPECT_EQ(at24c32_read(0, 0, 0, 1, buf), ENXIO);
}

}  // namespace
}  // namespace rk
