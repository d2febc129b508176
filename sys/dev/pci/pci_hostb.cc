// Host bridges under the nexus: one "pcib" per host bridge found on bus 0 (and bus 1 behind
// an Intel 824?? bridge), each carrying the "pci" bus of the same number. Start-up only.
#include "dev/pci/pci_cfgreg.h"
#include "dev/pci/pci_hostb.h"
#include "dev/pci/pcivar.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

struct host_bridge_name {
    uint32_t id;
    const char* desc;
};

constexpr host_bridge_name host_bridges[] = {
    {0x70061022, "AMD-751 host to PCI bridge"},
    {0x04061039, "SiS 85c501"},
    {0x06011039, "SiS 85c601"},
    {0x04961039, "SiS 85c496"},
    {0x55911039, "SiS 5591 host to PCI bridge"},
    {0x00011039, "SiS 5591 host to AGP bridge"},
    {0x00051004, "VLSI 82C592 Host to PCI bridge"},
    {0x05981106, "VIA 82C598MVP (Apollo MVP3) host bridge"},
    {0x154110b9, "AcerLabs M1541 (Aladdin-V) PCI host bridge"},
    {0x884910e0, "Integrated Micro Solutions VL Bridge"},
    {0xc8221045, "OPTi 82C822 host to PCI Bridge"},
    {0x00051166, "ServerWorks NB6536 2.0HE host to PCI bridge"},
    {0x71208086, "Intel 82810 (i810 GMCH) Host To Hub bridge"},
    {0x71228086, "Intel 82810-DC100 (i810-DC100 GMCH) Host To Hub bridge"},
    {0x71248086, "Intel 82810E (i810E GMCH) Host To Hub bridge"},
    {0x71808086, "Intel 82443LX (440 LX) host to PCI bridge"},
    {0x71908086, "Intel 82443BX (440 BX) host to PCI bridge"},
    {0x71a08086, "Intel 82443GX host to PCI bridge"},
    {0x71a18086, "Intel 82443GX host to AGP bridge"},
    {0x71a28086, "Intel 82443GX host to PCI bridge (AGP disabled)"},
};

// Bus numbers of the 82454NX expansion bridges, recorded from their memory controller.
int pxb_bus[4];

bool seen_82454kx;

}  // namespace

const char* nexus_pcib_is_host_bridge(const pci_cfg_snapshot* cfg, uint32_t id, uint8_t cls, uint8_t subcls,
                                      uint8_t* busnum) {
    *busnum = 0;
    switch (id) {
    case 0x00061166:
    case 0x00081166:
        *busnum = static_cast<uint8_t>(pci_cfgread(cfg, 0x44, 1));
        return "ServerWorks host to PCI bridge";
    case 0x00091166:
        *busnum = static_cast<uint8_t>(pci_cfgread(cfg, 0x44, 1));
        if (*busnum == 0) serverworksle_ecc_setup(cfg);
        return "ServerWorks NB6635 3.0LE host to PCI bridge";
    case 0x71928086:
        intel82443bx_ecc_setup(cfg);
        return "Intel 82443BX host to PCI bridge (AGP disabled)";
    case 0x12258086:
        *busnum = cfg->bus;
        return "Intel 824?? host to PCI bridge";
    case 0x84c48086:
        *busnum = static_cast<uint8_t>(pci_cfgread(cfg, 0x4a, 1));
        return "Intel 82454KX/GX (Orion) host to PCI bridge";
    case 0x84ca8086:
        pxb_bus[0] = static_cast<int>(pci_cfgread(cfg, 0xd0, 1));
        pxb_bus[1] = static_cast<int>(pci_cfgread(cfg, 0xd1, 1)) + 1;
        pxb_bus[2] = static_cast<int>(pci_cfgread(cfg, 0xd3, 1));
        pxb_bus[3] = static_cast<int>(pci_cfgread(cfg, 0xd4, 1)) + 1;
        return nullptr;
    case 0x84cb8086: {
        static const char* const pxb[4] = {"Intel 82454NX PXB#0, Bus#A", "Intel 82454NX PXB#0, Bus#B",
                                           "Intel 82454NX PXB#1, Bus#A", "Intel 82454NX PXB#1, Bus#B"};
        if (cfg->slot < 18 || cfg->slot > 21) return nullptr;
        *busnum = static_cast<uint8_t>(pxb_bus[cfg->slot - 18]);
        return pxb[cfg->slot - 18];
    }
    default:
        break;
    }
    for (const host_bridge_name& h : host_bridges)
        if (h.id == id) return h.desc;
    if (cls == PCIC_BRIDGE && subcls == PCIS_BRIDGE_HOST) return "Host to PCI bridge";
    return nullptr;
}

