// The CB's GBUS node against the FPGA model: the per-process slots (20, a vanished process's
// slot reused), word-only transfers, user word addresses checked as window offsets against
// the slave area (a refused value leaves the slot as it was; a never-set address transfers
// nothing), slave and register-index bounds, error reporting, the steering semaphore and the
// bus lock's no-wait answer.
#include "cb_fixture.h"

namespace rk::cbt {
namespace {

class CbGbus : public CbBoard {
protected:
    void SetUp() override {
        CbBoard::SetUp();
        ASSERT_EQ(open(MINOR_GBUS, P(0)), 0);
        (void)host::console_take();
    }
    int set(u_long cmd, uint32_t v, int who = 0) { return ioctl(MINOR_GBUS, P(who), cmd, &v); }
    uint32_t slave_word(uint32_t off) {
        uint32_t v;
        memcpy(&v, &fpga_.regs[off], 4);
        return v;
    }
};

TEST_F(CbGbus, TwentySlotsAndAVanishedProcessFreesOne) {
    for (int i = 1; i < 20; i++) ASSERT_EQ(open(MINOR_GBUS, P(i)), 0) << i;
    EXPECT_EQ(open(MINOR_GBUS, P(20)), EAGAIN);
    vanish(7);
    EXPECT_EQ(open(MINOR_GBUS, P(20)), 0);
    gbus_stats st = {};
    ASSERT_EQ(ioctl_out(MINOR_GBUS, P(0), GBUSIOC_STATS, &st), 0);
    EXPECT_EQ(st.open_slots, 20);
    uint32_t w = 0;
    EXPECT_EQ(read(MINOR_GBUS, P(21), &w, 4), EINVAL) << "a process without a slot";
    EXPECT_EQ(close(MINOR_GBUS), 0);
    EXPECT_EQ(set(GBUSIOC_NOWAIT, 1), EINVAL) << "the last close freed every slot";
}

TEST_F(CbGbus, OnlyWholeWordsMove) {
    ASSERT_EQ(set(GBUSIOC_ADDR, 0x8010), 0);
    uint8_t buf[8] = {};
    for (int len : {0, 1, 2, 3, 5, 8}) {
        EXPECT_EQ(read(MINOR_GBUS, P(0), buf, len), EINVAL) << len;
        EXPECT_EQ(write(MINOR_GBUS, P(0), buf, len), EINVAL) << len;
    }
    gbus_stat = {};
    uint32_t w = 0x12345678;
    ASSERT_EQ(write(MINOR_GBUS, P(0), &w, 4), 0);
    EXPECT_EQ(slave_word(0x8010), 0x12345678u);
    w = 0;
    ASSERT_EQ(read(MINOR_GBUS, P(0), &w, 4), 0);
    EXPECT_EQ(w, 0x12345678u);
    EXPECT_EQ(gbus_stat.reads, 1);
    EXPECT_EQ(gbus_stat.writes, 1);
}

TEST_F(CbGbus, WordAddressesAreWindowOffsetsInTheSlaveArea) {
    uint32_t w = 0;
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 4), EINVAL) << "a slot whose address was never set";
    EXPECT_EQ(write(MINOR_GBUS, P(0), &w, 4), EINVAL);
    ASSERT_EQ(set(GBUSIOC_ADDR, 0x8ff0), 0);
    for (uint32_t bad : {0u, 0x7ffcu, 0xe800u, 0xe7feu, 0x8002u, 0xc0100000u, 0xffffffffu, 0x80000000u}) {
        EXPECT_EQ(set(GBUSIOC_ADDR, bad), EINVAL) << std::hex << bad;
    }
    w = 0xa5a5a5a5;
    ASSERT_EQ(write(MINOR_GBUS, P(0), &w, 4), 0);
    EXPECT_EQ(slave_word(0x8ff0), 0xa5a5a5a5u) << "the refused values left the earlier address";
    ASSERT_EQ(set(GBUSIOC_ADDR, 0xe7fc), 0) << "the last word of the last slave";
    int before = gbus_stat.writes;
    EXPECT_EQ(gbus_write_word("TEST", 0xe800, 1), EINVAL) << "the kernel functions check too";
    EXPECT_EQ(gbus_stat.writes, before);
}

