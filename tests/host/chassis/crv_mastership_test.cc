// Mastership against a modelled FPGA and transport: claims granted, refused and granted late,
// the refresh and its loss, the keepalive, giving up by choice and at shutdown, the special
// local addresses, and hostile values. Time runs through the real callout wheel.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chassis/crv_board.h"
#include "chassis/crv_mastership.h"
#include "chassis/crv_re.h"
#include "host.h"
#include "i386/intr/spl.h"
#include "kern/kernel.h"
#include "kern/mastership_net.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"

namespace rk {
namespace {

struct Fpga {
    std::map<uint32_t, uint32_t> regs;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t conf = 0;          // the master configuration register's offset
    int grant_after = 0;        // polls (sleeps) before the grant comes; -1 never
    bool grant_sticks = false;  // the grant stays after the request is dropped
    int sleeps = 0;
    std::string wmesg;

    void grant(bool on) { regs[conf] = on ? (regs[conf] | 0x10) : (regs[conf] & ~0x10u); }
};
Fpga* fpga;

uint32_t f_read(uint32_t off, int) { return fpga->regs[off]; }
void f_write(uint32_t off, int, uint32_t v) {
    fpga->writes.push_back({off, v});
    uint32_t g = fpga->regs[off] & 0x10;
    fpga->regs[off] = off == fpga->conf ? (v & ~0x10u) | g : v;
    if (off == fpga->conf) {
        if ((v & 1) && fpga->grant_after == 0) fpga->grant(true);
        if (!(v & 1) && !fpga->grant_sticks) fpga->grant(false);
    }
}
const crv_fpga_ops fpga_ops = {f_read, f_write};

int f_sleep(const void*, int, const char* wmesg, int) {
    fpga->sleeps++;
    fpga->wmesg = wmesg;
    if (fpga->grant_after > 0 && fpga->sleeps >= fpga->grant_after) fpga->grant(true);
    return EWOULDBLOCK;
}

struct Net {
    int master = 0;
    uint32_t local = 0x0a000005, server = 0x0a000001;
    int adds = 0, dels = 0;
};
Net* net;
const mastership_net_ops net_ops = {
    nullptr, [] { return net->local; }, [] { return net->server; }, [] { net->adds++; }, [] { net->dels++; }};

class Mastership : public ::testing::Test {
protected:
    void SetUp() override {
        ncallout = 64;
        vm_offset_t size = callout_tables_layout(0);
        mem_.assign(size / sizeof(uint32_t) + 1, 0);
        callout_tables_layout(reinterpret_cast<vm_offset_t>(mem_.data()));
        callout_tables_setup();
        softticks = ticks;
        spl0();
        fpga = &fpga_;
        net = &net_;
        ops_ = net_ops;
        ops_.master = &net_.master;
        mastership_net = &ops_;
        crv_fpga = &fpga_ops;
        crv_mship_sleep = f_sleep;
        use_board(CRV_PRODUCT_QUON);
        (void)host::console_take();
    }
    void TearDown() override {
        mastership_forget();
        mastership_net = nullptr;
        crv_fpga = nullptr;
        crv_mship_sleep = nullptr;
        crv_product_type = CRV_PRODUCT_CUMIN;
    }
    void use_board(uint32_t type) {
        crv_product_type = type;
        fpga_.conf = type == CRV_PRODUCT_QUON || type == CRV_PRODUCT_DULM ? 0x90
                     : type == CRV_PRODUCT_CHERVIL || type == CRV_PRODUCT_BORAGE ? 0x180
                                                                                  : 0x60;
    }
    static void tick(int n) {
        for (int i = 0; i < n; i++) {
            SplGuard g(splclock);
            callout_tick();
        }
    }
    Fpga fpga_;
    Net net_;
    mastership_net_ops ops_{};
    std::vector<uint32_t> mem_;
};

TEST_F(Mastership, ClaimRefreshAndKeepalive) {
    ASSERT_EQ(mastership_set(3), 0);
    EXPECT_EQ(net_.master, 1);
    EXPECT_EQ(net_.adds, 1);
    std::vector<std::pair<uint32_t, uint32_t>> claim = {{0x98, 0x15}, {0x94, 1}, {0x90, 1}, {0x94, 1}};
    EXPECT_EQ(fpga_.writes, claim) << "timeout, refresh, request; then the first refresh";
    EXPECT_EQ(mastership_get(), 1);
    fpga_.writes.clear();
    tick(3 * hz - 1);
    EXPECT_EQ(net_.master, 1);
    tick(1);
    EXPECT_EQ(net_.master, 0) << "the keepalive expired";
    EXPECT_EQ(net_.dels, 1);
    EXPECT_EQ(fpga_.regs[0x90] & 1, 0u) << "the request is dropped";
    fpga_.writes.clear();
    tick(10 * hz);
    EXPECT_TRUE(fpga_.writes.empty()) << "no refresh after giving up";
}

TEST_F(Mastership, RefreshKeepsWritingWhileGranted) {
    ASSERT_EQ(mastership_set(1), 0);
    fpga_.writes.clear();
    tick(5 * hz * 4);
    EXPECT_EQ(fpga_.writes, (std::vector<std::pair<uint32_t, uint32_t>>(4, {0x94, 1})));
    EXPECT_EQ(net_.master, 1) << "no keepalive asked: master until told otherwise";
}

TEST_F(Mastership, ClaimNotGranted) {
    fpga_.grant_after = -1;
    EXPECT_EQ(mastership_set(1), EBUSY);
    EXPECT_EQ(fpga_.sleeps, 20);
    EXPECT_EQ(fpga_.wmesg, "gmastr");
    EXPECT_EQ(net_.master, 0);
    EXPECT_EQ(net_.adds, 0);
    EXPECT_EQ(fpga_.regs[0x90] & 1, 0u);
    EXPECT_NE(host::console_take().find("mastership: timed out becoming master 0\n"), std::string::npos);
}

TEST_F(Mastership, GrantComesLate) {
    use_board(CRV_PRODUCT_BORAGE);
    fpga_.grant_after = 7;
    EXPECT_EQ(mastership_set(1), 0);
    EXPECT_EQ(fpga_.sleeps, 7);
    EXPECT_EQ(fpga_.wmesg, "master");
    EXPECT_EQ(fpga_.regs[0x198], 0x115u);
}

// Three missed grants on a CB (one on an SCS) and the engine stops acting as master at once.
TEST_F(Mastership, LostGrantDropsMastershipAtOnce) {
    struct C {
        uint32_t type;
        int misses;
    } cases[] = {{CRV_PRODUCT_DULM, 3}, {CRV_PRODUCT_VASKE, 3}, {CRV_PRODUCT_CHERVIL, 1}};
    for (const C& c : cases) {
        SCOPED_TRACE(c.type);
        TearDown();
        fpga_ = Fpga();
        net_ = Net();
        SetUp();
        use_board(c.type);
        ASSERT_EQ(mastership_set(1), 0);
        fpga_.grant(false);
        for (int i = 1; i < c.misses; i++) {
            tick(5 * hz);
            EXPECT_EQ(net_.master, 1) << "miss " << i << " is tolerated";
        }
        tick(5 * hz);
        EXPECT_EQ(net_.master, 0);
        EXPECT_EQ(net_.dels, 1) << "the chassis server's entries go with it";
        fpga_.writes.clear();
        tick(20 * hz);
        EXPECT_TRUE(fpga_.writes.empty()) << "and the refresh stops";
        EXPECT_EQ(mastership_set(1), 0) << "claiming again works";
        EXPECT_EQ(net_.master, 1);
    }
}

TEST_F(Mastership, GivingUpAndSpecialAddresses) {
    ASSERT_EQ(mastership_set(1), 0);
    EXPECT_EQ(mastership_set(1), 0) << "claiming twice does nothing";
    EXPECT_EQ(net_.adds, 1);
    EXPECT_EQ(mastership_set(0), 0);
    EXPECT_EQ(net_.master, 0);
    EXPECT_EQ(net_.dels, 1);
    EXPECT_EQ(fpga_.regs[0x90] & 1, 0u);

    // The engine that is itself the chassis server only lowers the flag.
    net_.local = net_.server;
    ASSERT_EQ(mastership_set(1), 0);
    ASSERT_EQ(mastership_set(0), 0);
    EXPECT_EQ(net_.master, 0);
    EXPECT_EQ(net_.dels, 1);

    // Local address 1: the flag without the FPGA or the table.
    net_.local = 1;
    fpga_.writes.clear();
    ASSERT_EQ(mastership_set(1), 0);
    EXPECT_EQ(net_.master, 1);
    EXPECT_TRUE(fpga_.writes.empty());
    EXPECT_EQ(net_.adds, 2);
    net_.master = 0;

    // No address yet: taken and ignored, except on a plain PC, where the value is stored.
    net_.local = 0;
    ASSERT_EQ(mastership_set(1), 0);
    EXPECT_EQ(net_.master, 0);
    use_board(CRV_PRODUCT_CUMIN);
    ASSERT_EQ(mastership_set(1), 0);
    EXPECT_EQ(net_.master, 1);
}

TEST_F(Mastership, RepeatedKeepaliveCancelsIt) {
    ASSERT_EQ(mastership_set(4), 0);
    tick(2 * hz);
    ASSERT_EQ(mastership_set(4), 0);
    tick(10 * hz);
    EXPECT_EQ(net_.master, 1) << "the second write cancelled the keepalive and armed none";
}

TEST_F(Mastership, HostileValues) {
    for (int v : {-1, -2, INT32_MIN, INT32_MAX, INT32_MAX / 100 + 1}) {
        EXPECT_EQ(mastership_set(v), EINVAL) << v;
        EXPECT_EQ(net_.master, 0);
    }
    EXPECT_TRUE(fpga_.writes.empty());
}

TEST_F(Mastership, McsForcesTheReleaseAndShutdownDropsTheRequest) {
    use_board(CRV_PRODUCT_BRELL);
    fpga_.regs[0x60] = 0x02;  // a release forced earlier
    ASSERT_EQ(mastership_set(1), 0);
    EXPECT_EQ(fpga_.regs[0x60] & 0x03, 0x01u) << "request set, forced release cleared";
    fpga_.grant_sticks = true;
    ASSERT_EQ(mastership_set(0), 0);
    EXPECT_EQ(fpga_.sleeps, 1) << "one tick for the grant to go";
    EXPECT_EQ(fpga_.regs[0x60] & 0x03, 0x02u) << "still granted: the release is forced";

    use_board(CRV_PRODUCT_QUON);
    fpga_.regs[0x90] = 0x11;
    shutdown_sorrel(nullptr, 0);
    EXPECT_EQ(fpga_.regs[0x90] & 1, 0u);
    EXPECT_STREQ(rlnq_str(3), "shutdown");
    EXPECT_STREQ(rlnq_str(9), "unknown reason");
}

// The other engine may be granted the moment the request goes: by then this one must no
// longer take the chassis server's traffic, and no refresh or keepalive may run on.
TEST_F(Mastership, ShutdownStopsActingAsMasterBeforeDroppingTheRequest) {
    for (auto hook : {shutdown_sorrel, shutdown_lovage, shutdown_chervil}) {
        use_board(hook == shutdown_sorrel ? CRV_PRODUCT_QUON : hook == shutdown_lovage ? CRV_PRODUCT_BRELL : CRV_PRODUCT_BORAGE);
        ASSERT_EQ(mastership_set(4), 0);
        ASSERT_EQ(net_.master, 1);
        int dels = net_.dels;
        hook(nullptr, 0);
        EXPECT_EQ(net_.master, 0);
        EXPECT_EQ(net_.dels, dels + 1) << "the chassis server's entries go";
        EXPECT_EQ(fpga_.regs[fpga_.conf] & 1, 0u) << "and the request";
        fpga_.writes.clear();
        tick(10 * hz);
        EXPECT_TRUE(fpga_.writes.empty()) << "no refresh, no keepalive after it";
        hook(nullptr, 0);
        EXPECT_EQ(net_.dels, dels + 1) << "a backup's hook touches no entries";
    }
}

TEST_F(Mastership, InitReadsPresence) {
    fpga_.regs[0x90] = 0x01;
    fpga_.regs[0x20] = 0x10;
    mastership_init();
    EXPECT_EQ(fpga_.regs[0x90] & 1, 0u) << "a CB starts without a request";
    EXPECT_EQ(crv_ore_present, 1);
    use_board(CRV_PRODUCT_BRELL);
    fpga_.regs[0x60] = 0x01;
    fpga_.regs[0x20] = 0;
    mastership_init();
    EXPECT_EQ(fpga_.regs[0x60] & 1, 1u) << "the MCS's request is left alone";
    EXPECT_EQ(crv_ore_present, 0);
}

}  // namespace
}  // namespace rk
