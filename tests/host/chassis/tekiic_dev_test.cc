// The tekiic node on the modelled identification EEPROMs: transfers at the file offset or the
// stored address, the range checks of device and address with their log lines, the Force
// board's SMBus interface around every transfer, and a process that is not the superuser.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board_model.h"
#include "chassis/at24c32.h"
#include "chassis/crv_re.h"
#include "chassis/tekiic_dev.h"
#include "host.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "proc_world.h"

namespace rk {
namespace {

std::vector<int> smb_interface;
std::function<void()> in_write_cycle;
std::function<void(proc*)> on_switch;

class TekiicNode : public ::testing::Test {
protected:
    void SetUp() override {
        board::use(&b_);
        board::wire_eeproms(&b_, &bus_, CRV_BOARD_TEKNOR);
        bus_.present[0] = bus_.present[3] = true;
        for (int i = 0; i < 4096; i++) bus_.mem[0][i] = static_cast<uint8_t>(i * 5 + 3);
        bus_.mem[3][0x10] = 0x77;
        smb_interface.clear();
        smb_cfg_interface_hook = [](int on) { smb_interface.push_back(on); };
        at24c32_sleep = [](const void*, int, const char*, int) -> int { return EWOULDBLOCK; };
        tekiic_drvinit();
        ASSERT_TRUE(at24c32_init());
        sw_ = cdevsw_table[TEKIIC_CDEV_MAJOR];
        ASSERT_NE(sw_, nullptr);
        me_.p_pid = 77;
        cred_.pc_ucred = crget();
        me_.p_cred = &cred_;
        curproc = &me_;
        ASSERT_EQ(sw_->d_open(nullptr, 0, 0, &me_), 0);
        (void)host::console_take();
    }
    void TearDown() override {
        EXPECT_EQ(sw_->d_close(nullptr, 0, 0, &me_), 0);
        curproc = nullptr;
        crfree(cred_.pc_ucred);
        crv_re_type = 0;
        (void)at24c32_init();
        crv_machine = nullptr;
        smb_cfg_interface_hook = nullptr;
        at24c32_sleep = nullptr;
    }
    int rw(uio_rw dir, uint8_t* buf, int n, off_t at) {
        iovec iov = {buf, static_cast<size_t>(n)};
        uio u{&iov, 1, at, n, UIO_SYSSPACE, dir, &me_};
        int e = (dir == UIO_READ ? sw_->d_read : sw_->d_write)(nullptr, &u, 0);
        moved_ = n - u.uio_resid;
        return e;
    }
    int ioctl(u_long cmd, int v) { return sw_->d_ioctl(nullptr, cmd, reinterpret_cast<caddr_t>(&v), 0, &me_); }
    board::Board b_;
    board::I2cBus bus_;
    cdevsw* sw_ = nullptr;
    proc me_{};
    proc_cred cred_{};
    int moved_ = 0;
};

TEST_F(TekiicNode, ReadsAtTheOffsetOrTheStoredAddress) {
    uint8_t buf[8] = {};
    ASSERT_EQ(rw(UIO_READ, buf, 8, 0x100), 0);
    EXPECT_EQ(moved_, 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(buf[i], bus_.mem[0][0x100 + i]) << i;
    ASSERT_EQ(ioctl(TEKIICIOC_ADDR, 0x20), 0);
    ASSERT_EQ(ioctl(TEKIICIOC_USEADDR, 1), 0);
    ASSERT_EQ(rw(UIO_READ, buf, 1, 0x100), 0);
    EXPECT_EQ(buf[0], bus_.mem[0][0x20]) << "the stored address, not the offset";
    ASSERT_EQ(ioctl(TEKIICIOC_DEVICE, 3), 0);
    ASSERT_EQ(ioctl(TEKIICIOC_ADDR, 0x10), 0);
    ASSERT_EQ(rw(UIO_READ, buf, 1, 0), 0);
    EXPECT_EQ(buf[0], 0x77) << "device 3, one-byte address";
    ASSERT_EQ(ioctl(TEKIICIOC_DEVICE, 5), 0);
    EXPECT_EQ(rw(UIO_READ, buf, 1, 0), EIO) << "an absent device";
}

TEST_F(TekiicNode, WritesAndTheLargestTransfer) {
    std::vector<uint8_t> big(5000, 0x5a);
    ASSERT_EQ(rw(UIO_WRITE, big.data(), 5000, 0), 0);
    EXPECT_EQ(moved_, 4096) << "cut at the buffer";
    EXPECT_EQ(bus_.mem[0][4095], 0x5a);
    std::vector<uint8_t> back(5000, 0);
    ASSERT_EQ(rw(UIO_READ, back.data(), 5000, 0), 0);
    EXPECT_EQ(moved_, 4096);
    EXPECT_EQ(back[0], 0x5a);
    EXPECT_EQ(back[4095], 0x5a);
}

TEST_F(TekiicNode, RangeChecksLogAndKeepTheSettings) {
    struct {
        u_long cmd;
        int value, result;
        const char* log;
    } cases[] = {
        {TEKIICIOC_DEVICE, 7, 0, ""},
        {TEKIICIOC_DEVICE, 8, EINVAL, "tekiic: ID EEPROM device 8 out of range (0..7)"},
        {TEKIICIOC_DEVICE, 0xff, EINVAL, "tekiic: ID EEPROM device 255 out of range (0..7)"},
        {TEKIICIOC_ADDR, 4096, 0, ""},
        {TEKIICIOC_ADDR, 4097, EINVAL, "tekiic: ID EEPROM address 4097 out of range (0..4096)"},
        {TEKIICIOC_ADDR, -1, EINVAL, "tekiic: ID EEPROM address -1 out of range (0..4096)"},
        {0x20007a63, 0, ENODEV, ""},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ioctl(c.cmd, c.value), c.result);
        EXPECT_EQ(host::console_take(), c.log);
    }
    ASSERT_EQ(ioctl(TEKIICIOC_DEVICE, 0), 0);
    ASSERT_EQ(ioctl(TEKIICIOC_ADDR, 5), 0);
    EXPECT_EQ(ioctl(TEKIICIOC_ADDR, 9999), EINVAL);
    ASSERT_EQ(ioctl(TEKIICIOC_USEADDR, 1), 0);
    uint8_t b = 0;
    ASSERT_EQ(rw(UIO_READ, &b, 1, 0), 0);
    EXPECT_EQ(b, bus_.mem[0][5]) << "a refused address stores nothing";
}

TEST_F(TekiicNode, ForceBoardSwitchesTheSmbusAroundEachTransfer) {
    board::wire_eeproms(&b_, &bus_, CRV_BOARD_FORCE);
    ASSERT_TRUE(at24c32_init());
    uint8_t buf[2];
    ASSERT_EQ(rw(UIO_READ, buf, 2, 0x40), 0);
    EXPECT_EQ(smb_interface, (std::vector<int>{0, 1}));
    smb_interface.clear();
    ASSERT_EQ(ioctl(TEKIICIOC_DEVICE, 6), 0);
    EXPECT_EQ(rw(UIO_READ, buf, 2, 0), EIO);
    EXPECT_EQ(smb_interface, (std::vector<int>{0, 1})) << "on again after a failure";
}

TEST_F(TekiicNode, OnlyTheSuperuserWritesTracesOrResets) {
    cred_.pc_ucred->cr_uid = 1000;
    uint8_t b = 1;
    EXPECT_EQ(rw(UIO_WRITE, &b, 1, 0), EPERM);
    EXPECT_EQ(ioctl(TEKIICIOC_TRACE, 1), EPERM);
    EXPECT_EQ(tekiic_trace, 0);
    EXPECT_EQ(ioctl(TEKIICIOC_RESET, 0), EPERM);
    EXPECT_EQ(rw(UIO_READ, &b, 1, 0), 0) << "reading stays open to a descriptor's holder";
    cred_.pc_ucred->cr_uid = 0;
    EXPECT_EQ(ioctl(TEKIICIOC_RESET, 0), 0);
    EXPECT_EQ(ioctl(TEKIICIOC_TRACE, 1), 0);
    EXPECT_EQ(rw(UIO_READ, &b, 1, 0), 0);
    EXPECT_NE(host::console_take().find("tekiic: In at24c32_read dev=0 offset=0 flag=1 nbytes=1\n"), std::string::npos);
    EXPECT_EQ(ioctl(TEKIICIOC_TRACE, 0), 0);
    proc other{};
    other.p_pid = 78;
    EXPECT_EQ(sw_->d_ioctl(nullptr, TEKIICIOC_DEVICE, reinterpret_cast<caddr_t>(&b), 0, &other), EINVAL)
        << "a process without a slot";
}

// Root's write sleeps in the EEPROM's write cycle with the bus lock held, a reader sleeps for
// the lock, and the node is revoked: the reader fails, the write stops after the page it was
// on, and the next opener finds the lock free. AddressSanitizer reports a slot or buffer freed
// under either.
TEST_F(TekiicNode, RevokeUnderSleepers) {
    host::process_world_reset();
    host::callouts_once();
    pid_list table[8];
    for (auto& h : table) h.init();
    pidhashtbl = table;
    pidhash = 7;
    proc reader{};
    reader.p_pid = 78;
    reader.p_cred = &cred_;
    for (proc* p : {&me_, &reader}) {
        p->p_flag = P_RESIDENT;
        p->p_stat = PSTATE_RUN;
        pidhashhead(p->p_pid)->insert_head(p);
    }
    curproc = &reader;
    ASSERT_EQ(sw_->d_open(nullptr, 0, 0, &reader), 0);
    int read_result = -1, sleeps = 0;
    on_switch = [&](proc* p) {
        if (sleeps++ == 0) EXPECT_EQ(sw_->d_close(nullptr, 0, 0, p), 0);
        EXPECT_LT(sleeps, 5) << "still waiting after the revoke";
        if (p->p_wchan != nullptr) setrunnable(p);
        curproc = p;
    };
    host::cpu_switch_hook = [](proc* p) { on_switch(p); };
    in_write_cycle = [&] {
        curproc = &reader;
        uint8_t b;
        iovec iov = {&b, 1};
        uio u{&iov, 1, 0x200, 1, UIO_SYSSPACE, UIO_READ, &reader};
        read_result = sw_->d_read(nullptr, &u, 0);
        curproc = &me_;
    };
    at24c32_sleep = [](const void*, int, const char*, int) -> int {
        auto once = std::move(in_write_cycle);
        in_write_cycle = nullptr;
        if (once) once();
        return EWOULDBLOCK;
    };
    std::vector<uint8_t> was(bus_.mem[0] + 0x200, bus_.mem[0] + 0x210);
    uint8_t out[12];
    memset(out, 0xa5, sizeof out);
    curproc = &me_;
    EXPECT_EQ(rw(UIO_WRITE, out, 12, 0x200), ENXIO);
    EXPECT_EQ(read_result, ENXIO);
    EXPECT_GT(sleeps, 0) << "the reader never slept";
    host::cpu_switch_hook = nullptr;
    on_switch = nullptr;
    for (int i = 0; i < 16; i++) EXPECT_EQ(bus_.mem[0][0x200 + i], i < AT24C32_CHUNK ? 0xa5 : was[i]) << i;
    ASSERT_EQ(sw_->d_open(nullptr, 0, 0, &me_), 0);
    ASSERT_EQ(ioctl(TEKIICIOC_NOWAIT, 1), 0);
    uint8_t b = 0;
    EXPECT_EQ(rw(UIO_READ, &b, 1, 0x200), 0) << "the lock is free";
    EXPECT_EQ(b, 0xa5);
    pidhashtbl = nullptr;
    cold = 1;
}

}  // namespace
}  // namespace rk
