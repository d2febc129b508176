// The serial port on the ISA bus: a hinted port or a Plug and Play serial port or modem.
#include "chassis/crv_re.h"
#include "dev/isa/isavar.h"
#include "dev/sio/siovar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"

namespace rk {

devclass* sio_devclass;

namespace {

bool units_switched;

int sio_isa_probe(device* dev) {
    if (ISA_PNP_PROBE(device_get_parent(dev), dev, sio_ids) == ENXIO) return ENXIO;
    // This board wires its second and third ports the other way round; the hints name them
    // by the connectors, so the units are exchanged before any port is probed.
    if (!units_switched && crv_re_type == CRV_BOARD_CPV5000) {
        units_switched = true;
        switch_devices(device_get_devclass(dev), 1, 2);
    }
    return sioprobe(dev, 0);
}

int sio_isa_attach(device* dev) { return sioattach(dev, 0); }

device_method sio_isa_methods[] = {
    DEVMETHOD(device_probe, sio_isa_probe),
    DEVMETHOD(device_attach, sio_isa_attach),
    DEVMETHOD_END,
};

driver sio_isa_driver = {"sio", sio_isa_methods, sizeof(com_s), nullptr, nullptr, 0};
driver* sio_isa_drivers[] = {&sio_isa_driver};

}  // namespace

driver_module_data sio_isa_mod = {nullptr, nullptr, "isa", sio_isa_drivers, 1, &sio_devclass};
moduledata sio_isa_module = {"isa/sio", driver_module_handler, &sio_isa_mod};
DECLARE_MODULE(isa_sio, sio_isa_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
