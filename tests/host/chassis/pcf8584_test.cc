// The PCF8584 transfers against the controller model: the register sequence of short reads,
// writes up to 256 bytes, devices that do not answer, a bus held busy and cleared, lost
// arbitration, transfers that never finish, group selection, and no controller at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chassis/pcf8584.h"
#include "host.h"
#include "models/pcf8584_model.h"

namespace rk {
namespace {

model::pcf8584* chip;
std::vector<int> groups;

uint8_t m_read(int reg) { return chip->read(reg); }
void m_write(int reg, uint8_t v) { chip->write(reg, v); }
void m_group(int g) {
    groups.push_back(g);
    chip->select_group(g);
}

class Pcf8584 : public ::testing::Test {
protected:
    void SetUp() override {
        chip_.reset();
        chip = &chip_;
        groups.clear();
        iic_hw_init_vect = pcf8584_init_regs;
        iic_hw_read_vect = m_read;
        iic_hw_write_vect = m_write;
        iic_hw_group_select_vect = m_group;
        iic_stat = {};
        eeprom_ = chip_.add(0, 0x50);
        for (int i = 0; i < 256; i++) eeprom_->mem[i] = static_cast<uint8_t>(i ^ 0xa5);
        pcf8584_init_regs();
        chip_.traced = 0;
        (void)host::console_take();
    }
    void TearDown() override {
        iic_hw_init_vect = nullptr;
        iic_hw_read_vect = nullptr;
        iic_hw_write_vect = nullptr;
        iic_hw_group_select_vect = nullptr;
    }
    std::string trace() const {
        std::string s;
        char b[8];
        for (int i = 0; i < chip_.traced; i++) {
            snprintf(b, sizeof b, "%c%02x ", chip_.trace[i].kind, chip_.trace[i].value);
            s += b;
        }
        return s;
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
    int write_index(uint8_t index) { return iicbus_write(0, 0x50, 1, &index); }
    model::pcf8584 chip_;
    model::i2c_device* eeprom_ = nullptr;
};

TEST_F(Pcf8584, InitialisationSetsOwnAddressAndClockAndChoosesGroupZeroOnce) {
    EXPECT_EQ(chip_.own_addr, 0x55);
    EXPECT_EQ(chip_.clock, 0x10);
    pcf8584_init_regs();
    EXPECT_EQ(trace(), "S80 D55 Sa0 D10 Sc1 ");
    EXPECT_LE(groups.size(), 1u) << "the group is chosen by the first initialisation only";
}

// Address, the dummy read with the acknowledge already off, stop, the byte.
TEST_F(Pcf8584, OneByteReadSequence) {
    ASSERT_EQ(write_index(0x10), 0);
    chip_.traced = 0;
    uint8_t b = 0;
    ASSERT_EQ(iicbus_read(0, 0x50, 1, &b), 0);
    EXPECT_EQ(b, 0x10 ^ 0xa5);
    std::string t = trace();
    EXPECT_EQ(t.substr(0, 12), "Da1 Sc5 S40 ") << t;
    EXPECT_NE(t.find("S40 ra1 Sc3 r"), std::string::npos) << t;
    EXPECT_EQ(count(t, "r"), 2) << "one dummy read and the byte: " << t;
    EXPECT_EQ(iic_stat.iic_bytes_read, 1);
    EXPECT_TRUE(chip_.stopped_cleanly());
}

TEST_F(Pcf8584, ReadsOfEveryShortLengthAndTheLongest) {
    for (int n : {2, 3, 4, 17, 256}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(write_index(0x20), 0);
        std::vector<uint8_t> got(n + 1, 0xee);
        iic_stat.iic_bytes_read = 0;
        ASSERT_EQ(iicbus_read(0, 0x50, n, got.data()), 0);
        for (int i = 0; i < n; i++) EXPECT_EQ(got[i], static_cast<uint8_t>((0x20 + i) & 0xff) ^ 0xa5) << i;
        EXPECT_EQ(got[n], 0xee) << "nothing stored past the length";
        EXPECT_EQ(iic_stat.iic_bytes_read, n);
        EXPECT_TRUE(chip_.stopped_cleanly());
    }
    uint8_t b;
    EXPECT_EQ(iicbus_read(0, 0x50, 0, &b), 0);
    EXPECT_EQ(iicbus_read(0, 0x50, 257, &b), EINVAL);
    EXPECT_EQ(iicbus_read(0, 0x50, -1, &b), EINVAL);
}

// A write of 255 bytes behind an index: all 256 go out, each once.
TEST_F(Pcf8584, WriteOf256BytesSendsEachOnce) {
    std::vector<uint8_t> buf(256);
    buf[0] = 0x01;
    for (int i = 1; i < 256; i++) buf[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(iicbus_write(0, 0x50, 256, buf.data()), 0);
    EXPECT_EQ(count(trace(), "D"), 257) << "the address and 256 bytes";
    for (int i = 1; i < 256; i++) EXPECT_EQ(eeprom_->mem[(1 + i - 1) & 0xff], buf[i]) << i;
    EXPECT_EQ(iic_stat.iic_bytes_written, 1) << "counted once per transfer";
    EXPECT_EQ(iicbus_write(0, 0x50, 257, buf.data()), EINVAL);
    EXPECT_EQ(iicbus_write(0, 0x50, 0, buf.data()), 0) << "an address alone";
}

TEST_F(Pcf8584, DevicesThatDoNotAnswer) {
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(iicbus_write(0, 0x51, 2, b), EIO);
    std::string log = host::console_take();
    EXPECT_EQ(count(log, "PCF8584(WR): target ack failure on byte 0\n"), 1) << log;
    EXPECT_EQ(count(log, "PCF8584(WR): (i2c_s1="), 1) << log;
    EXPECT_NE(log.find("group=0, device=0x51)"), std::string::npos) << log;
    EXPECT_EQ(iic_stat.iic_target_ack_timeouts, 1);
    EXPECT_TRUE(chip_.stopped_cleanly());
    EXPECT_EQ(iicbus_read(0, 0x51, 2, b), EIO);
    log = host::console_take();
    EXPECT_EQ(count(log, "PCF8584(RD): target ack timeout\n"), 1) << log;
    EXPECT_EQ(iic_stat.iic_target_ack_timeouts, 2);
    eeprom_->refuses_data = true;
    EXPECT_EQ(iicbus_write(0, 0x50, 3, b), EIO);
    EXPECT_EQ(count(host::console_take(), "target ack failure on byte 1\n"), 1);
    eeprom_->refuses_data = false;
    EXPECT_EQ(iicbus_write(0, 0x50, 3, b), 0) << "the bus works on";
}

TEST_F(Pcf8584, BusyBusIsClearedUpToThreeTimes) {
    struct {
        int clears_needed, result, warnings, errors;
    } cases[] = {{1, 0, 1, 0}, {3, 0, 3, 0}, {4, EBUSY, 3, 1}, {-1, EBUSY, 3, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.clears_needed);
        chip_.stuck_clears = c.clears_needed;
        chip_.clear_pulses = 0;
        iic_stat.iic_busy_timeouts = 0;
        uint8_t b[2] = {0x30, 0x77};
        EXPECT_EQ(iicbus_write(0, 0x50, 2, b), c.result);
        std::string log = host::console_take();
        EXPECT_EQ(count(log, "PCF8584(WR): busy at start, attempting to clear\n"), c.warnings) << log;
        EXPECT_EQ(count(log, "PCF8584(WR): busy timeout at start\n"), c.errors) << log;
        EXPECT_EQ(chip_.clear_pulses, c.warnings);
        EXPECT_EQ(iic_stat.iic_busy_timeouts, c.errors);
        EXPECT_EQ(iic_stat.iic_busy_loops, 20);
        chip_.stuck_clears = 0;
    }
}

// Another master wins the bus: never a success, and the next transfer waits it out.
TEST_F(Pcf8584, ArbitrationLostOnAnyByteFailsTheTransfer) {
    for (int at : {0, 1, 3}) {
        SCOPED_TRACE(at);
        uint8_t b[3] = {0x40, 0x11, 0x22};
        eeprom_->mem[0x41] = 0;
        chip_.lose_at_byte = at;
        EXPECT_EQ(iicbus_write(0, 0x50, 3, b), EIO);
        EXPECT_EQ(count(host::console_take(), "target ack failure"), 1);
        EXPECT_NE(eeprom_->mem[0x41], 0x22) << "the transfer did not complete";
        ASSERT_EQ(iicbus_write(0, 0x50, 3, b), 0);
        EXPECT_EQ(count(host::console_take(), "busy at start, attempting to clear"), 1)
            << "the other master still held the bus";
        EXPECT_EQ(eeprom_->mem[0x40], 0x11);
        EXPECT_EQ(eeprom_->mem[0x41], 0x22);
    }
    ASSERT_EQ(write_index(0x60), 0);
    chip_.lose_at_byte = 0;
    uint8_t r[4];
    EXPECT_EQ(iicbus_read(0, 0x50, 4, r), EIO) << "lost on a read's address";
}

TEST_F(Pcf8584, TransfersThatNeverFinish) {
    uint8_t b[4] = {0x10, 1, 2, 3};
    chip_.hang_at_byte = 2;
    EXPECT_EQ(iicbus_write(0, 0x50, 4, b), EIO);
    EXPECT_EQ(count(host::console_take(), "PCF8584(WR): transmit failure on byte 2\n"), 1);
    EXPECT_EQ(iic_stat.iic_xmit_failures, 1);
    chip_.hang_at_byte = 0;
    EXPECT_EQ(iicbus_read(0, 0x50, 4, b), EIO);
    EXPECT_EQ(count(host::console_take(), "PCF8584(RD): target timeout\n"), 1);
    EXPECT_EQ(iic_stat.iic_target_timeouts, 1);
    // The second-to-last byte of a 3-byte read: address 0, dummy 1, first byte 2, then 3.
    for (int n : {2, 3}) {
        chip_.reset();
        eeprom_ = chip_.add(0, 0x50);
        pcf8584_init_regs();
        chip_.hang_at_byte = n;
        EXPECT_EQ(iicbus_read(0, 0x50, n, b), EIO) << n;
        EXPECT_EQ(count(host::console_take(), "PCF8584(RD): ack failure on 2nd last byte\n"), 1) << n;
    }
}

TEST_F(Pcf8584, GroupsSelectTheirOwnDevices) {
    model::i2c_device* other = chip_.add(2, 0x50);
    other->mem[5] = 0x99;
    eeprom_->mem[5] = 0x11;
    uint8_t idx = 5, b = 0;
    ASSERT_EQ(iicbus_write(2, 0x50, 1, &idx), 0);
    EXPECT_EQ(current_group, 2) << "a write records the group";
    ASSERT_EQ(iicbus_read(2, 0x50, 1, &b), 0);
    EXPECT_EQ(b, 0x99);
    ASSERT_EQ(iicbus_write(0, 0x50, 1, &idx), 0);
    ASSERT_EQ(iicbus_read(0, 0x50, 1, &b), 0);
    EXPECT_EQ(b, 0x11);
    EXPECT_EQ(iicbus_write(7, 0x50, 1, &idx), EIO) << "no device in group 7";
}

TEST_F(Pcf8584, NoControllerGivesEnoent) {
    iic_hw_read_vect = nullptr;
    iic_hw_write_vect = nullptr;
    uint8_t b = 0;
    EXPECT_EQ(iicbus_write(0, 0x50, 1, &b), ENOENT);
    EXPECT_EQ(iicbus_read(0, 0x50, 1, &b), ENOENT);
    EXPECT_EQ(pcf8584_wait(0x80, false), 0) << "nothing to wait for";
}

}  // namespace
}  // namespace rk
