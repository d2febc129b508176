// The VGA on the ISA bus: a hinted device "vga" that the adapter probe finds from the BIOS data,
// with the adapter's ports and memory recorded as its resources. A Plug and Play card is
// another driver's.
#include "dev/bus/resource_list.h"
#include "dev/bus/rman.h"
#include "dev/fb/vgareg.h"
#include "dev/isa/isavar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"

namespace rk {

namespace {

int isavga_probe(device* dev) {
    if (isa_get_logicalid(dev) != 0) return ENXIO;
    device_set_desc(dev, "Generic ISA VGA");
    vid_adapter adp{};
    if (int error = vga_probe_unit(device_get_unit(dev), &adp, static_cast<int>(device_get_flags(dev))); error != 0)
        return error;
    if (adp.va_io_size > 0)
        (void)bus_set_resource(dev, SYS_RES_IOPORT, 0, static_cast<u_long>(adp.va_io_base),
                               static_cast<u_long>(adp.va_io_size));
    if (adp.va_mem_size > 0)
        (void)bus_set_resource(dev, SYS_RES_MEMORY, 0, adp.va_mem_base, static_cast<u_long>(adp.va_mem_size));
    return 0;
}

int isavga_attach(device* dev) {
    int rid = 0;
    resource* port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 0, RF_ACTIVE | RF_SHAREABLE);
    rid = 0;
    resource* mem = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 0, RF_ACTIVE | RF_SHAREABLE);
    vid_adapter* adp = nullptr;
    int error = vga_attach_unit(device_get_unit(dev), &adp, static_cast<int>(device_get_flags(dev)));
    if (error != 0) {
        if (port != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, port);
        if (mem != nullptr) (void)bus_release_resource(dev, SYS_RES_MEMORY, 0, mem);
        return error;
    }
    if (bootverbose) {
        if (video_switch* sw = vidsw_of(adp); sw != nullptr) (void)sw->diag(adp, bootverbose);
    }
    return 0;
}

device_method isavga_methods[] = {
    DEVMETHOD(device_probe, isavga_probe),
    DEVMETHOD(device_attach, isavga_attach),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD_END,
};

driver isavga_driver = {"vga", isavga_methods, 1, nullptr, nullptr, 0};
driver* isavga_drivers[] = {&isavga_driver};

}  // namespace

devclass* isavga_devclass;
driver_module_data isavga_mod = {nullptr, nullptr, "isa", isavga_drivers, 1, &isavga_devclass};
moduledata isavga_module = {"isa/vga", driver_module_handler, &isavga_mod};
DECLARE_MODULE(isa_vga, isavga_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
