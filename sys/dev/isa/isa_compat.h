// Old-style ISA drivers (a probe and an attach taking a device record) wrapped as newbus
// drivers on the ISA bus. No such driver is registered in this system; the wrapper stays for
// the day one is.
#pragma once

#include "dev/isa/isavar.h"

namespace rk {

struct isa_old_driver;

// The old device record a wrapped driver gets, filled from the child's resources.
struct isa_compat_device {
    int id_id;              // from a counter starting at 2
    isa_old_driver* id_driver;
    int id_iobase;          // -1 none
    uint32_t id_irq;        // interrupt mask (1 << line), 0 none
    int id_drq;             // -1 none
    caddr_t id_maddr;       // mapped address, null none
    int id_msize;
    int id_unit;
    int id_flags;
    int id_enabled;
    device* id_device;
};

struct isa_old_driver {
    // The I/O size (or -1 for "present, no ports"), 0 when the device is not there.
    int (*probe)(isa_compat_device* dev);
    int (*attach)(isa_compat_device* dev);
    const char* name;
    driver_intr_t intr;     // may be null
    int intr_type;          // bus_setup_intr's class
};

int isa_compat_probe(device* dev);
int isa_compat_attach(device* dev);
extern device_method isa_compat_methods[];

// Makes the newbus driver of an old one (its softc is the old device record).
void isa_compat_driver(driver* out, isa_old_driver* old);

// The old-style drivers compiled in, ended by null; this system has none.
extern isa_old_driver* const* isa_old_drivers;
// Registers a wrapper on the ISA bus class for every old driver not wrapped yet.
void isa_wrap_old_drivers();

}  // namespace rk
