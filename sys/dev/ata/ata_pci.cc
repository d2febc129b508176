// The PCI IDE controller driver "atapci": the table of known chipsets, the controller's
// channel child and the routing of its resources and interrupt (the legacy ports and
// interrupts 14 and 15, or the controller's own ranges in native mode).
#include "dev/ata/ata.h"
#include "dev/ata/ata_chipset.h"
#include "dev/bus/rman.h"
#include "dev/pci/pcivar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int ATA_BMIOADDR_RID = 0x20;

struct ata_pci_softc {
    resource* bmio;
    resource bmio_1;  // the first eight ports, channel 0's
    resource bmio_2;
    resource* irq;
    int irqcnt;
};

struct id_desc {
    uint32_t id;
    const char* desc;
};

constexpr id_desc ata_pci_ids[] = {
    {0x12308086, "Intel PIIX ATA controller"},
    {0x70108086, "Intel PIIX3 ATA controller"},
    {0x71118086, "Intel PIIX4 ATA33 controller"},
    {0x71998086, "Intel PIIX4 ATA33 controller"},
    {0x24218086, "Intel ICH0 ATA33 controller"},
    {0x24118086, "Intel ICH ATA66 controller"},
    {0x244b8086, "Intel ICH2 ATA100 controller"},
    {0x55131039, "SiS 5591 ATA33 controller"},
    {0x06461095, "CMD 646 ATA controller"},
    {0x06401095, "CMD 640 ATA controller !WARNING! buggy chip data loss possible"},
    {0x10001042, "RZ 100? ATA controller !WARNING! buggy chip data loss possible"},
    {0x10011042, "RZ 100? ATA controller !WARNING! buggy chip data loss possible"},
    {0x01021078, "Cyrix 5530 ATA controller (generic mode)"},
    {0x74091022, "AMD 756 ATA66 controller"},
    {0x4d33105a, "Promise ATA33 controller"},
    {0x4d38105a, "Promise ATA66 controller"},
    {0x4d30105a, "Promise ATA100 controller"},
};

bool is_promise(uint32_t id) { return id == 0x4d33105a || id == 0x4d38105a || id == 0x4d30105a; }

// A companion function in the same slot with that identifier and at least that revision.
bool ata_find_dev(device* dev, uint32_t id, uint32_t minrev) {
    const pci_cfg_snapshot* me = pci_cfg_of(dev);
    for (pci_child_info* info : pci_devq)
        if (info->cfg.bus == me->bus && info->cfg.slot == me->slot && pci_devid(&info->cfg) == id &&
            info->cfg.revid >= minrev)
            return true;
    return false;
}

bool legacy(device* dev) { return (pci_read_config(dev, PCIR_PROGIF, 1) & 0x80) != 0; }

}  // namespace

via_kind ata_pci_via_kind(device* dev) {
    if (ata_find_dev(dev, 0x06861106, 0) || ata_find_dev(dev, 0x05961106, 0x12)) return VIA_UDMA66;
    if (ata_find_dev(dev, 0x05961106, 0) || ata_find_dev(dev, 0x05861106, 2)) return VIA_UDMA33;
    return VIA_NONE;
}

const char* ata_pci_match(device* dev) {
    if (pci_read_config(dev, PCIR_CLASS, 1) != 1) return nullptr;
    const uint32_t id = pci_devid(pci_cfg_of(dev));
    const uint32_t rev = pci_read_config(dev, PCIR_REVID, 1);
    const uint32_t subclass = pci_read_config(dev, PCIR_SUBCLASS, 1);
    for (const id_desc& e : ata_pci_ids)
        if (e.id == id) return e.desc;
    switch (id) {
    case 0x522910b9:
        return rev >= 0x20 ? "AcerLabs Aladdin ATA33 controller" : "AcerLabs Aladdin ATA controller";
    case 0x05711106:
        if (ata_find_dev(dev, 0x05861106, 0)) return "VIA 82C586 ATA33 controller";
        if (ata_find_dev(dev, 0x05961106, 0x12)) return "VIA 82C596 ATA66 controller";
        if (ata_find_dev(dev, 0x05961106, 0)) return "VIA 82C596 ATA33 controller";
        if (ata_find_dev(dev, 0x06861106, 0)) return "VIA 82C686 ATA66 controller";
        return "VIA Apollo ATA controller";
    case 0xc6931080:
        return subclass == 1 ? "Cypress 82C693 ATA controller" : nullptr;
    case 0x00041103:
        if (rev <= 1) return "HighPoint HPT366 ATA66 controller";
        if (rev == 2) return "HighPoint HPT368 ATA66 controller";
        if (rev <= 4) return "HighPoint HPT370 ATA100 controller";
        return "Unknown revision HighPoint ATA controller";
    default:
        break;
    }
    return subclass == 1 ? "Generic PCI ATA controller" : nullptr;
}

