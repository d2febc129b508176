// The root of the device tree and the module events that add drivers to bus classes.
#include "dev/bus/bus_if.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

device* root_bus;
devclass* root_devclass;

namespace {

int root_print_child(device*, device*) { return 0; }

int root_setup_intr(device*, device*, resource*, int, driver_intr_t, void*, void**) {
    panic("root_setup_intr");
}

device_method root_methods[] = {
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, root_print_child),
    DEVMETHOD(bus_read_ivar, bus_generic_read_ivar),
    DEVMETHOD(bus_write_ivar, bus_generic_write_ivar),
    DEVMETHOD(bus_setup_intr, root_setup_intr),
    DEVMETHOD_END,
};

driver root_driver = {"root", root_methods, 1, nullptr, nullptr, 0};

int root_bus_load() {
    if (root_bus != nullptr) return 0;
    if (root_driver.ops == nullptr) compile_methods(&root_driver);
    device* dev = make_device(nullptr, "root", 0);
    if (dev == nullptr) return ENOMEM;
    if (int error = device_set_driver(dev, &root_driver); error != 0) {
        if (dev->dc != nullptr) devclass_delete_device(dev->dc, dev);
        free(dev, M_BUS);
        return error;
    }
    device_set_desc(dev, "System root bus");
    dev->state = DS_ATTACHED;
    root_bus = dev;
    root_devclass = devclass_find("root");
    return 0;
}

}  // namespace

int root_bus_module_handler(module_t, int what, void*) {
    if (what == MOD_LOAD) return root_bus_load();
    if (what == MOD_SHUTDOWN && root_bus != nullptr) (void)device_shutdown(root_bus);
    return 0;
}

namespace {
moduledata root_bus_module = {"rootbus", root_bus_module_handler, nullptr};
}
// Before any driver module adds itself to a bus class.
DECLARE_MODULE(rootbus, root_bus_module, STARTUP_KLD, STARTUP_ORDER_ANY);

void root_bus_configure() {
    for (device* child : root_bus->children) (void)device_probe_and_attach(child);
}

int driver_module_handler(module_t mod, int what, void* arg) {
    auto* dmd = static_cast<driver_module_data*>(arg);
    devclass* bus_devclass = devclass_create(dmd->busname);
    if (bus_devclass == nullptr) return ENOMEM;
    int error = 0;
    switch (what) {
    case MOD_LOAD:
        if (dmd->chainevh != nullptr) error = dmd->chainevh(mod, what, dmd->chainarg);
        for (int i = 0; error == 0 && i < dmd->driver_count; i++)
            error = devclass_add_driver(bus_devclass, dmd->drivers[i]);
        if (error == 0 && dmd->driver_count > 0 && dmd->devclass_out != nullptr)
            *dmd->devclass_out = devclass_create(dmd->drivers[0]->name);
        return error;
    case MOD_UNLOAD:
        for (int i = 0; error == 0 && i < dmd->driver_count; i++)
            error = devclass_delete_driver(bus_devclass, dmd->drivers[i]);
        if (error == 0 && dmd->chainevh != nullptr) error = dmd->chainevh(mod, what, dmd->chainarg);
        return error;
    default:
        return 0;
    }
}

}  // namespace rk
