// The keyboard controller on the ISA bus at its hinted ports, with its hinted children (the AT
// keyboard and the PS/2 mouse), and the PC's side of both: port access and the BIOS's
// typematic values.
#include "dev/atkbdc/atkbd.h"
#include "dev/atkbdc/atkbdc.h"
#include "dev/atkbdc/atkbdc_bus.h"
#include "dev/atkbdc/psm.h"
#include "dev/bus/bus_if.h"
#include "dev/bus/hints.h"
#include "dev/bus/resource_list.h"
#include "dev/bus/rman.h"
#include "i386/base/cpufunc.h"
#include "i386/bios/vm86.h"
#include "i386/pmap/pmap_const.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

uint16_t data_port = 0x60;
constexpr uint16_t STATUS_PORT_OFFSET = 4;

uint8_t isa_in_data(void*) { return inb(data_port); }
uint8_t isa_in_status(void*) { return inb(static_cast<uint16_t>(data_port + STATUS_PORT_OFFSET)); }
void isa_out_data(void*, uint8_t v) { outb(data_port, v); }
void isa_out_command(void*, uint8_t v) { outb(static_cast<uint16_t>(data_port + STATUS_PORT_OFFSET), v); }
void isa_delay(void*, int usec) { DELAY(usec); }

const kbdc_io isa_io = {isa_in_data, isa_in_status, isa_out_data, isa_out_command, isa_delay, nullptr};

constexpr uint32_t ATKBDC_PNP_ID = 0x0303d041;
constexpr int ISA_IVAR_LOGICALID = 14;  // the ISA bus's instance variable of a Plug and Play id

// --- the controller on the ISA bus

[[nodiscard]] int alloc_ports(device* dev, resource** port0, resource** port1) {
    int rid = 0;
    *port0 = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
    if (*port0 == nullptr) return ENXIO;
    u_long start, count;
    if (bus_get_resource(dev, SYS_RES_IOPORT, 1, &start, &count) != 0 &&
        bus_set_resource(dev, SYS_RES_IOPORT, 1, (*port0)->r_start + STATUS_PORT_OFFSET, 1) != 0) {
        (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, *port0);
        return ENXIO;
    }
    rid = 1;
    *port1 = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
    if (*port1 == nullptr) {
        (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, *port0);
        return ENXIO;
    }
    return 0;
}

void release_ports(device* dev, resource* port0, resource* port1) {
    (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, port0);
    (void)bus_release_resource(dev, SYS_RES_IOPORT, 1, port1);
}

int atkbdc_probe(device* dev) {
    uintptr_t id = 0;
    if (BUS_READ_IVAR(device_get_parent(dev), dev, ISA_IVAR_LOGICALID, &id) == 0 && id != 0 && id != ATKBDC_PNP_ID)
        return ENXIO;
    device_set_desc(dev, "Keyboard controller (i8042)");
    resource *port0, *port1;
    if (int error = alloc_ports(dev, &port0, &port1); error != 0) return error;
    int error = atkbdc_probe_unit(device_get_unit(dev), port0, port1);
    release_ports(dev, port0, port1);
    return error;
}

int atkbdc_attach(device* dev) {
    int unit = device_get_unit(dev);
    kbdc_state* sc = atkbdc_get_softc(unit);
    if (sc == nullptr) return ENOMEM;
    resource *port0, *port1;
    if (alloc_ports(dev, &port0, &port1) != 0) return ENXIO;
    data_port = static_cast<uint16_t>(port0->r_start);
    if (int error = atkbdc_attach_unit(unit, sc, port0, port1, &isa_io); error != 0) {
        release_ports(dev, port0, port1);
        return error;
    }
    *static_cast<kbdc_state**>(device_get_softc(dev)) = sc;
    atkbdc_add_hinted_children(dev);
    return bus_generic_attach(dev);
}

device_method atkbdc_methods[] = {
    DEVMETHOD(device_probe, atkbdc_probe),
    DEVMETHOD(device_attach, atkbdc_attach),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, atkbdc_print_child),
    DEVMETHOD(bus_read_ivar, atkbdc_read_ivar),
    DEVMETHOD(bus_write_ivar, atkbdc_write_ivar),
    DEVMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    DEVMETHOD(bus_release_resource, bus_generic_release_resource),
    DEVMETHOD(bus_activate_resource, bus_generic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, bus_generic_setup_intr),
    DEVMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    DEVMETHOD_END,
};

driver atkbdc_driver = {"atkbdc", atkbdc_methods, sizeof(kbdc_state*), nullptr, nullptr, 0};
driver* atkbdc_drivers[] = {&atkbdc_driver};

}  // namespace

devclass* atkbdc_devclass;
driver_module_data atkbdc_mod = {nullptr, nullptr, "isa", atkbdc_drivers, 1, &atkbdc_devclass};
moduledata atkbdc_module = {"isa/atkbdc", driver_module_handler, &atkbdc_mod};
DECLARE_MODULE(isa_atkbdc, atkbdc_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

const kbdc_io* atkbdc_port_io(int port) {
    data_port = static_cast<uint16_t>(port);
    return &isa_io;
}

// INT 15h C0h: system configuration; INT 16h 09h: keyboard functionality; INT 16h 0306h: the
// typematic delay and rate codes.
int atkbd_bios_typematic(int* delay_code, int* rate_code) {
    vm86frame vmf{};
    vmf.vmf_eax = 0xc000;
    if (vm86_intcall(0x15, &vmf) != 0 || (vmf.vmf_eflags & 1) || (vmf.vmf_eax & 0xff00) != 0) return ENODEV;
    uint32_t table = ((vmf.vmf_es & 0xffff) << 4) + (vmf.vmf_ebx & 0xffff);
    if (table + 6 >= 0x100000) return ENODEV;
    auto* p = reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(KERNBASE + table));
    if (!(p[6] & 0x40)) return ENODEV;
    vmf = vm86frame{};
    vmf.vmf_eax = 0x0900;
    if (vm86_intcall(0x16, &vmf) != 0 || !(vmf.vmf_eax & 0x08)) return ENODEV;
    vmf = vm86frame{};
    vmf.vmf_eax = 0x0306;
    if (vm86_intcall(0x16, &vmf) != 0) return ENODEV;
    *delay_code = (vmf.vmf_ebx >> 8) & 0xff;
    *rate_code = vmf.vmf_ebx & 0xff;
    return 0;
}

}  // namespace rk
