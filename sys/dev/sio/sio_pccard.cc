// The serial port on a PC card (a modem): the ports and interrupt the card manager assigned.
// A card's UART is not put through the probe's loopback tests.
#include "dev/bus/bus_if.h"
#include "dev/sio/siovar.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"

namespace rk {

namespace {

int sio_pccard_probe(device* dev) {
    device_set_flags(dev, device_get_flags(dev) | SIO_FLAG_NOPROBE);
    return sioprobe(dev, 0);
}

int sio_pccard_attach(device* dev) { return sioattach(dev, 0); }

int sio_pccard_detach(device* dev) { return siodetach(dev); }

device_method sio_pccard_methods[] = {
    DEVMETHOD(device_probe, sio_pccard_probe),
    DEVMETHOD(device_attach, sio_pccard_attach),
    DEVMETHOD(device_detach, sio_pccard_detach),
    DEVMETHOD_END,
};

driver sio_pccard_driver = {"sio", sio_pccard_methods, sizeof(com_s), nullptr, nullptr, 0};
driver* sio_pccard_drivers[] = {&sio_pccard_driver};

}  // namespace

driver_module_data sio_pccard_mod = {nullptr, nullptr, "pccard", sio_pccard_drivers, 1, &sio_devclass};
moduledata sio_pccard_module = {"pccard/sio", driver_module_handler, &sio_pccard_mod};
DECLARE_MODULE(pccard_sio, sio_pccard_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
