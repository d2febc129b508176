// The old-style PCI driver interface: a probe/attach pair driven through a driver record of
// their own on the PCI bus class, and tag-based configuration, mapping and interrupt access.
#include "dev/pci/pci_compat.h"

#include "dev/bus/bus.h"
#include "dev/bus/rman.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

extern devclass* pci_devclass;

namespace {

const pci_compat_driver* compat_of(device* dev) {
    return static_cast<const pci_compat_driver*>(device_get_driver(dev)->priv);
}

// Bids below a driver that claims the function outright (0 or higher wins).
constexpr int COMPAT_PROBE_BID = -200;

int pci_compat_probe(device* dev) {
    const pci_compat_driver* dvp = compat_of(dev);
    if (dvp->probe == nullptr) return ENXIO;
    pci_tag tag = pci_cfg_of(dev);
    const char* desc = dvp->probe(tag, pci_devid(tag));
    if (desc == nullptr) return ENXIO;
    device_set_desc_copy(dev, desc);
    return COMPAT_PROBE_BID;
}

int pci_compat_attach(device* dev) {
    const pci_compat_driver* dvp = compat_of(dev);
    u_int unit = static_cast<u_int>(device_get_unit(dev));
    if (dvp->count != nullptr && unit > *dvp->count) *dvp->count = unit;
    if (dvp->attach != nullptr) dvp->attach(pci_cfg_of(dev), static_cast<int>(unit));
    return 0;
}

device_method pci_compat_methods[] = {
    DEVMETHOD(device_probe, pci_compat_probe),
    DEVMETHOD(device_attach, pci_compat_attach),
    DEVMETHOD_END,
};

// Size of the device's private area: the old-style driver keeps its own records.
constexpr size_t COMPAT_SOFTC = 4;

}  // namespace

int compat_pci_handler(module_t, int what, void* arg) {
    auto* dvp = static_cast<pci_compat_driver*>(arg);
    switch (what) {
    case MOD_LOAD: {
        auto* drv = static_cast<driver*>(malloc(sizeof(driver), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (drv == nullptr) return ENOMEM;
        drv->name = dvp->name;
        drv->methods = pci_compat_methods;
        drv->softc = COMPAT_SOFTC;
        drv->priv = dvp;
        if (pci_devclass == nullptr) pci_devclass = devclass_create("pci");
        return devclass_add_driver(pci_devclass, drv);
    }
    case MOD_UNLOAD:
        printf("%s: module unload not supported!\n", dvp->name);
        return EOPNOTSUPP;
    default:
        return 0;
    }
}

uint32_t pci_conf_read(pci_tag tag, int reg) { return pci_read_config(tag->dev, reg, 4); }

void pci_conf_write(pci_tag tag, int reg, uint32_t value) { pci_write_config(tag->dev, reg, value, 4); }

int pci_map_port(pci_tag tag, int reg, uint16_t* port) {
    int rid = reg;
    resource* r = bus_alloc_resource(tag->dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
    if (r == nullptr) return 0;
    *port = static_cast<uint16_t>(r->r_start);
    return 1;
}

int pci_map_mem(pci_tag tag, int reg, vm_offset_t* va, vm_paddr_t* pa) {
    int rid = reg;
    resource* r = bus_alloc_resource(tag->dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, RF_ACTIVE);
    if (r == nullptr) return 0;
    *va = static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(r->r_virtual));
    *pa = r->r_start;
    return 1;
}

int pci_map_int_right(pci_tag tag, void (*handler)(void*), void* arg, int intr_class, int flags) {
    if (tag->intpin == 0) return 1;
    int rid = 0;
    u_int rflags = RF_ACTIVE | ((flags & PCI_INT_EXCLUSIVE) != 0 ? 0 : RF_SHAREABLE);
    resource* irq = bus_alloc_resource(tag->dev, SYS_RES_IRQ, &rid, tag->intline, tag->intline, 1, rflags);
    if (irq == nullptr) {
        printf("pci_map_int: can't allocate interrupt\n");
        return 0;
    }
    int type = ((flags & PCI_INT_FAST) != 0 ? 0x80 : 0) | intr_class;
    void* cookie = nullptr;
    device* dev = tag->dev;
    return BUS_SETUP_INTR(device_get_parent(dev), dev, irq, type, handler, arg, &cookie) == 0 ? 1 : 0;
}

int pci_map_int(pci_tag tag, void (*handler)(void*), void* arg, int intr_class) {
    return pci_map_int_right(tag, handler, arg, intr_class, 0);
}

int pci_unmap_int(pci_tag) { return 0; }

pci_tag pci_get_parent_from_tag(pci_tag tag) {
    for (pci_child_info* info : pci_devq) {
        pci_cfg_snapshot* c = &info->cfg;
        if (c->baseclass != PCIC_BRIDGE) continue;
        if (tag->bus == 0 && c->bus == 0 && c->subclass == PCIS_BRIDGE_HOST) return c;
        if (tag->bus != 0 && c->subclass == PCIS_BRIDGE_PCI && c->secondarybus == tag->bus) return c;
    }
    return nullptr;
}

int pci_get_bus_from_tag(pci_tag tag) { return tag->bus; }

}  // namespace rk