int nexus_pcib_scan_bus(device* parent, unsigned bus, bool* saw_824xx) {
    int found = 0;
    for (unsigned slot = 0; slot < 32; slot++) {
        uint32_t hdr = pci_cfgread_bsf(bus, slot, 0, PCIR_HEADERTYPE, 1);
        unsigned maxfunc = 0;
        if ((hdr & PCIM_MFDEV) != 0 && !(seen_82454kx && hdr == 0xff)) maxfunc = 7;
        for (unsigned func = 0; func <= maxfunc; func++) {
            pci_cfg_snapshot cfg{};
            cfg.bus = static_cast<uint8_t>(bus);
            cfg.slot = static_cast<uint8_t>(slot);
            cfg.func = static_cast<uint8_t>(func);
            uint32_t id = pci_cfgread(&cfg, PCIR_DEVVENDOR, 4);
            if (id == 0xffffffff) continue;
            auto cls = static_cast<uint8_t>(pci_cfgread(&cfg, PCIR_CLASS, 1));
            auto subcls = static_cast<uint8_t>(pci_cfgread(&cfg, PCIR_SUBCLASS, 1));
            uint8_t busnum = 0;
            const char* desc = nexus_pcib_is_host_bridge(&cfg, id, cls, subcls, &busnum);
            if (desc != nullptr) {
                device* child = BUS_ADD_CHILD(parent, 100, "pcib", busnum);
                if (child != nullptr) {
                    device_set_desc(child, desc);
                    found++;
                }
            }
            if (id == 0x12258086) *saw_824xx = true;
            if (id == 0x84c48086) seen_82454kx = true;
        }
    }
    return found;
}

namespace {

void nexus_pcib_identify(driver*, device* parent) {
    if (pci_cfgopen() == 0) return;
    bool saw_824xx = false;
    int found = nexus_pcib_scan_bus(parent, 0, &saw_824xx);
    if (saw_824xx) found += nexus_pcib_scan_bus(parent, 1, &saw_824xx);
    if (found == 0) {
        if (bootverbose) printf("nexus_pcib_identify: no bridge found, adding pcib0 anyway\n");
        (void)BUS_ADD_CHILD(parent, 100, "pcib", 0);
    }
}

int nexus_pcib_probe(device* dev) {
    if (pci_cfgopen() == 0) return ENXIO;
    (void)device_add_child(dev, "pci", device_get_unit(dev));
    return 0;
}

device_method nexus_pcib_methods[] = {
    DEVMETHOD(device_identify, nexus_pcib_identify),
    DEVMETHOD(device_probe, nexus_pcib_probe),
    DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    DEVMETHOD(bus_release_resource, bus_generic_release_resource),
    DEVMETHOD(bus_activate_resource, bus_generic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, bus_generic_setup_intr),
    DEVMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    DEVMETHOD_END,
};

driver nexus_pcib_driver = {"pcib", nexus_pcib_methods, 1, nullptr, nullptr, 0};
driver* nexus_pcib_drivers[] = {&nexus_pcib_driver};

}  // namespace

devclass* pcib_devclass;
driver_module_data nexus_pcib_mod = {nullptr, nullptr, "nexus", nexus_pcib_drivers, 1, &pcib_devclass};
moduledata nexus_pcib_module = {"nexus/pcib", driver_module_handler, &nexus_pcib_mod};
DECLARE_MODULE(nexus_pcib, nexus_pcib_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
