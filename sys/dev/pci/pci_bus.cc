// The "pci" bus driver below every host and PCI-PCI bridge: instance variables, resources and
// configuration access for its children, and their attach lines.
#include "dev/pci/pci_cfgreg.h"
#include "dev/pci/pcivar.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

pci_child_info* info_of(device* child) { return static_cast<pci_child_info*>(device_get_ivars(child)); }

int pci_new_probe(device* dev) {
    device_set_desc(dev, "PCI bus");
    pci_add_children(dev, device_get_unit(dev));
    pci_dev_init();
    return 0;
}

// The ranges of one type, "%#lx" or "%#lx-%#lx", comma-separated behind the label.
int print_ranges(resource_list* rl, int type, const char* label, const char* fmt) {
    int n = 0;
    bool first = true;
    for (resource_list_entry* e : *rl) {
        if (e->type != type) continue;
        n += printf("%s", first ? label : ",");
        first = false;
        n += printf(fmt, static_cast<u_long>(e->start));
        if (e->count > 1) n += printf(type == SYS_RES_IRQ ? "-%ld" : "-%#lx", static_cast<u_long>(e->end));
    }
    return n;
}

int pci_print_child(device* bus, device* child) {
    pci_child_info* info = info_of(child);
    int n = bus_print_child_header(bus, child);
    n += print_ranges(&info->resources, SYS_RES_IOPORT, " port ", "%#lx");
    n += print_ranges(&info->resources, SYS_RES_MEMORY, " mem ", "%#lx");
    n += print_ranges(&info->resources, SYS_RES_IRQ, " irq ", "%ld");
    if (device_get_flags(bus) != 0) n += printf(" flags %#x", device_get_flags(bus));
    n += printf(" at device %d.%d", info->cfg.slot, info->cfg.func);
    return n + bus_print_child_footer(bus, child);
}

void pci_probe_nomatch(device* bus, device* child) {
    pci_cfg_snapshot* cfg = &info_of(child)->cfg;
    char* vga = nullptr;
    const char* desc = pci_ata_match(child);
    if (desc == nullptr) desc = pci_usb_match(child);
    if (desc == nullptr) desc = vga = pci_vga_match(child);
    device_printf(bus, "<%s>", desc != nullptr ? desc : "unknown card");
    if (bootverbose || desc == nullptr) printf(" (vendor=0x%04x, dev=0x%04x)", cfg->vendor, cfg->device_id);
    printf(" at %d.%d", cfg->slot, cfg->func);
    if (cfg->intpin != 0 && cfg->intline != 255) printf(" irq %d", cfg->intline);
    printf("\n");
    if (vga != nullptr) free(vga, M_TEMP);
}

int pci_read_ivar(device* bus, device* child, int index, uintptr_t* result) {
    const pci_cfg_snapshot* c = &info_of(child)->cfg;
    switch (index) {
    case PCI_IVAR_SUBVENDOR: *result = c->subvendor; break;
    case PCI_IVAR_SUBDEVICE: *result = c->subdevice; break;
    case PCI_IVAR_VENDOR: *result = c->vendor; break;
    case PCI_IVAR_DEVICE: *result = c->device_id; break;
    case PCI_IVAR_DEVID: *result = pci_devid(c); break;
    case PCI_IVAR_CLASS: *result = c->baseclass; break;
    case PCI_IVAR_SUBCLASS: *result = c->subclass; break;
    case PCI_IVAR_PROGIF: *result = c->progif; break;
    case PCI_IVAR_REVID: *result = c->revid; break;
    case PCI_IVAR_INTPIN: *result = c->intpin; break;
    case PCI_IVAR_IRQ: *result = c->intline; break;
    case PCI_IVAR_BUS: *result = c->bus; break;
    case PCI_IVAR_SLOT: *result = c->slot; break;
    case PCI_IVAR_FUNCTION: *result = c->func; break;
    case PCI_IVAR_SECONDARYBUS: *result = c->secondarybus; break;
    case PCI_IVAR_SUBORDINATEBUS: *result = c->subordinatebus; break;
    case PCI_IVAR_HOSE: {
        uintptr_t hose = 0;
        device* above = device_get_parent(bus);
        if (above != nullptr && device_get_parent(above) != nullptr)
            (void)BUS_READ_IVAR(device_get_parent(above), above, 0, &hose);
        *result = hose;
        break;
    }
    default: return ENOENT;
    }
    return 0;
}