namespace {

int ata_pci_probe(device* dev) {
    const char* desc = ata_pci_match(dev);
    if (desc == nullptr) return ENXIO;
    device_set_desc(dev, desc);
    return 0;
}

// The chips that need setting up before their channels work.
void ata_pci_chip_setup(device* dev, uint32_t id, u_int bmaddr) {
    auto rd = [dev](int reg, int w) { return pci_read_config(dev, reg, w); };
    auto wr = [dev](int reg, uint32_t v, int w) { pci_write_config(dev, reg, v, w); };
    const uint32_t rev = rd(PCIR_REVID, 1);
    if (is_promise(id) && bmaddr != 0) {
        if (id != 0x4d33105a) ata_ports.out8(bmaddr + 0x11, ata_ports.in8(bmaddr + 0x11) | 0x0a);
        ata_ports.out8(bmaddr + 0x1f, ata_ports.in8(bmaddr + 0x1f) | 0x01);
    }
    switch (id) {
    case 0x00041103:
        if (rev < 2) {
            wr(0x51, rd(0x51, 1) & ~0x80u, 1);
        } else if (rev <= 4) {
            wr(0x51, rd(0x51, 1) & ~0x02u, 1);
            wr(0x55, rd(0x55, 1) & ~0x02u, 1);
            wr(0x5a, rd(0x5a, 1) & ~0x10u, 1);
        }
        break;
    case 0x522910b9:
        wr(0x53, (rd(0x53, 1) & ~0x01u) | 0x02, 1);
        break;
    case 0x05711106:
    case 0x74091022:
        wr(0x41, rd(0x41, 1) | 0xf0, 1);
        wr(0x43, (rd(0x43, 1) & 0x90) | 0x2a, 1);
        wr(0x44, rd(0x44, 1) | 0x08, 1);
        wr(0x46, (rd(0x46, 1) & 0x0c) | 0xf0, 1);
        wr(0x60, 0x200, 2);
        wr(0x68, 0x200, 2);
        if (ata_find_dev(dev, 0x06861106, 0) || ata_find_dev(dev, 0x05961106, 0x12))
            wr(0x50, rd(0x50, 4) | 0x070f070f, 4);
        break;
    default:
        break;
    }
}

int ata_pci_attach(device* dev) {
    auto* sc = static_cast<ata_pci_softc*>(device_get_softc(dev));
    const uint32_t id = pci_devid(pci_cfg_of(dev));
    uint32_t cmd = pci_read_config(dev, PCIR_COMMAND, 2);
    const uint32_t progif = pci_read_config(dev, PCIR_PROGIF, 1);
    if ((progif & 0x80) && (cmd & PCIM_CMD_PORTEN) && !(cmd & PCIM_CMD_BUSMASTEREN)) {
        // QEMU's BIOS leaves bus mastering off on the IDE controller, which then could not DMA.
        pci_write_config(dev, PCIR_COMMAND, cmd | PCIM_CMD_BUSMASTEREN, 2);
        cmd = pci_read_config(dev, PCIR_COMMAND, 2);
    }
    if ((progif & 0x80) || is_promise(id) || id == 0x00041103) {
        if ((cmd & (PCIM_CMD_PORTEN | PCIM_CMD_BUSMASTEREN)) == (PCIM_CMD_PORTEN | PCIM_CMD_BUSMASTEREN)) {
            int rid = ATA_BMIOADDR_RID;
            sc->bmio = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
            if (sc->bmio == nullptr) device_printf(dev, "Busmastering DMA not configured\n");
        } else {
            device_printf(dev, "Busmastering DMA not enabled\n");
        }
    } else {
        device_printf(dev, "Busmastering DMA not supported\n");
    }
    if (sc->bmio != nullptr) {
        // Each channel's copy: eight ports of the controller's range.
        sc->bmio_1 = resource{};
        sc->bmio_1.r_start = sc->bmio->r_start;
        sc->bmio_1.r_end = sc->bmio->r_start + 7;
        sc->bmio_1.r_bustag = I386_BUS_SPACE_IO;
        sc->bmio_1.r_bushandle = sc->bmio_1.r_start;
        sc->bmio_2 = sc->bmio_1;
        sc->bmio_2.r_start = sc->bmio->r_start + 8;
        sc->bmio_2.r_end = sc->bmio->r_start + 15;
        sc->bmio_2.r_bushandle = sc->bmio_2.r_start;
    }
    ata_pci_chip_setup(dev, id, sc->bmio != nullptr ? sc->bmio->r_start : 0);
    if (id == 0xc6931080 && pci_cfg_of(dev)->func > 1) return 0;
    // Both channels: legacy controllers give ata0 and ata1, native ones the next free units.
    for (uintptr_t channel = 0; channel < 2; channel++) {
        int unit = (progif & 0x80) ? static_cast<int>(channel) : 2 + static_cast<int>(channel);
        device* child = device_add_child(dev, "ata", unit);
        if (child != nullptr) device_set_ivars(child, reinterpret_cast<void*>(channel));
    }
    return bus_generic_attach(dev);
}

int ata_pci_print_child(device* dev, device* child) {
    auto* ch = static_cast<ata_softc*>(device_get_softc(child));
    int n = bus_print_child_header(dev, child);
    n += printf(" at 0x%x", ch != nullptr ? ch->ioaddr : 0);
    if (legacy(dev)) n += printf(" irq %d", 14 + (ch != nullptr ? ch->channel : 0));
    return n + bus_print_child_footer(dev, child);
}

int channel_of(device* child) { return static_cast<int>(reinterpret_cast<uintptr_t>(device_get_ivars(child))); }

resource* ata_pci_alloc_resource(device* dev, device* child, int type, int* rid, u_long start, u_long end,
                                 u_long count, u_int flags) {
    auto* sc = static_cast<ata_pci_softc*>(device_get_softc(dev));
    device* parent = device_get_parent(dev);
    if (device_get_parent(child) != dev) return BUS_ALLOC_RESOURCE(parent, child, type, rid, start, end, count, flags);
    const int channel = channel_of(child);
    const bool legacy_mode = legacy(dev);
    if (type == SYS_RES_IOPORT) {
        switch (*rid) {
        case ATA_IOADDR_RID:
            if (legacy_mode) {
                u_long base = channel ? 0x170 : 0x1f0;
                return BUS_ALLOC_RESOURCE(parent, child, SYS_RES_IOPORT, rid, base, base + ATA_IOSIZE - 1, ATA_IOSIZE,
                                          flags);
            } else {
                int myrid = 0x10 + 8 * channel;
                return BUS_ALLOC_RESOURCE(parent, dev, SYS_RES_IOPORT, &myrid, start, end, ATA_IOSIZE, flags);
            }
        case ATA_ALTADDR_RID:
            if (legacy_mode) {
                u_long base = (channel ? 0x170 : 0x1f0) + ATA_ALTOFFSET;
                return BUS_ALLOC_RESOURCE(parent, child, SYS_RES_IOPORT, rid, base, base, ATA_ALTIOSIZE, flags);
            } else {
                int myrid = 0x14 + 8 * channel;
                return BUS_ALLOC_RESOURCE(parent, dev, SYS_RES_IOPORT, &myrid, start, end, ATA_ALTIOSIZE, flags);
            }
        case ATA_BMADDR_RID:
            if (sc->bmio == nullptr) return nullptr;
            return channel ? &sc->bmio_2 : &sc->bmio_1;
        default:
            return nullptr;
        }
    }
    if (type == SYS_RES_IRQ && *rid == ATA_IRQ_RID) {
        if (legacy_mode) {
            u_long irq = 14 + static_cast<u_long>(channel);
            return BUS_ALLOC_RESOURCE(parent, child, SYS_RES_IRQ, rid, irq, irq, 1, flags & ~RF_SHAREABLE);
        }
        if (sc->irqcnt++ == 0) {
            int myrid = 0;
            sc->irq = BUS_ALLOC_RESOURCE(parent, dev, SYS_RES_IRQ, &myrid, 0, ~0ul, 1, flags);
        }
        return sc->irq;
    }
    return nullptr;
}

int ata_pci_release_resource(device* dev, device* child, int type, int rid, resource* r) {
    auto* sc = static_cast<ata_pci_softc*>(device_get_softc(dev));
    device* parent = device_get_parent(dev);
    if (device_get_parent(child) != dev) return BUS_RELEASE_RESOURCE(parent, child, type, rid, r);
    const int channel = channel_of(child);
    const bool legacy_mode = legacy(dev);
    if (type == SYS_RES_IOPORT) {
        switch (rid) {
        case ATA_IOADDR_RID:
            return legacy_mode ? BUS_RELEASE_RESOURCE(parent, child, type, rid, r)
                               : BUS_RELEASE_RESOURCE(parent, dev, type, 0x10 + 8 * channel, r);
        case ATA_ALTADDR_RID:
            return legacy_mode ? BUS_RELEASE_RESOURCE(parent, child, type, rid, r)
                               : BUS_RELEASE_RESOURCE(parent, dev, type, 0x14 + 8 * channel, r);
        case ATA_BMADDR_RID:
            return 0;
        default:
            return ENOENT;
        }
    }
    if (type == SYS_RES_IRQ) {
        if (rid != ATA_IRQ_RID) return ENOENT;
        if (legacy_mode) return BUS_RELEASE_RESOURCE(parent, child, type, rid, r);
        if (--sc->irqcnt == 0) {
            int error = BUS_RELEASE_RESOURCE(parent, dev, SYS_RES_IRQ, 0, sc->irq);
            sc->irq = nullptr;
            return error;
        }
        return 0;
    }
    return EINVAL;
}

int ata_pci_setup_intr(device* dev, device* child, resource* irq, int flags, driver_intr_t intr, void* arg,
                       void** cookiep) {
    if (legacy(dev)) return BUS_SETUP_INTR(device_get_parent(dev), child, irq, flags, intr, arg, cookiep);
    return BUS_SETUP_INTR(device_get_parent(dev), dev, irq, flags, intr, arg, cookiep);
}

int ata_pci_teardown_intr(device* dev, device* child, resource* irq, void* cookie) {
    if (legacy(dev)) return BUS_TEARDOWN_INTR(device_get_parent(dev), child, irq, cookie);
    return BUS_TEARDOWN_INTR(device_get_parent(dev), dev, irq, cookie);
}

device_method ata_pci_methods[] = {
    DEVMETHOD(device_probe, ata_pci_probe),
    DEVMETHOD(device_attach, ata_pci_attach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, ata_pci_print_child),
    DEVMETHOD(bus_alloc_resource, ata_pci_alloc_resource),
    DEVMETHOD(bus_release_resource, ata_pci_release_resource),
    DEVMETHOD(bus_activate_resource, bus_generic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, ata_pci_setup_intr),
    DEVMETHOD(bus_teardown_intr, ata_pci_teardown_intr),
    DEVMETHOD_END,
};

driver ata_pci_driver = {"atapci", ata_pci_methods, sizeof(ata_pci_softc), nullptr, nullptr, 0};
driver* ata_pci_drivers[] = {&ata_pci_driver};

int ata_pcisub_probe(device* dev) {
    auto* sc = static_cast<ata_softc*>(device_get_softc(dev));
    sc->channel = channel_of(dev);
    sc->chiptype = pci_devid(pci_cfg_of(device_get_parent(dev)));
    return ata_probe(dev);
}

device_method ata_pcisub_methods[] = {
    DEVMETHOD(device_probe, ata_pcisub_probe),
    DEVMETHOD(device_attach, ata_attach),
    DEVMETHOD(device_detach, ata_detach),
    DEVMETHOD(device_resume, ata_resume),
    DEVMETHOD_END,
};

driver ata_pcisub_driver = {"ata", ata_pcisub_methods, sizeof(ata_softc), nullptr, nullptr, 0};
driver* ata_pcisub_drivers[] = {&ata_pcisub_driver};

}  // namespace

devclass* ata_pci_devclass;
driver_module_data ata_pci_mod = {nullptr, nullptr, "pci", ata_pci_drivers, 1, &ata_pci_devclass};
moduledata ata_pci_module = {"pci/atapci", driver_module_handler, &ata_pci_mod};
DECLARE_MODULE(pci_atapci, ata_pci_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

driver_module_data ata_pcisub_mod = {nullptr, nullptr, "atapci", ata_pcisub_drivers, 1, &ata_devclass};
moduledata ata_pcisub_module = {"atapci/ata", driver_module_handler, &ata_pcisub_mod};
DECLARE_MODULE(atapci_ata, ata_pcisub_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
