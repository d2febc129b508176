// The keyboard controller as a bus: its children come from the hints that name it (the
// keyboard with irq 1 and flags 1, the mouse with irq 12), a disabled hint adds none, and the
// children's instance variables and printed line.
#include <gtest/gtest.h>

#include <string>

#include "dev/atkbdc/atkbdc_bus.h"
#include "dev/bus/hints.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

struct Controller {
    device* bus = make_device(nullptr, "atkbdc", 0);
    ~Controller() {
        while (device* child = bus->children.first()) {
            free(device_get_ivars(child), M_ATKBDDEV);
            EXPECT_EQ(device_delete_child(bus, child), 0);
        }
        devclass_delete_device(bus->dc, bus);
        free(bus, M_BUS);
    }
    uintptr_t ivar(device* child, int index) {
        uintptr_t v = 0xdead;
        EXPECT_EQ(atkbdc_read_ivar(bus, child, index, &v), 0);
        return v;
    }
};

TEST(AtkbdcBus, HintedChildrenWithTheirIvars) {
    kern_envp = nullptr;
    resource_cfgload(nullptr);
    (void)host::console_take();
    {
        Controller c;
        ASSERT_NE(c.bus, nullptr);
        atkbdc_add_hinted_children(c.bus);
        device* kbd = device_find_child(c.bus, "atkbd", 0);
        device* psm = device_find_child(c.bus, "psm", 0);
        ASSERT_NE(kbd, nullptr);
        ASSERT_NE(psm, nullptr);
        EXPECT_EQ(c.ivar(kbd, KBDC_IVAR_IRQ), 1u);
        EXPECT_EQ(c.ivar(kbd, KBDC_IVAR_FLAGS), 1u);
        EXPECT_EQ(c.ivar(psm, KBDC_IVAR_IRQ), 12u);
        EXPECT_EQ(c.ivar(psm, KBDC_IVAR_FLAGS), 0u);
        uintptr_t v;
        EXPECT_EQ(atkbdc_read_ivar(c.bus, kbd, 6, &v), ENOENT);
        EXPECT_EQ(atkbdc_write_ivar(c.bus, kbd, -1, 0), ENOENT);
        EXPECT_EQ(atkbdc_write_ivar(c.bus, psm, KBDC_IVAR_FLAGS, 0x30), 0);
        EXPECT_EQ(atkbdc_write_ivar(c.bus, psm, KBDC_IVAR_IRQ, static_cast<uintptr_t>(-1)), 0);
        (void)host::console_take();
        (void)atkbdc_print_child(c.bus, psm);
        std::string line = host::console_take();
        EXPECT_NE(line.find(" flags 0x30"), std::string::npos) << line;
        EXPECT_EQ(line.find(" irq"), std::string::npos) << "no irq printed for -1: " << line;
    }
    ASSERT_EQ(resource_set_int("psm", 0, "disabled", 1), 0);
    {
        Controller c;
        atkbdc_add_hinted_children(c.bus);
        EXPECT_NE(device_find_child(c.bus, "atkbd", 0), nullptr);
        EXPECT_EQ(device_find_child(c.bus, "psm", 0), nullptr) << "a disabled hint adds no child";
    }
    resource_cfgload(nullptr);
    (void)host::console_take();
}

}  // namespace
}  // namespace rk
