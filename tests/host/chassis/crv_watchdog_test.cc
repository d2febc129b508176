// The watchdog variants against a modelled board: the timeout tables, what each variant
// writes to its ports for off, arm, re-arm and the panic path, the unchanged-time strobe, and
// machdep.watchdog's range checks.
#include <gtest/gtest.h>

#include <vector>

#include "board_model.h"
#include "chassis/crv_re.h"
#include "chassis/crv_watchdog.h"
#include "host.h"
#include "kern/kernel.h"
#include "kern/linker/linker_set.h"
#include "kern/shutdown/shutdown.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/clock.h"

namespace rk {
namespace {

using board::PortWrite;

class Dog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { board::register_sysctls(); }
    void SetUp() override {
        board::use(&b_);
        saved_stathz_ = stathz;
        stathz = 128;
        crv_re_type = 0;
        boothowto = 0;
        dog_forget();
        (void)host::console_take();
    }
    void TearDown() override {
        dog_forget();
        crv_machine = nullptr;
        crv_re_type = 0;
        stathz = saved_stathz_;
    }
    std::vector<PortWrite> take() {
        std::vector<PortWrite> w = std::move(b_.writes);
        b_.writes.clear();
        return w;
    }
    static int write_leaf(int value) {
        int mib[2] = {0, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
        size_t len = sizeof oid;
        const char* name = "machdep.watchdog";
        EXPECT_EQ(kernel_sysctl(nullptr, mib, 2, oid, &len, name, strlen(name), &len), 0);
        size_t n = 0;
        return kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), nullptr, nullptr, &value,
                             sizeof value, &n);
    }
    static int read_leaf() {
        int mib[2] = {0, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
        size_t len = sizeof oid;
        const char* name = "machdep.watchdog";
        EXPECT_EQ(kernel_sysctl(nullptr, mib, 2, oid, &len, name, strlen(name), &len), 0);
        int v = 0;
        size_t vl = sizeof v;
        EXPECT_EQ(kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), &v, &vl, nullptr, 0, &vl), 0);
        return v;
    }
    board::Board b_;
    int saved_stathz_ = 0;
};

TEST_F(Dog, TimeoutTables) {
    struct T {
        const dog_delay* table;
        int t, code;
    } cases[] = {
        {forcedelay, 1, 8},    {forcedelay, 3, 8},     {forcedelay, 4, 10},   {forcedelay, 15, 10},
        {forcedelay, 16, 12},  {forcedelay, 63, 12},   {forcedelay, 64, 14},  {forcedelay, 257, 14},
        {forcedelay, 100000, 14},
        {tekdelay, 3, 0x4f},   {tekdelay, 4, 0x5f},    {tekdelay, 65, 0x6f},  {tekdelay, 66, 0x7f},
        {tekdelay, 266, 0x7f}, {tekdelay, 5000, 0x7f},
        {cpvdelay, 4, 4},      {cpvdelay, 5, 5},       {cpvdelay, 72, 6},     {cpvdelay, 73, 7},
        {cpvdelay, 291, 7},    {cpvdelay, 9999, 7},
    };
    for (const T& c : cases) EXPECT_EQ(dog_table_code(c.table, c.t), c.code) << c.t;
}

TEST_F(Dog, ChoosesVariantByBoardAndArmsAt180) {
    struct V {
        uint32_t kind;
        void (*variant)(int);
        std::vector<PortWrite> init;
    } cases[] = {
        {CRV_BOARD_FORCE, force_dogreset, {{0x100, 4}, {0x101, 0xff}}},
        {CRV_BOARD_TEKNOR, teknor_dogreset, {{0x192, 0}, {0x192, 1}}},
        {CRV_BOARD_CPV5000, cpv5000_dogreset, {}},
        {CRV_BOARD_CUMIN, soft_dogreset, {{0x247, 0x74}, {0x245, 0x01}, {0x245, 0xf4}, {0x247, 0xe4}}},
    };
    for (const V& v : cases) {
        dog_forget();
        b_.writes.clear();
        crv_re_type = v.kind;
        dog_drvinit();
        EXPECT_EQ(dogreset, v.variant) << v.kind;
        std::vector<PortWrite> w = take();
        w.resize(std::min(w.size(), v.init.size()));
        EXPECT_EQ(w, v.init) << v.kind;
        EXPECT_EQ(wdog_countdown, 180 * 128) << v.kind;
        EXPECT_EQ(lastdogtime, 180);
    }
    // The second timer answers its read-back: the i8254 variant.
    dog_forget();
    crv_re_type = 0;
    b_.ports[0x245] = 0x34;
    dog_drvinit();
    EXPECT_EQ(dogreset, i8254_dogreset);
    // Single-user mode starts with the watchdog off.
    dog_forget();
    boothowto = RB_SINGLE;
    dog_drvinit();
    EXPECT_EQ(wdog_countdown, 0);
}

