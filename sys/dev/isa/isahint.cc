// The configuration hints' ISA devices: every entry "at" this bus (by unit, then any ISA bus)
// becomes a child with the ports, memory, interrupt and DMA channel the hints give.
#include "dev/bus/hints.h"
#include "dev/isa/isavar.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/systm.h"

namespace rk {

namespace {

int hint_or(const char* name, int unit, const char* what, int deflt) {
    int v = deflt;
    (void)resource_int_value(name, unit, what, &v);
    return v;
}

void isahint_add_device(device* parent, const char* name, int unit) {
    int sensitive = 0;
    if (resource_int_value(name, unit, "sensitive", &sensitive) != 0)
        (void)resource_int_value(name, -1, "sensitive", &sensitive);
    device* child = BUS_ADD_CHILD(parent, sensitive ? ISA_ORDER_SENSITIVE : ISA_ORDER_SPECULATIVE, name, unit);
    if (child == nullptr) return;
    int start = hint_or(name, unit, "port", 0), count = hint_or(name, unit, "portsize", 0);
    if (start > 0 || count > 0) (void)bus_set_resource(child, SYS_RES_IOPORT, 0, static_cast<u_long>(start),
                                                       static_cast<u_long>(count));
    start = hint_or(name, unit, "maddr", 0);
    count = hint_or(name, unit, "msize", 0);
    if (start > 0 || count > 0) (void)bus_set_resource(child, SYS_RES_MEMORY, 0, static_cast<u_long>(start),
                                                       static_cast<u_long>(count));
    if (int irq = hint_or(name, unit, "irq", 0); irq > 0)
        (void)bus_set_resource(child, SYS_RES_IRQ, 0, static_cast<u_long>(irq), 1);
    if (int drq = hint_or(name, unit, "drq", -1); drq >= 0)
        (void)bus_set_resource(child, SYS_RES_DRQ, 0, static_cast<u_long>(drq), 1);
    if (int flags = 0; resource_int_value(name, unit, "flags", &flags) == 0)
        device_set_flags(child, static_cast<uint32_t>(flags));
    if (hint_or(name, unit, "disabled", 0) != 0) device_disable(child);
}

void add_entries_at(device* parent, const char* at) {
    for (int i = resource_query_string(-1, "at", at); i != -1; i = resource_query_string(i, "at", at)) {
        const char* name = resource_query_name(i);
        if (strcmp(name, "atkbd") == 0) continue;
        isahint_add_device(parent, name, resource_query_unit(i));
    }
}

void isahint_identify(driver*, device* parent) {
    char buf[32];
    snprintf(buf, sizeof buf, "isa%d", device_get_unit(parent));
    add_entries_at(parent, buf);
    add_entries_at(parent, "isa");
}

device_method isahint_methods[] = {
    DEVMETHOD(device_identify, isahint_identify),
    DEVMETHOD_END,
};

driver isahint_driver = {"hint", isahint_methods, 1, nullptr, nullptr, 0};
driver* isahint_drivers[] = {&isahint_driver};

}  // namespace

driver_module_data isahint_mod = {nullptr, nullptr, "isa", isahint_drivers, 1, nullptr};
moduledata isahint_module = {"isa/isahint", driver_module_handler, &isahint_mod};
DECLARE_MODULE(isa_isahint, isahint_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
