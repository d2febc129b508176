// The controller's bus side: hinted children with their instance variables, and the drivers
// of the keyboard and the mouse as its children, each on the interrupt line its hint names.
#include "dev/atkbdc/atkbdc_bus.h"

#include "dev/atkbdc/atkbd.h"
#include "dev/atkbdc/psm.h"
#include "dev/bus/bus_if.h"
#include "dev/bus/hints.h"
#include "dev/bus/resource_list.h"
#include "dev/bus/rman.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {


namespace {

constexpr int INTR_TYPE_TTY = 1;

atkbdc_device* ivars_of(device* child) { return static_cast<atkbdc_device*>(device_get_ivars(child)); }

// The interrupt line of a child: shareable and active.
[[nodiscard]] int setup_child_intr(device* dev, driver_intr_t handler, void* arg, resource** irq, void** cookie) {
    int line = ivars_of(dev)->irq;
    if (line < 0) return ENXIO;
    int rid = 0;
    *irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, static_cast<u_long>(line), static_cast<u_long>(line), 1,
                              RF_SHAREABLE | RF_ACTIVE);
    if (*irq == nullptr) return ENXIO;
    if (int error = bus_setup_intr(dev, *irq, INTR_TYPE_TTY, handler, arg, cookie); error != 0) {
        (void)bus_release_resource(dev, SYS_RES_IRQ, rid, *irq);
        *irq = nullptr;
        return error;
    }
    return 0;
}

int controller_unit(device* dev) { return device_get_unit(device_get_parent(dev)); }

// --- the AT keyboard on the controller

struct atkbd_softc {
    resource* intr;
    void* ih;
};

int atkbdprobe(device* dev) {
    device_set_desc(dev, "AT Keyboard");
    return atkbd_probe_unit(device_get_unit(dev), controller_unit(dev), ivars_of(dev)->irq,
                            static_cast<int>(ivars_of(dev)->flags));
}

int atkbdattach(device* dev) {
    auto* sc = static_cast<atkbd_softc*>(device_get_softc(dev));
    kbd_dev* kbd;
    if (int error = atkbd_attach_unit(device_get_unit(dev), &kbd, controller_unit(dev), ivars_of(dev)->irq,
                                      static_cast<int>(ivars_of(dev)->flags));
        error != 0)
        return error;
    return setup_child_intr(dev, atkbd_isa_intr, kbd, &sc->intr, &sc->ih);
}

device_method atkbd_methods[] = {
    DEVMETHOD(device_probe, atkbdprobe),
    DEVMETHOD(device_attach, atkbdattach),
    DEVMETHOD_END,
};
driver atkbd_driver = {"atkbd", atkbd_methods, sizeof(atkbd_softc), nullptr, nullptr, 0};

// --- the PS/2 mouse on the controller

struct psm_child_softc {
    psm_softc psm;
    resource* intr;
    void* ih;
};

// Attach must not find the line taken after the probe has said yes.
bool psm_irq_available(void* arg) {
    auto* dev = static_cast<device*>(arg);
    auto line = static_cast<u_long>(ivars_of(dev)->irq);
    int rid = 0;
    resource* r = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, line, line, 1, RF_SHAREABLE | RF_ACTIVE);
    if (r == nullptr) return false;
    (void)bus_release_resource(dev, SYS_RES_IRQ, rid, r);
    return true;
}

int psm_probe(device* dev) {
    auto* sc = static_cast<psm_child_softc*>(device_get_softc(dev));
    kbdc_state* kbdc = atkbdc_open(controller_unit(dev));
    if (kbdc == nullptr || ivars_of(dev)->irq < 0) return ENXIO;
    device_set_desc(dev, "PS/2 Mouse");
    const psm_irq_check irq = {ivars_of(dev)->irq, psm_irq_available, dev};
    return psmprobe(&sc->psm, kbdc, device_get_unit(dev), static_cast<int>(ivars_of(dev)->flags), &irq);
}

int psm_attach(device* dev) {
    auto* sc = static_cast<psm_child_softc*>(device_get_softc(dev));
    psmattach(&sc->psm);
    if (setup_child_intr(dev, psmintr, &sc->psm, &sc->intr, &sc->ih) != 0)
        device_printf(dev, "could not activate interrupt\n");
    return 0;
}