TEST_F(Dog, ForceWrites) {
    dogreset = force_dogreset;
    dogreset(10);
    auto reg = [](uint8_t r, uint8_t v) { return std::vector<PortWrite>{{0x100, r}, {0x101, v}}; };
    auto cat = [](std::initializer_list<std::vector<PortWrite>> parts) {
        std::vector<PortWrite> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    EXPECT_EQ(take(), cat({reg(6, 0xcf), reg(5, 0xff), reg(4, 0xff), reg(6, 10 | 0x30), reg(5, 0xff)}));
    EXPECT_EQ(wdog_countdown, 10 * 128);
    dogreset(10);
    EXPECT_EQ(take(), reg(5, 0xff)) << "the same time only strobes";
    dogreset(-2);
    EXPECT_EQ(take(), cat({reg(6, 0xcf), reg(5, 0xff), reg(4, 0xff), reg(6, 10 | 0x30), reg(5, 0xff)}))
        << "the first panic-time call reprograms";
    EXPECT_EQ(lastdogtime, 10);
    dogreset(-2);
    EXPECT_EQ(take(), reg(5, 0xff)) << "later ones strobe";
    dogreset(0);
    EXPECT_EQ(take(), cat({reg(6, 0xcf), reg(5, 0xff)}));
    EXPECT_EQ(wdog_countdown, 0);
    EXPECT_EQ(lastdogtime, 10);
    dogreset(-1);
    EXPECT_EQ(wdog_countdown, 10 * 128);
    take();
    dogreset(300);
    EXPECT_EQ(take(), cat({reg(6, 0xcf), reg(5, 0xff), reg(4, 0xff), reg(6, 14 | 0x30), reg(5, 0xff)}))
        << "beyond the table: its last code, the countdown the full time";
    EXPECT_EQ(wdog_countdown, 300 * 128);
}

TEST_F(Dog, TeknorCpvAndI8254Writes) {
    dogreset = teknor_dogreset;
    b_.ports[0x192] = 0x07;
    b_.ports[0x197] = 0x00;
    dogreset(20);
    EXPECT_EQ(take(), (std::vector<PortWrite>{{0x192, 0x03}, {0x197, 0x02}, {0x196, 0x6f | 0x80}}));
    dogreset(20);
    EXPECT_EQ(take(), (std::vector<PortWrite>{{0x196, 0xef}}));
    dogreset(0);
    EXPECT_EQ(take(), (std::vector<PortWrite>{{0x192, 0x03}, {0x196, 0x7f}, {0x197, 0x00}, {0x192, 0x07}}));

    dog_forget();
    dogreset = cpv5000_dogreset;
    dogreset(20);
    EXPECT_EQ(take(), (std::vector<PortWrite>{{0x5d, 3}, {0x5f, 6 | 0x18}, {0x5b, 0}}));
    dogreset(-1);
    EXPECT_EQ(take(), (std::vector<PortWrite>{{0x5b, 0}}));
    dogreset(0);
    EXPECT_EQ(take(), (std::vector<PortWrite>{{0x5d, 3}, {0x5f, 0}}));

    dog_forget();
    dogreset = i8254_dogreset;
    dogreset(100);  // 20 x 100 + 200 = 2200 = 0x898
    std::vector<PortWrite> arm = {{0x243, 0}, {0x247, 0xb4}, {0x246, 0x98}, {0x246, 0x08}, {0x243, 0x30}};
    EXPECT_EQ(take(), arm);
    dogreset(100);
    EXPECT_EQ(take(), arm) << "no shortcut: every call reprograms";
    dogreset(0);
    EXPECT_EQ(take(), (std::vector<PortWrite>{{0x243, 0}}));
    EXPECT_EQ(wdog_countdown, 0);
}

TEST_F(Dog, LeafReadsWritesAndRefusals) {
    EXPECT_EQ(write_leaf(30), ENXIO) << "no variant installed";
    EXPECT_EQ(read_leaf(), 180) << "a refused write stores nothing";
    dog_drvinit();
    EXPECT_EQ(write_leaf(30), 0);
    EXPECT_EQ(read_leaf(), 30);
    EXPECT_EQ(wdog_countdown, 30 * 128);
    EXPECT_EQ(write_leaf(0), 0);
    EXPECT_EQ(wdog_countdown, 0);
    EXPECT_EQ(write_leaf(-1), 0);
    EXPECT_EQ(read_leaf(), 30) << "re-armed with the previous time, which reads back";
    EXPECT_EQ(wdog_countdown, 30 * 128);
    EXPECT_EQ(write_leaf(-2), 0);
    EXPECT_EQ(read_leaf(), 30);
    // Hostile times: a countdown from a negative, t x stathz past the int, the timer's 16 bits.
    for (int bad : {-3, -1000, INT32_MIN, INT32_MAX, INT32_MAX / 128 + 1}) {
        EXPECT_EQ(write_leaf(bad), EINVAL) << bad;
        EXPECT_EQ(read_leaf(), 30) << bad;
        EXPECT_EQ(wdog_countdown, 30 * 128) << bad;
        EXPECT_EQ(lastdogtime, 30);
    }
    EXPECT_EQ(write_leaf(INT32_MAX / 128), 0) << "the longest countdown the int holds";
    EXPECT_EQ(wdog_countdown, INT32_MAX / 128 * 128);
    dog_forget();
    b_.ports[0x245] = 0x34;
    dog_drvinit();
    ASSERT_EQ(dogreset, i8254_dogreset);
    take();
    EXPECT_EQ(write_leaf(3267), EINVAL) << "20 x t + 200 must fit the timer's 16 bits";
    EXPECT_TRUE(take().empty()) << "and the timer is not touched";
    EXPECT_EQ(write_leaf(3266), 0);
    std::vector<PortWrite> w = take();
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[2].value | w[3].value << 8, 20 * 3266 + 200);
}

TEST_F(Dog, UninstalledHookWarnsAndCountsDown) {
    dogreset(-2);
    EXPECT_EQ(host::console_take(), "dog: ERROR - reset of uninitialized watchdog\n");
    EXPECT_EQ(wdog_countdown, 180 * 128) << "a panic this early still arms the soft countdown";
}

}  // namespace
}  // namespace rk
