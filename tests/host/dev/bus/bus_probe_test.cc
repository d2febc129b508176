// The device tree: probe bidding, unit numbering, attach and detach order, busy counts, and
// the lines printed at attach time, with scripted drivers on a test bus under the root bus.
#include <climits>

#include "bus_fixture.h"

namespace rk::bustest {
namespace {

using Probe = BusTest;

struct BidCase {
    const char* name;
    int bids[3];          // of ta, tb, tc in list order
    const char* winner;   // null: none
    int probes[3];
    int softc_probes;     // probes the winner's final softc saw
};

const BidCase bid_cases[] = {
    {"equal bids: first in list wins, probed again", {-100, -100, ENXIO}, "ta", {2, 1, 1}, 1},
    {"a later zero wins outright", {-100, -100, 0}, "tc", {1, 1, 1}, 1},
    {"zero stops the scan", {0, -1, -1}, "ta", {1, 0, 0}, 1},
    {"strictly greater bid wins", {-200, -100, -300}, "tb", {1, 2, 1}, 1},
    {"refusals around a bid", {ENXIO, -5, 6}, "tb", {1, 2, 1}, 1},
    {"last probed bid keeps its softc", {ENXIO, ENXIO, -5}, "tc", {1, 1, 2}, 2},
    {"lowest bid still beats refusals", {INT_MIN, ENXIO, ENXIO}, "ta", {2, 1, 1}, 1},
    {"all refuse", {ENXIO, 1, ENXIO}, nullptr, {1, 1, 1}, 0},
};

TEST_F(Probe, BiddingTable) {
    add_drivers({&drv_ta, &drv_tb, &drv_tc});
    driver* drivers[3] = {&drv_ta, &drv_tb, &drv_tc};
    for (const BidCase& c : bid_cases) {
        SCOPED_TRACE(c.name);
        scripts.clear();
        events.clear();
        for (int i = 0; i < 3; i++) scripts[drivers[i]].bid = c.bids[i];
        device* child = device_add_child(bus_, nullptr, -1);
        ASSERT_NE(child, nullptr);
        int error = device_probe_and_attach(child);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(scripts[drivers[i]].probes, c.probes[i]) << drivers[i]->name;
            // A wildcard device holds the lowest unit of each class it is probed in.
            for (int u : scripts[drivers[i]].units_seen) EXPECT_EQ(u, 0);
        }
        for (driver* d : drivers)
            EXPECT_EQ(devclass_get_device(devclass_find(d->name), 0) == child,
                      c.winner != nullptr && strcmp(c.winner, d->name) == 0) << d->name;
        if (c.winner == nullptr) {
            EXPECT_EQ(error, ENXIO);
            EXPECT_EQ(child->drv, nullptr);
            EXPECT_EQ(child->softc, nullptr);
            EXPECT_EQ(child->dc, nullptr);
            EXPECT_EQ(child->unit, -1);
            EXPECT_EQ(child->state, DS_NOTPRESENT);
            EXPECT_EQ(events, std::vector<std::string>{"nomatch ?"});
            EXPECT_EQ(host::console_take(), "");
        } else {
            EXPECT_EQ(error, 0);
            ASSERT_NE(child->drv, nullptr);
            EXPECT_STREQ(child->drv->name, c.winner);
            EXPECT_STREQ(device_get_name(child), c.winner);
            EXPECT_EQ(*static_cast<int*>(child->softc), c.softc_probes);
            EXPECT_EQ(child->state, DS_ATTACHED);
            std::string n = std::string(c.winner) + "0";
            EXPECT_EQ(host::console_take(), n + ": <" + c.winner + "> on tbus0\n");
            EXPECT_EQ(events, std::vector<std::string>{"attach " + n});
        }
        ASSERT_EQ(device_delete_child(bus_, child), 0);
        host::console_take();
    }
}

TEST_F(Probe, ClassedChildSeesOnlyItsDrivers) {
    add_drivers({&drv_ta, &drv_tb, &drv_tb2});
    scripts[&drv_ta].bid = 0;
    scripts[&drv_tb].bid = -10;
    scripts[&drv_tb2].bid = -5;
    device* child = device_add_child(bus_, "tb", 3);
    ASSERT_EQ(device_probe_and_attach(child), 0);
    EXPECT_EQ(scripts[&drv_ta].probes, 0);
    EXPECT_EQ(child->drv, &drv_tb2);
    EXPECT_EQ(scripts[&drv_tb2].units_seen, (std::vector<int>{3, 3}));
    EXPECT_EQ(host::console_take(), "tb3: <tb> on tbus0\n");
    // Probing an alive or attached device again changes nothing.
    EXPECT_EQ(device_probe_and_attach(child), 0);
    EXPECT_EQ(scripts[&drv_tb2].probes, 2);
}

TEST_F(Probe, NoMatchReportedOnceAndLaterDriverAttachesAtOnce) {
    device* a = device_add_child(bus_, nullptr, -1);
    device* b = device_add_child(bus_, "tc", -1);
    EXPECT_EQ(device_probe_and_attach(a), ENXIO);
    EXPECT_EQ(device_probe_and_attach(a), ENXIO);
    EXPECT_EQ(device_probe_and_attach(b), ENXIO);
    EXPECT_EQ(events, (std::vector<std::string>{"nomatch ?", "nomatch tc0"}));
    events.clear();
    add_drivers({&drv_tc});
    // Children in list order: the wildcard one first, which takes the next free unit.
    EXPECT_EQ(events, (std::vector<std::string>{"identify tc on tbus0", "attach tc1", "attach tc0"}));
    EXPECT_EQ(a->unit, 1);
    EXPECT_EQ(host::console_take(), "tc1: <tc> on tbus0\ntc0: <tc> on tbus0\n");
}

TEST_F(Probe, DisabledAndQuietDevices) {
    add_drivers({&drv_ta});
    device* off = device_add_child(bus_, "ta", -1);
    device* quiet = device_add_child(bus_, "ta", -1);
    device_disable(off);
    device_quiet(quiet);
    bootverbose = 1;
    EXPECT_EQ(device_probe_and_attach(off), 0);
    EXPECT_EQ(off->state, DS_NOTPRESENT);
    EXPECT_EQ(scripts[&drv_ta].probes, 0);
    EXPECT_EQ(device_probe_and_attach(quiet), 0);
    EXPECT_EQ(quiet->state, DS_ATTACHED);
    EXPECT_EQ(host::console_take(), "ta0: not probed (disabled)\n");
}

TEST_F(Probe, AttachFailureLeavesNothing) {
    add_drivers({&drv_ta});
    scripts[&drv_ta].attach = EIO;
    device* wild = device_add_child(bus_, nullptr, -1);
    device* named = device_add_child(bus_, "ta", 4);
    EXPECT_EQ(device_probe_and_attach(wild), EIO);
    EXPECT_EQ(device_probe_and_attach(named), EIO);
    EXPECT_EQ(host::console_take(),
              "ta0: <ta> on tbus0\ndevice_probe_and_attach: ta0 attach returned 5\n"
              "ta4: <ta> on tbus0\ndevice_probe_and_attach: ta4 attach returned 5\n");
    for (device* d : {wild, named}) {
        EXPECT_EQ(d->state, DS_NOTPRESENT);
        EXPECT_EQ(d->drv, nullptr);
        EXPECT_EQ(d->softc, nullptr);
    }
    EXPECT_EQ(wild->dc, nullptr);
    EXPECT_EQ(wild->unit, -1);
    EXPECT_STREQ(device_get_nameunit(named), "ta4");
}

TEST_F(Probe, DetachKeepsFixedClassDropsWildcard) {
    add_drivers({&drv_ta});
    device* wild = device_add_child(bus_, nullptr, -1);
    device* named = device_add_child(bus_, "ta", -1);
    ASSERT_EQ(bus_generic_attach(bus_), 0);
    host::console_take();
    events.clear();
    EXPECT_EQ(device_detach(wild), 0);
    EXPECT_EQ(device_detach(named), 0);
    // The named device took ta0 when it was made; the wildcard one ta1 at its probe.
    EXPECT_EQ(host::console_take(), "ta1: detached\nta0: detached\n");
    EXPECT_EQ(events, (std::vector<std::string>{"detach ta1", "child_detached ta1", "detach ta0",
                                                "child_detached ta0"}));
    EXPECT_EQ(wild->dc, nullptr);
    EXPECT_EQ(wild->unit, -1);
    EXPECT_STREQ(device_get_nameunit(named), "ta0");
    EXPECT_EQ(named->drv, nullptr);
    EXPECT_EQ(device_detach(named), 0) << "not attached: nothing to do";
}

TEST_F(Probe, DetachRefusedKeepsDevice) {
    add_drivers({&drv_ta});
    device* d = device_add_child(bus_, "ta", -1);
    ASSERT_EQ(device_probe_and_attach(d), 0);
    scripts[&drv_ta].detach = EBUSY;
    EXPECT_EQ(device_detach(d), EBUSY);
    EXPECT_EQ(d->state, DS_ATTACHED);
    EXPECT_EQ(device_delete_child(bus_, d), EBUSY);
    EXPECT_EQ(devclass_delete_driver(busclass_, &drv_ta), EBUSY);
    EXPECT_EQ(d->drv, &drv_ta);
    EXPECT_EQ(drv_ta.refs, 1);
    scripts[&drv_ta].detach = 0;
}

}  // namespace
}  // namespace rk::bustest
