// Device-tree tests: scripted drivers whose probe bids, attach and detach results come from a
// table, an event log of every driver call, and a test bus attached under the root bus.
// Classes and unit tables only grow, so the environment makes every class the tests use
// (with room for units 0-15) before any test; TearDown then checks M_BUS returns to its start.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dev/bus/bus_if.h"
#include "host.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk::bustest {

// What a scripted driver answers.
struct Script {
    int bid = 0;        // probe result
    int attach = 0;
    int detach = 0;
    int suspend = 0;
    int probes = 0;
    std::vector<int> units_seen;  // the device's unit at each probe
};

inline std::map<const driver*, Script> scripts;
inline std::vector<std::string> events;

inline std::string nameof(device* dev) {
    const char* n = device_get_nameunit(dev);
    return n != nullptr ? n : "?";
}

inline int t_probe(device* dev) {
    Script& s = scripts[dev->drv];
    s.probes++;
    s.units_seen.push_back(dev->unit);
    ++*static_cast<int*>(device_get_softc(dev));  // probes seen by this softc
    device_set_desc(dev, dev->drv->name);
    return s.bid;
}
inline int t_attach(device* dev) {
    events.push_back("attach " + nameof(dev));
    return scripts[dev->drv].attach;
}
inline int t_detach(device* dev) {
    events.push_back("detach " + nameof(dev));
    return scripts[dev->drv].detach;
}
inline int t_suspend(device* dev) {
    events.push_back("suspend " + nameof(dev));
    return scripts[dev->drv].suspend;
}
inline int t_resume(device* dev) {
    events.push_back("resume " + nameof(dev));
    return 0;
}
inline void t_identify(driver* drv, device* bus) {
    events.push_back(std::string("identify ") + drv->name + " on " + nameof(bus));
}

inline device_method leaf_methods[] = {
    DEVMETHOD(device_probe, t_probe),     DEVMETHOD(device_attach, t_attach),
    DEVMETHOD(device_detach, t_detach),   DEVMETHOD(device_suspend, t_suspend),
    DEVMETHOD(device_resume, t_resume),   DEVMETHOD(device_identify, t_identify),
    DEVMETHOD_END,
};

inline driver drv_ta = {"ta", leaf_methods, sizeof(int), nullptr, nullptr, 0};
inline driver drv_tb = {"tb", leaf_methods, sizeof(int), nullptr, nullptr, 0};
inline driver drv_tb2 = {"tb", leaf_methods, sizeof(int), nullptr, nullptr, 0};  // a second "tb"
inline driver drv_tc = {"tc", leaf_methods, sizeof(int), nullptr, nullptr, 0};

inline void tbus_nomatch(device*, device* child) { events.push_back("nomatch " + nameof(child)); }
inline void tbus_child_detached(device*, device* child) {
    events.push_back("child_detached " + nameof(child));
}
inline int tbus_probe(device* dev) {
    device_set_desc(dev, "Test bus");
    return 0;
}

inline device_method tbus_methods[] = {
    DEVMETHOD(device_probe, tbus_probe),
    DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(device_detach, bus_generic_detach),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD(bus_probe_nomatch, tbus_nomatch),
    DEVMETHOD(bus_child_detached, tbus_child_detached),
    DEVMETHOD(bus_setup_intr, bus_generic_setup_intr),
    DEVMETHOD_END,
};
inline driver drv_tbus = {"tbus", tbus_methods, 1, nullptr, nullptr, 0};

inline const char* const test_classes[] = {"ta", "tb", "tc", "tbus", "tu", "tlate"};

// Loads the root bus first of all (its methods take the first slots) and makes the classes.
class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(root_bus_module_handler(nullptr, MOD_LOAD, nullptr), 0);
        for (const char* name : test_classes) {
            devclass* dc = devclass_create(name);
            device* d = make_device(nullptr, name, 15);
            ASSERT_EQ(devclass_get_maxunit(dc), 16);
            devclass_delete_device(dc, d);
            free(d, M_BUS);
        }
        host::console_take();
    }
};
inline ::testing::Environment* const bus_env = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        memuse_ = M_BUS->ks_memuse;
        temp_ = M_TEMP->ks_memuse;
        ASSERT_EQ(devclass_add_driver(root_devclass, &drv_tbus), 0);
        bus_ = device_add_child(root_bus, "tbus", -1);
        ASSERT_NE(bus_, nullptr);
        ASSERT_EQ(device_probe_and_attach(bus_), 0);
        ASSERT_EQ(host::console_take(), "") << "the root bus prints no attach line";
        busclass_ = devclass_find("tbus");
        scripts.clear();
        events.clear();
    }
    void TearDown() override {
        bootverbose = 0;
        for (device* d = bus_->children.first(); d != nullptr; d = device_list::next(d))
            if (d->state == DS_BUSY) while (d->busy > 0) device_unbusy(d);
        EXPECT_EQ(device_delete_child(root_bus, bus_), 0);
        for (driver* d : added_) EXPECT_EQ(devclass_delete_driver(busclass_, d), 0);
        EXPECT_EQ(devclass_delete_driver(root_devclass, &drv_tbus), 0);
        for (driver* d : {&drv_ta, &drv_tb, &drv_tb2, &drv_tc, &drv_tbus}) {
            EXPECT_EQ(d->refs, 0) << d->name;
            EXPECT_EQ(d->ops, nullptr) << d->name;
        }
        EXPECT_EQ(M_BUS->ks_memuse, memuse_) << "leak";
        EXPECT_EQ(M_TEMP->ks_memuse, temp_) << "leak";
        host::console_take();
    }
    void add_drivers(std::initializer_list<driver*> drivers) {
        for (driver* d : drivers) {
            ASSERT_EQ(devclass_add_driver(busclass_, d), 0);
            added_.push_back(d);
        }
    }
    // Accepts memory this test leaves on purpose (a class or unit table that only grows).
    void keep(int32_t bytes) { memuse_ += bytes; }

    device* bus_ = nullptr;
    devclass* busclass_ = nullptr;
    std::vector<driver*> added_;
    int32_t memuse_ = 0;
    int32_t temp_ = 0;
};

}  // namespace rk::bustest