int pci_write_ivar(device*, device* child, int index, uintptr_t value) {
    pci_cfg_snapshot* c = &info_of(child)->cfg;
    if (index == PCI_IVAR_SECONDARYBUS) c->secondarybus = static_cast<uint8_t>(value);
    else if (index == PCI_IVAR_SUBORDINATEBUS) c->subordinatebus = static_cast<uint8_t>(value);
    else if (index >= 0 && index < PCI_IVAR_SECONDARYBUS) return EINVAL;
    else return ENOENT;
    return 0;
}

resource* pci_alloc_resource(device* bus, device* child, int type, int* rid, u_long start, u_long end,
                             u_long count, u_int flags) {
    if (device_get_parent(child) != bus)
        return BUS_ALLOC_RESOURCE(device_get_parent(bus), child, type, rid, start, end, count, flags);
    return resource_list_alloc(&info_of(child)->resources, bus, child, type, rid, start, end, count, flags);
}

int pci_release_resource(device* bus, device* child, int type, int rid, resource* r) {
    if (device_get_parent(child) != bus) return BUS_RELEASE_RESOURCE(device_get_parent(bus), child, type, rid, r);
    return resource_list_release(&info_of(child)->resources, bus, child, type, rid, r);
}

int pci_set_resource(device*, device* child, int type, int rid, u_long start, u_long count) {
    resource_list_add(&info_of(child)->resources, type, rid, static_cast<uint32_t>(start),
                      static_cast<uint32_t>(start + count - 1), static_cast<uint32_t>(count));
    return 0;
}

int pci_get_resource(device*, device* child, int type, int rid, u_long* startp, u_long* countp) {
    resource_list_entry* e = resource_list_find(&info_of(child)->resources, type, rid);
    if (e == nullptr) return ENOENT;
    if (startp != nullptr) *startp = e->start;
    if (countp != nullptr) *countp = e->count;
    return 0;
}

void pci_delete_resource(device*, device*, int, int) {
    printf("pci_delete_resource: PCI resources can not be deleted\n");
}

uint32_t pci_read_config_method(device*, device* child, int reg, int width) {
    return pci_cfgread(&info_of(child)->cfg, reg, width);
}

void pci_write_config_method(device*, device* child, int reg, uint32_t val, int width) {
    pci_cfgwrite(&info_of(child)->cfg, reg, val, width);
}

device_method pci_methods[] = {
    DEVMETHOD(device_probe, pci_new_probe),
    DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, pci_print_child),
    DEVMETHOD(bus_probe_nomatch, pci_probe_nomatch),
    DEVMETHOD(bus_read_ivar, pci_read_ivar),
    DEVMETHOD(bus_write_ivar, pci_write_ivar),
    DEVMETHOD(bus_driver_added, bus_generic_driver_added),
    DEVMETHOD(bus_alloc_resource, pci_alloc_resource),
    DEVMETHOD(bus_release_resource, pci_release_resource),
    DEVMETHOD(bus_activate_resource, bus_generic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, bus_generic_setup_intr),
    DEVMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    DEVMETHOD(bus_set_resource, pci_set_resource),
    DEVMETHOD(bus_get_resource, pci_get_resource),
    DEVMETHOD(bus_delete_resource, pci_delete_resource),
    DEVMETHOD(pci_read_config, pci_read_config_method),
    DEVMETHOD(pci_write_config, pci_write_config_method),
    DEVMETHOD_END,
};

driver pci_driver = {"pci", pci_methods, 1, nullptr, nullptr, 0};
driver* pci_drivers[] = {&pci_driver};

// Records are made once per function for the life of the system; a (re)load starts empty.
int pci_modevent(module_t, int what, void*) {
    if (what == MOD_LOAD) {
        pci_devq.init();
        pci_numdevs = 0;
    }
    return 0;
}

}  // namespace

devclass* pci_devclass;
driver_module_data pci_driver_mod = {pci_modevent, nullptr, "pcib", pci_drivers, 1, &pci_devclass};
moduledata pci_module = {"pcib/pci", driver_module_handler, &pci_driver_mod};
DECLARE_MODULE(pcib_pci, pci_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

uint32_t pci_read_config(device* child, int reg, int width) {
    return PCI_READ_CONFIG(device_get_parent(child), child, reg, width);
}

void pci_write_config(device* child, int reg, uint32_t val, int width) {
    PCI_WRITE_CONFIG(device_get_parent(child), child, reg, val, width);
}

}  // namespace rk
