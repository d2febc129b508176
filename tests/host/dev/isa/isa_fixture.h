// An ISA bus under a test nexus whose resource managers are real (ports, interrupts, DMA
// channels, memory): each test gets fresh managers, a nexus and "isa0", and TearDown gives
// back the bus's reservations, deletes the children with their instance variables and
// checks that every manager ends empty.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/bus/rman.h"
#include "dev/isa/isavar.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

extern driver_module_data nexus_isa_mod;

namespace isat {

inline rman ports, irqs, drqs, mems;

inline void manage(rman* rm, const char* d, uint32_t end) {
    rm->rm_start = 0;
    rm->rm_end = end;
    rm->rm_type = RMAN_ARRAY;
    rm->rm_descr = d;
    ASSERT_EQ(rman_init(rm), 0);
    ASSERT_EQ(rman_manage_region(rm, 0, end), 0);
}

inline rman* rman_of(int type) {
    switch (type) {
    case SYS_RES_IRQ: return &irqs;
    case SYS_RES_DRQ: return &drqs;
    case SYS_RES_MEMORY: return &mems;
    default: return &ports;
    }
}

// As the PC's nexus: an active request is activated through the requester's parents.
inline resource* tnexus_alloc(device*, device* child, int type, int* rid, u_long start, u_long end, u_long count,
                              u_int flags) {
    resource* r = rman_reserve_resource(rman_of(type), static_cast<uint32_t>(start), static_cast<uint32_t>(end),
                                        static_cast<uint32_t>(count), flags & ~RF_ACTIVE, child);
    if (r != nullptr && (flags & RF_ACTIVE) != 0 && bus_activate_resource(child, type, *rid, r) != 0) {
        (void)rman_release_resource(r);
        return nullptr;
    }
    return r;
}
inline int tnexus_release(device*, device* child, int type, int rid, resource* r) {
    if ((r->r_flags & RF_ACTIVE) != 0) {
        if (int error = bus_deactivate_resource(child, type, rid, r); error != 0) return error;
    }
    return rman_release_resource(r);
}
inline int tnexus_activate(device*, device*, int, int, resource* r) { return rman_activate_resource(r); }
inline int tnexus_deactivate(device*, device*, int, int, resource* r) { return rman_deactivate_resource(r); }
inline int tnexus_probe(device* dev) { return bus_generic_probe(dev); }
inline device* tnexus_add_child(device* bus, int order, const char* name, int unit) {
    return device_add_child_ordered(bus, order, name, unit);
}
inline int tnexus_setup_intr(device*, device*, resource*, int, driver_intr_t, void*, void** cookiep) {
    *cookiep = nullptr;
    return 0;
}
inline int tnexus_teardown_intr(device*, device*, resource*, void*) { return 0; }

inline device_method tnexus_methods[] = {
    DEVMETHOD(device_probe, tnexus_probe),
    DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(device_detach, bus_generic_detach),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD(bus_add_child, tnexus_add_child),
    DEVMETHOD(bus_alloc_resource, tnexus_alloc),
    DEVMETHOD(bus_release_resource, tnexus_release),
    DEVMETHOD(bus_activate_resource, tnexus_activate),
    DEVMETHOD(bus_deactivate_resource, tnexus_deactivate),
    DEVMETHOD(bus_setup_intr, tnexus_setup_intr),
    DEVMETHOD(bus_teardown_intr, tnexus_teardown_intr),
    DEVMETHOD_END,
};
inline driver tnexus_driver = {"nexus", tnexus_methods, 1, nullptr, nullptr, 0};

// Loads the root bus, the ISA bus and the given bus drivers once per test binary.
inline void load_isa(std::initializer_list<driver_module_data*> extra) {
    ASSERT_EQ(root_bus_module_handler(nullptr, MOD_LOAD, nullptr), 0);
    ASSERT_EQ(driver_module_handler(nullptr, MOD_LOAD, &nexus_isa_mod), 0);
    for (driver_module_data* d : extra) ASSERT_EQ(driver_module_handler(nullptr, MOD_LOAD, d), 0);
    ASSERT_EQ(devclass_add_driver(root_devclass, &tnexus_driver), 0);
}

class IsaWorld : public ::testing::Test {
protected:
    device* nexus = nullptr;
    device* isa = nullptr;
    long isadev_mem = 0;

    void SetUp() override {
        manage(&ports, "ports", 0xffff);
        manage(&irqs, "irqs", 15);
        manage(&drqs, "drqs", 7);
        manage(&mems, "mem", 0xffffffff);
        isadev_mem = M_ISADEV->ks_memuse;
        nexus = device_add_child(root_bus, "nexus", -1);
        ASSERT_EQ(device_probe_and_attach(nexus), 0);
        isa = device_add_child(nexus, "isa", 0);
        ASSERT_EQ(device_probe_and_attach(isa), 0);
        ASSERT_EQ(isa_bus_device, isa);
        isa_running = 0;
        host::console_take();
    }
    // Children are deleted with their instance variables; free_arg frees a configuration
    // callback's argument when the test's children own one.
    void TearDown() override { teardown_isa(false); }
    void teardown_isa(bool free_arg) {
        bootverbose = 0;
        // Reservations the bus holds for its Plug and Play children go back first.
        for (device* c : isa->children)
            for (resource_list_entry* e : static_cast<isa_child_info*>(device_get_ivars(c))->id_resources)
                if (e->res != nullptr) (void)bus_release_resource(c, e->type, e->rid, e->res);
        for (device* c = isa->children.first(); c != nullptr; c = isa->children.first()) {
            auto* idev = static_cast<isa_child_info*>(device_get_ivars(c));
            EXPECT_EQ(device_delete_child(isa, c), 0);
            resource_list_free(&idev->id_resources);
            while (isa_config_entry* e = idev->id_configs.first()) {
                idev->id_configs.remove(e);
                free(e, M_DEVBUF);
            }
            if (free_arg && idev->id_config_arg != nullptr) free(idev->id_config_arg, M_DEVBUF);
            free(idev, M_ISADEV);
        }
        EXPECT_EQ(device_delete_child(root_bus, nexus), 0);
        EXPECT_EQ(M_ISADEV->ks_memuse, isadev_mem);
        for (rman* rm : {&ports, &irqs, &drqs, &mems}) EXPECT_EQ(rman_fini(rm), 0) << rm->rm_descr;
        isa_bus_device = nullptr;
        host::console_take();
    }
    device* child(const char* nameunit) {
        for (device* c : isa->children)
            if (strcmp(device_get_nameunit(c), nameunit) == 0) return c;
        return nullptr;
    }
    std::vector<device*> children() {
        std::vector<device*> v;
        for (device* c : isa->children) v.push_back(c);
        return v;
    }
};

}  // namespace isat
}  // namespace rk
