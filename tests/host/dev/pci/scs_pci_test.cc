// The SCS control board's attachment on the PCI bus: what it says, and whether it attaches, when
// its window cannot be had or mapped and when its interrupt cannot be had or set up.
#include <gtest/gtest.h>

#include <string>

#include "chassis/cb.h"
#include "chassis/crv_board.h"
#include "chassis/scs.h"
#include "dev/bus/bus_if.h"
#include "dev/bus/rman.h"
#include "dev/pci/pcivar.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/linker/module.h"

namespace rk {

extern driver_module_data scs_pci_mod;

namespace {

// A PCI bus standing in for the real one: one board, whose window and interrupt the case
// grants or refuses.
struct Grants {
    bool mem, mapped, irq, setup;
};
Grants grants;
uint32_t window[1024];
rman mem_rman, irq_rman;

int tpci_read_ivar(device*, device*, int index, uintptr_t* v) {
    if (index != PCI_IVAR_DEVID) return ENOENT;
    *v = static_cast<uint32_t>(SCS_PCI_DEVICE) << 16 | CB_PCI_VENDOR;
    return 0;
}
resource* tpci_alloc(device*, device* child, int type, int* rid, u_long, u_long, u_long, u_int flags) {
    if (type == SYS_RES_MEMORY && grants.mem && *rid == 0x10) {
        resource* r = rman_reserve_resource(&mem_rman, 0xfe000000, 0xfe00ffff, 4096, flags, child);
        if (r != nullptr && grants.mapped) r->r_virtual = window;
        return r;
    }
    if (type == SYS_RES_IRQ && grants.irq && *rid == 0 && (flags & RF_SHAREABLE))
        return rman_reserve_resource(&irq_rman, 11, 11, 1, flags, child);
    return nullptr;
}
int tpci_release(device*, device*, int, int, resource* r) { return rman_release_resource(r); }
int tpci_setup_intr(device*, device*, resource*, int, driver_intr_t, void*, void** cookie) {
    if (!grants.setup) return EINVAL;
    *cookie = &grants;
    return 0;
}
device_method tpci_methods[] = {
    DEVMETHOD(device_probe, bus_generic_probe),      DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(bus_read_ivar, tpci_read_ivar),
    DEVMETHOD(bus_alloc_resource, tpci_alloc),       DEVMETHOD(bus_release_resource, tpci_release),
    DEVMETHOD(bus_setup_intr, tpci_setup_intr),      DEVMETHOD_END,
};
driver tpci_driver = {"pci", tpci_methods, 1, nullptr, nullptr, 0};

TEST(ScsPci, AttachSaysWhatItLacks) {
    mem_rman.rm_type = irq_rman.rm_type = RMAN_ARRAY;
    mem_rman.rm_descr = "test memory";
    irq_rman.rm_descr = "test irq";
    ASSERT_EQ(rman_init(&mem_rman), 0);
    ASSERT_EQ(rman_manage_region(&mem_rman, 0xfe000000, 0xfe00ffff), 0);  // a window for each case
    ASSERT_EQ(rman_init(&irq_rman), 0);
    ASSERT_EQ(rman_manage_region(&irq_rman, 0, 15), 0);
    if (root_bus == nullptr) ASSERT_EQ(root_bus_module_handler(nullptr, MOD_LOAD, nullptr), 0);
    ASSERT_EQ(devclass_add_driver(root_devclass, &tpci_driver), 0);
    ASSERT_EQ(driver_module_handler(nullptr, MOD_LOAD, &scs_pci_mod), 0);

    const struct {
        const char* what;
        Grants g;
        const char* said;  // the one complaint, or "" for none
        bool attached;
    } cases[] = {
        {"everything granted", {true, true, true, true}, "", true},
        {"no window", {false, true, true, true}, "scs: couldn't allocate SYS_RES_MEMORY resource\n", false},
        {"a window without a mapping", {true, false, true, true}, "scs: couldn't map device registers\n", false},
        {"no interrupt", {true, true, false, true}, "scs: couldn't map interrupt IRQ!\n", true},
        {"an interrupt that cannot be set up", {true, true, true, false}, "scs: couldn't setup interrupt handler!\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        grants = c.g;
        device* bus = device_add_child(root_bus, "pci", -1);
        ASSERT_NE(bus, nullptr);
        ASSERT_EQ(device_probe_and_attach(bus), 0);
        device* board = device_add_child(bus, nullptr, -1);
        (void)host::console_take();
        EXPECT_EQ(device_probe_and_attach(board) == 0, c.attached);
        std::string said = host::console_take();
        const size_t complaint = said.find("scs: couldn't");
        if (c.said[0] == '\0') {
            EXPECT_EQ(complaint, std::string::npos) << said;
        } else {
            EXPECT_NE(complaint, std::string::npos) << said;
            EXPECT_EQ(complaint, said.find(c.said)) << said;
            EXPECT_EQ(said.find("scs: couldn't", complaint + 1), std::string::npos) << "one complaint: " << said;
        }
        EXPECT_EQ(crv_boards.scs_attached, c.attached);
        scs_forget();
    }
}

}  // namespace
}  // namespace rk
