// The device tree after configuration on QEMU's i440FX board: the attach lines (the ISA bus
// and its hinted floppy controller among them), the nexus's
// resource managers (the cascade line withheld, device memory mapped on activation) and its
// interrupt hook-up.
#include "dev/bus/bus_if.h"
#include "dev/isa/pnpvar.h"
#include "i386/autoconf/autoconf.h"
#include "i386/pmap/pmap_const.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "ktest.h"

namespace rk {
namespace {

void no_intr(void*) {}

device* nexus_dev() {
    devclass* dc = devclass_find("nexus");
    return dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
}

void attach_lines() {
    static const char* const lines[] = {
             "npx0: <math processor> on motherboard\n",
             "pcib0: <Host to PCI bridge> on motherboard\n",
             "pci0: <PCI bus> on pcib0\n",
             "isab0: <Intel 82371SB PCI to ISA bridge> at device 1.0 on pci0\n",
             "atapci0: <Intel PIIX3 ATA controller> port ",
             "ata0 at 0x1f0 irq 14 on atapci0\n",
             "ata1 at 0x170 irq 15 on atapci0\n",
             "isa0: <ISA bus> on isab0\n",
             "fdc0: <NEC 72065B or clone> at port 0x3f0-0x3f5,0x3f7 irq 6 drq 2 on isa0\n",
             "smb0: <Intel 82371AB SMB controller> port 0x700-0x703 irq 9 at device 1.3 on pci0\n",
             "pci0: <VGA-compatible display device> at 2.0\n",
             "pci0: <unknown card> (vendor=0x8086, dev=0x100e) at 3.0 irq",
    };
    for (const char* line : lines)
        KCHECK_EQ(ktest::console_count(line), 1, line);
    KCHECK_EQ(ktest::console_count("nexus0"), 0, "the nexus is quiet");
    KCHECK_EQ(ktest::console_count("chip0"), 0, "and so is the host bridge's chipset driver");
    devclass* isa = devclass_find("isa");
    device* isa0 = isa != nullptr ? devclass_get_device(isa, 0) : nullptr;
    KCHECK(isa0 != nullptr && strcmp(device_get_nameunit(device_get_parent(isa0)), "isab0") == 0,
           "isa0 hangs below the PCI-ISA bridge");
    KCHECK(isa_bus_device == isa0, "the ISA bus driver attached it");
    KCHECK_EQ(ktest::console_count("isa_probe_children"), 0, "its probe pass is quiet without bootverbose");
    // Plug and Play isolation found no card on QEMU's PC, quietly: nothing drove the first read
    // port, so no card could be on any.
    KCHECK(isa != nullptr && devclass_find_driver(isa, "pnp") != nullptr, "the pnp driver is on the ISA bus");
    KCHECK_EQ(pnp_rd_port, 0x80, "the silent first read port ended the search");
    int pnp_children = 0;
    device** kids = nullptr;
    int n = 0;
    if (isa0 != nullptr && device_get_children(isa0, &kids, &n) == 0) {
        for (int i = 0; i < n; i++)
            if (isa_get_vendorid(kids[i]) != 0) pnp_children++;
        free(kids, M_TEMP);
    }
    KCHECK_EQ(pnp_children, 0, "no Plug and Play child");
    KCHECK_EQ(ktest::console_count("PnP device failed"), 0, "and no complaint");
    KCHECK_EQ(ktest::console_count("malformed"), 0, "none at all");
    KCHECK_EQ(ktest::console_count("pcic"), 0, "no PC-card controller either");
}

// The drivers of the ISA, Plug and Play and PC-card layers are in the booted kernel on the
// bus classes they serve, though QEMU's PC has no card for them, and the slot layer's sysctl.
void bus_drivers() {
    static const char* const pairs[][2] = {
        {"nexus", "isa"}, {"isab", "isa"}, {"isa", "hint"}, {"isa", "pnp"}, {"isa", "pcic"},
        {"pci", "pcic-pci"}, {"pcic", "pccard"}, {"pc98pcic", "pccard"}, {"cbb", "pccard"},
    };
    for (const auto& p : pairs) {
        devclass* dc = devclass_find(p[0]);
        KCHECK(dc != nullptr && devclass_find_driver(dc, p[1]) != nullptr, p[1]);
    }
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
    const char name[] = "machdep.pccard.pcic_resume_reset";
    size_t len = sizeof oid;
    KCHECK_EQ(kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len), 0, name);
    int v = -1;
    size_t vlen = sizeof v;
    KCHECK_EQ(kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), &v, &vlen, nullptr, 0, nullptr), 0,
              "it reads");
    KCHECK_EQ(v, 1, "set by default");
}

void nexus_resources(device* nx) {
    device* dev = device_add_child(nx, "ktnx", 0);
    KCHECK(dev != nullptr, "a test child under the nexus");
    if (dev == nullptr) return;
    int rid = 0;
    KCHECK(bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 2, 2, 1, 0) == nullptr, "interrupt line 2 is never handed out");
    KCHECK(bus_alloc_resource(dev, 9, &rid, 0, ~0ul, 1, 0) == nullptr, "an unknown type: null");

    resource* low = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0xd0000, 0xd3fff, 0x4000, RF_ACTIVE);
    KCHECK(low != nullptr && low->r_virtual == reinterpret_cast<void*>(KERNBASE + 0xd0000),
           "0xd0000-0xd3fff activates in the first megabyte's mapping");
    if (low != nullptr) KCHECK_EQ(bus_release_resource(dev, SYS_RES_MEMORY, rid, low), 0, "and is released");

    // The last byte of the range is the first of the next page: both pages are mapped.
    resource* high = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0xfebf0ffc, 0xfebf1000, 5, RF_ACTIVE);
    KCHECK(high != nullptr, "a range across a page boundary above 1 MB activates");
    if (high != nullptr) {
        auto va = reinterpret_cast<uintptr_t>(high->r_virtual);
        KCHECK_EQ(va & 0xfff, 0xffc, "at the start's offset in its page");
        KCHECK_EQ(bus_release_resource(dev, SYS_RES_MEMORY, rid, high), 0, "and is unmapped and released");
    }

    resource* irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 5, 5, 1, 0);
    KCHECK(irq != nullptr, "interrupt line 5");
    if (irq != nullptr) {
        void* cookie = reinterpret_cast<void*>(1);
        KCHECK_EQ(bus_setup_intr(dev, irq, 16, no_intr, nullptr, &cookie), 0, "a handler without mask hooks up");
        KCHECK(cookie != nullptr, "and gives a cookie");
        KCHECK_EQ(bus_teardown_intr(dev, irq, cookie), 0, "and is taken off");
        KCHECK_EQ(bus_release_resource(dev, SYS_RES_IRQ, rid, irq), 0, "the line is released");
    }
    KCHECK_EQ(device_delete_child(nx, dev), 0, "the test child goes");
}

KSCENARIO(devtree, STARTUP_CONFIGURE) {
    attach_lines();
    bus_drivers();
    device* nx = nexus_dev();
    KCHECK(nx != nullptr && device_get_state(nx) == DS_ATTACHED, "nexus0 attached below the root bus");
    if (nx != nullptr) nexus_resources(nx);
}

}  // namespace
}  // namespace rk