device_method psm_methods[] = {
    DEVMETHOD(device_probe, psm_probe),
    DEVMETHOD(device_attach, psm_attach),
    DEVMETHOD_END,
};
driver psm_driver = {"psm", psm_methods, sizeof(psm_child_softc), nullptr, nullptr, 0};

driver* atkbdc_children[] = {&atkbd_driver, &psm_driver};

}  // namespace

devclass* atkbd_devclass;
driver_module_data atkbd_mod = {nullptr, nullptr, "atkbdc", atkbdc_children, 2, &atkbd_devclass};
moduledata atkbd_module = {"atkbdc/atkbd", driver_module_handler, &atkbd_mod};
DECLARE_MODULE(atkbdc_children, atkbd_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

int atkbdc_probe_unit(int, resource* port0, resource* port1) {
    return port0 != nullptr && port1 != nullptr ? 0 : ENXIO;
}

int atkbdc_attach_unit(int, kbdc_state* sc, resource* port0, resource* port1, const kbdc_io* io) {
    if (port0 == nullptr || port1 == nullptr) return ENXIO;
    sc->port0 = port0;
    sc->port1 = port1;
    atkbdc_setup(sc, io);
    return 0;
}

device* atkbdc_add_device(device* dev, const char* name, int unit) {
    int disabled = 0;
    if (resource_int_value(name, unit, "disabled", &disabled) == 0 && disabled != 0) return nullptr;
    auto* ivars = static_cast<atkbdc_device*>(malloc(sizeof(atkbdc_device), M_ATKBDDEV, M_NOWAIT | M_ZERO));
    if (ivars == nullptr) return nullptr;
    device* child = device_add_child(dev, name, unit);
    if (child == nullptr) {
        free(ivars, M_ATKBDDEV);
        return nullptr;
    }
    int irq = -1, flags = 0;
    (void)resource_int_value(name, unit, "irq", &irq);
    (void)resource_int_value(name, unit, "flags", &flags);
    ivars->irq = irq;
    ivars->flags = static_cast<uint32_t>(flags);
    device_set_ivars(child, ivars);
    return child;
}

void atkbdc_add_hinted_children(device* dev) {
    const char* names[] = {device_get_nameunit(dev), device_get_name(dev)};
    for (const char* at : names) {
        for (int i = resource_query_string(-1, "at", at); i >= 0; i = resource_query_string(i, "at", at))
            (void)atkbdc_add_device(dev, resource_query_name(i), resource_query_unit(i));
    }
}

int atkbdc_print_child(device* bus, device* child) {
    const atkbdc_device* ivar = ivars_of(child);
    int n = bus_print_child_header(bus, child);
    if (ivar->flags != 0) n += printf(" flags 0x%x", ivar->flags);
    if (ivar->irq != -1) n += printf(" irq %d", ivar->irq);
    return n + bus_print_child_footer(bus, child);
}

int atkbdc_read_ivar(device*, device* child, int index, uintptr_t* val) {
    const atkbdc_device* ivar = ivars_of(child);
    switch (index) {
    case KBDC_IVAR_IRQ: *val = static_cast<uintptr_t>(ivar->irq); return 0;
    case KBDC_IVAR_FLAGS: *val = ivar->flags; return 0;
    case KBDC_IVAR_VENDORID: *val = ivar->vendorid; return 0;
    case KBDC_IVAR_SERIAL: *val = ivar->serial; return 0;
    case KBDC_IVAR_LOGICALID: *val = ivar->logicalid; return 0;
    case KBDC_IVAR_COMPATID: *val = ivar->compatid; return 0;
    default: return ENOENT;
    }
}

int atkbdc_write_ivar(device*, device* child, int index, uintptr_t val) {
    atkbdc_device* ivar = ivars_of(child);
    switch (index) {
    case KBDC_IVAR_IRQ: ivar->irq = static_cast<int>(val); return 0;
    case KBDC_IVAR_FLAGS: ivar->flags = static_cast<uint32_t>(val); return 0;
    case KBDC_IVAR_VENDORID: ivar->vendorid = static_cast<uint32_t>(val); return 0;
    case KBDC_IVAR_SERIAL: ivar->serial = static_cast<uint32_t>(val); return 0;
    case KBDC_IVAR_LOGICALID: ivar->logicalid = static_cast<uint32_t>(val); return 0;
    case KBDC_IVAR_COMPATID: ivar->compatid = static_cast<uint32_t>(val); return 0;
    default: return ENOENT;
    }
}

}  // namespace rk
