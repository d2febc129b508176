// The FPU as a device below the nexus: found by identify, probed and attached at configuration.
#include "dev/bus/bus_if.h"
#include "i386/npx/npx.h"
#include "kern/kernel.h"

namespace rk {

namespace {

void npx_identify(driver*, device* parent) {
    if (device_find_child(parent, "npx", 0) == nullptr) (void)BUS_ADD_CHILD(parent, 0, "npx", 0);
}

int npx_dev_probe(device* dev) {
    npx_probe();
    device_set_desc(dev, "math processor");
    return 0;
}

int npx_dev_attach(device*) {
    npx_attach();
    return 0;
}

device_method npx_methods[] = {
    DEVMETHOD(device_identify, npx_identify),
    DEVMETHOD(device_probe, npx_dev_probe),
    DEVMETHOD(device_attach, npx_dev_attach),
    DEVMETHOD_END,
};

driver npx_driver = {"npx", npx_methods, 1, nullptr, nullptr, 0};
driver* npx_drivers[] = {&npx_driver};

}  // namespace

devclass* npx_devclass;
driver_module_data npx_mod = {nullptr, nullptr, "nexus", npx_drivers, 1, &npx_devclass};
moduledata npx_module = {"nexus/npx", driver_module_handler, &npx_mod};
// Before the host bridges: identify runs in registration order.
DECLARE_MODULE(nexus_npx, npx_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE - 1);

}  // namespace rk
