// The keyboard controller as a bus: its children (the keyboard and the mouse) come from the
// hints that name it, each with instance variables irq and flags.
#pragma once

#include "dev/atkbdc/atkbdc.h"
#include "dev/bus/bus.h"

namespace rk {

enum : int { KBDC_IVAR_IRQ = 0, KBDC_IVAR_FLAGS = 1, KBDC_IVAR_VENDORID = 2, KBDC_IVAR_SERIAL = 3,
             KBDC_IVAR_LOGICALID = 4, KBDC_IVAR_COMPATID = 5 };

struct atkbdc_device {
    uint32_t flags;
    int irq;  // -1 none
    uint32_t vendorid, serial, logicalid, compatid;
};

// ENXIO unless both ports are there.
[[nodiscard]] int atkbdc_probe_unit(int unit, resource* port0, resource* port1);
// Sets up the state on the ports; 0 or ENXIO.
[[nodiscard]] int atkbdc_attach_unit(int unit, kbdc_state* sc, resource* port0, resource* port1, const kbdc_io* io);
// Adds a child for every hint entry at "atkbdcN", then at "atkbdc", unless disabled.
void atkbdc_add_hinted_children(device* dev);
device* atkbdc_add_device(device* dev, const char* name, int unit);

int atkbdc_print_child(device* bus, device* child);
int atkbdc_read_ivar(device* bus, device* child, int index, uintptr_t* val);
int atkbdc_write_ivar(device* bus, device* child, int index, uintptr_t val);

}  // namespace rk
