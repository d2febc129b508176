// The serial port of the two PCI modem cards. A card's port takes a unit past the hinted ISA
// ports, so that those keep the units their hints give them.
#include "dev/bus/hints.h"
#include "dev/pci/pcivar.h"
#include "dev/sio/siovar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/systm.h"

namespace rk {

namespace {

int sio_pci_probe(device* dev) {
    const char* desc = nullptr;
    const int rid = sio_pci_rid(static_cast<uint32_t>(pci_read_ivar_of(dev, PCI_IVAR_DEVID)), &desc);
    if (rid < 0) return ENXIO;
    device_set_desc(dev, desc);
    return sioprobe(dev, rid);
}

bool unit_taken(int unit) { return devclass_get_device(sio_devclass, unit) != nullptr; }

int sio_pci_attach(device* dev) {
    const int rid = sio_pci_rid(static_cast<uint32_t>(pci_read_ivar_of(dev, PCI_IVAR_DEVID)), nullptr);
    if (rid < 0) return ENXIO;
    int hinted = 0;
    for (int port = 0; hinted < SIO_MAX_UNITS && resource_int_value("sio", hinted, "port", &port) == 0;) hinted++;
    const int unit = device_get_unit(dev);
    const int to = sio_pci_unit(unit, hinted, unit_taken);
    if (to != unit) {
        if (to >= 0) device_printf(dev, "moving to sio%d\n", to);
        if (to < 0 || device_set_unit(dev, to) != 0) printf("error moving device %d\n", unit);
    }
    return sioattach(dev, rid);
}

device_method sio_pci_methods[] = {
    DEVMETHOD(device_probe, sio_pci_probe),
    DEVMETHOD(device_attach, sio_pci_attach),
    DEVMETHOD_END,
};

driver sio_pci_driver = {"sio", sio_pci_methods, sizeof(com_s), nullptr, nullptr, 0};
driver* sio_pci_drivers[] = {&sio_pci_driver};

}  // namespace

driver_module_data sio_pci_mod = {nullptr, nullptr, "pci", sio_pci_drivers, 1, &sio_devclass};
moduledata sio_pci_module = {"pci/sio", driver_module_handler, &sio_pci_mod};
DECLARE_MODULE(pci_sio, sio_pci_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
