// The console unit on the ISA bus: the hints' "sc" entry becomes its device, probed when a
// video adapter is there and attached into the console's screens and devices.
#include "dev/bus/bus.h"
#include "dev/bus/bus_if.h"
#include "dev/isa/isavar.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/syscons.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"

namespace rk {

namespace {

devclass* sc_devclass;

int scprobe(device* dev) {
    uintptr_t id = 0;
    if (BUS_READ_IVAR(device_get_parent(dev), dev, ISA_IVAR_LOGICALID, &id) == 0 && id != 0) return ENXIO;
    device_set_desc(dev, "System console");
    return sc_probe_unit(device_get_unit(dev), static_cast<int>(device_get_flags(dev)));
}

int scattach(device* dev) {
    return sc_attach_unit(device_get_unit(dev), static_cast<int>(device_get_flags(dev)));
}

int scresume(device* dev) { return sc_resume_unit(device_get_unit(dev)); }

device_method sc_methods[] = {
    DEVMETHOD(device_probe, scprobe),
    DEVMETHOD(device_attach, scattach),
    DEVMETHOD(device_resume, scresume),
    DEVMETHOD_END,
};

driver sc_driver = {"sc", sc_methods, 0, nullptr, nullptr, 0};
driver* sc_drivers[] = {&sc_driver};
driver_module_data sc_mod = {nullptr, nullptr, "isa", sc_drivers, 1, &sc_devclass};
moduledata sc_module = {"isa/sc", driver_module_handler, &sc_mod};

}  // namespace

DECLARE_MODULE(isa_sc, sc_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

int sc_max_unit() { return sc_devclass != nullptr ? devclass_get_maxunit(sc_devclass) : 0; }

}  // namespace rk