TEST_F(CbGbus, SlaveAndRegisterBounds) {
    ASSERT_EQ(set(GBUSIOC_SLAVE, 2), 0);
    for (uint32_t bad : {13u, 255u, 0xffffffffu}) EXPECT_EQ(set(GBUSIOC_SLAVE, bad), EINVAL);
    ASSERT_EQ(set(GBUSIOC_REG, 35), 0);
    ASSERT_EQ(set(GBUSIOC_WRREG, 0x1111), 0);
    EXPECT_EQ(slave_word(0x8000 + 2 * 2048 + 576), 0x1111u) << "slave 2 kept, index 35 is offset 576";
    ASSERT_EQ(set(GBUSIOC_CMD, 0x77), 0);
    EXPECT_EQ(slave_word(0x8000 + 2 * 2048 + 0x100), 0x77u);
    EXPECT_EQ(set(GBUSIOC_REG, 36), EINVAL);
    EXPECT_EQ(set(GBUSIOC_WRREG, 1), EINVAL) << "a refused index stays stored and is refused again";
    EXPECT_EQ(set(GBUSIOC_REG, 0xffffffff), EINVAL);
    EXPECT_EQ(set(GBUSIOC_WRREG, 1), EINVAL) << "a negative index never indexes the table";
    uint32_t idx = 35;
    ASSERT_EQ(ioctl(MINOR_GBUS, P(0), GBUSIOC_RDBK, &idx), 0);
    EXPECT_EQ(idx, 0x1111u);
    for (uint32_t bad : {36u, 0xffffffffu}) {
        idx = bad;
        EXPECT_EQ(ioctl(MINOR_GBUS, P(0), GBUSIOC_RDBK, &idx), EINVAL);
    }
}

TEST_F(CbGbus, AnAbsentSlaveIsAnErrorLoggedAndCleared) {
    fpga_.slaves_present &= static_cast<uint16_t>(~(1u << 3));
    ASSERT_EQ(set(GBUSIOC_ADDR, 0x8000 + 3 * 2048 + 8), 0);
    uint32_t w = 0;
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 4), EIO);
    std::string out = host::console_take();
    EXPECT_NE(out.find("GBUS(RD): GBUS error [0x8] at GBUS address 0x9808, timeout error\n"), std::string::npos) << out;
    EXPECT_EQ(fpga_.gbus_status, 0u) << "the errors were cleared";
    ASSERT_EQ(set(GBUSIOC_ADDR, 0x8000), 0);
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 4), 0) << "the bus goes on for the others";
}

TEST_F(CbGbus, SteeringSemaphore) {
    ASSERT_EQ(open(MINOR_GBUS, P(1)), 0);
    ASSERT_EQ(set(GBUSIOC_STEER, 0, 0), 0);
    EXPECT_EQ(set(GBUSIOC_STEER, 0, 0), 0) << "the holder again";
    EXPECT_EQ(set(GBUSIOC_STEER, 0, 1), EAGAIN);
    EXPECT_EQ(ioctl_int(MINOR_GBUS, P(1), GBUSIOC_UNSTEER, 0), EACCES);
    vanish(0);
    EXPECT_EQ(set(GBUSIOC_STEER, 0, 1), 0) << "a gone holder counts as free";
    EXPECT_EQ(cb_iic_steer_sema, P(1)->p_pid);
    EXPECT_EQ(ioctl_int(MINOR_GBUS, P(1), GBUSIOC_UNSTEER, 0), 0);
    EXPECT_EQ(cb_iic_steer_sema, 0);
}

TEST_F(CbGbus, BusLockAnswersEagainToANoWaitSlot) {
    crv_slot other = {};
    other.pid = 999;
    ASSERT_EQ(crv_buslock_take(&gbus_lock, &other, 4), 0);
    ASSERT_EQ(set(GBUSIOC_NOWAIT, 1), 0);
    ASSERT_EQ(set(GBUSIOC_ADDR, 0x8000), 0);
    uint32_t w = 0;
    int before = gbus_stat.reads;
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 4), EAGAIN);
    EXPECT_EQ(gbus_stat.reads, before);
    ASSERT_EQ(crv_buslock_release(&gbus_lock, &other, 4), 0);
    EXPECT_EQ(read(MINOR_GBUS, P(0), &w, 4), 0);
}

TEST_F(CbGbus, Uid1000ChangesNothing) {
    ASSERT_EQ(open(MINOR_GBUS, user()), 0);
    uint32_t w = 0;
    EXPECT_EQ(write(MINOR_GBUS, user(), &w, 4), EPERM);
    EXPECT_EQ(ioctl_int(MINOR_GBUS, user(), GBUSIOC_ADDR, 0x8000), EPERM);
    EXPECT_EQ(ioctl_int(MINOR_GBUS, user(), GBUSIOC_CMD, 1), EPERM);
    EXPECT_EQ(ioctl_int(MINOR_GBUS, user(), GBUSIOC_STEER, 0), EPERM);
    gbus_stats st = {};
    EXPECT_EQ(ioctl_out(MINOR_GBUS, user(), GBUSIOC_STATS, &st), 0);
    EXPECT_EQ(ioctl_int(MINOR_GBUS, P(0), 0x20007a63, 0), ENODEV);
}

}  // namespace
}  // namespace rk::cbt
