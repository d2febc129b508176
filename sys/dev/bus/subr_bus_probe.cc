// Choosing a driver for a device by its probe bids, attaching and detaching, busy counts, and
// the attach-time printing. A probe that refuses leaves nothing behind on the device.
#include "dev/bus/bus_if.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

// Runs candidate's probe on child, with child in the candidate's class for the call when
// it has none of its own; a refused or failed candidate leaves no driver.
int probe_with(device* child, driver* candidate, bool had_class) {
    if (device_set_driver(child, candidate) != 0) return ENXIO;
    if (!had_class) (void)device_set_devclass(child, candidate->name);
    int result = DEVICE_PROBE(child);
    if (!had_class) (void)device_set_devclass(child, nullptr);
    if (result > 0) (void)device_set_driver(child, nullptr);
    return result;
}

int device_print_child(device* bus, device* child) {
    if (device_is_alive(child)) return BUS_PRINT_CHILD(bus, child);
    return device_printf(child, " not found\n");
}

}  // namespace

int device_probe_child(device* bus, device* child) {
    devclass* dc = bus->dc;
    if (dc == nullptr) panic("device_probe_child: parent device has no devclass");
    if (child->state == DS_ALIVE) return 0;
    bool had_class = child->dc != nullptr;
    driver* best = nullptr;
    int best_bid = 0;
    for (driverlink* dl : dc->drivers) {
        driver* drv = dl->drv;
        if (had_class && strcmp(drv->name, child->dc->name) != 0) continue;
        int result = probe_with(child, drv, had_class);
        if (result == 0) {
            best = drv;
            best_bid = 0;
            break;
        }
        // Among equal bids the first in list order keeps the lead.
        if (result < 0 && (best == nullptr || result > best_bid)) {
            best = drv;
            best_bid = result;
        }
    }
    if (best == nullptr) return ENXIO;
    if (child->dc == nullptr) (void)device_set_devclass(child, best->name);
    int error = device_set_driver(child, best);
    if (error != 0) return error;
    // The winner's probe runs again so that the description and settings are its own.
    if (best_bid < 0) (void)DEVICE_PROBE(child);
    child->state = DS_ALIVE;
    return 0;
}

int device_probe_and_attach(device* dev) {
    device* bus = dev->parent;
    if (dev->state != DS_NOTPRESENT) return 0;
    if (!device_is_enabled(dev)) {
        if (bootverbose) {
            device_print_prettyname(dev);
            printf("not probed (disabled)\n");
        }
        return 0;
    }
    if (bus == nullptr) return ENXIO;
    bool had_class = dev->dc != nullptr;
    int error = device_probe_child(bus, dev);
    if (error != 0) {
        if (!(dev->flags & DF_DONENOMATCH)) {
            BUS_PROBE_NOMATCH(bus, dev);
            dev->flags |= DF_DONENOMATCH;
        }
        return error;
    }
    if (!device_is_quiet(dev)) device_print_child(bus, dev);
    error = DEVICE_ATTACH(dev);
    if (error != 0) {
        printf("device_probe_and_attach: %s%d attach returned %d\n", dev->drv->name, dev->unit, error);
        if (!had_class) (void)device_set_devclass(dev, nullptr);
        (void)device_set_driver(dev, nullptr);
        dev->state = DS_NOTPRESENT;
        return error;
    }
    dev->state = DS_ATTACHED;
    return 0;
}

int device_detach(device* dev) {
    if (dev->state == DS_BUSY) return EBUSY;
    if (dev->state != DS_ATTACHED) return 0;
    int error = DEVICE_DETACH(dev);
    if (error != 0) return error;
    device_printf(dev, "detached\n");
    if (dev->parent != nullptr) BUS_CHILD_DETACHED(dev->parent, dev);
    if (!(dev->flags & DF_FIXEDCLASS)) devclass_delete_device(dev->dc, dev);
    dev->state = DS_NOTPRESENT;
    (void)device_set_driver(dev, nullptr);
    return 0;
}

int device_shutdown(device* dev) {
    if (dev->state < DS_ATTACHED) return 0;
    return DEVICE_SHUTDOWN(dev);
}

void device_busy(device* dev) {
    if (dev->state < DS_ATTACHED) panic("device_busy: called for unattached device");
    if (dev->busy == 0 && dev->parent != nullptr) device_busy(dev->parent);
    dev->busy++;
    dev->state = DS_BUSY;
}

void device_unbusy(device* dev) {
    if (dev->state != DS_BUSY) panic("device_unbusy: called for non-busy device");
    if (--dev->busy == 0) {
        if (dev->parent != nullptr) device_unbusy(dev->parent);
        dev->state = DS_ATTACHED;
    }
}

int device_print_prettyname(device* dev) {
    const char* name = device_get_name(dev);
    if (name == nullptr) return printf("unknown: ");
    return printf("%s%d: ", name, dev->unit);
}

int device_printf(device* dev, const char* fmt, ...) {
    int n = device_print_prettyname(dev);
    va_list ap;
    va_start(ap, fmt);
    n += vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int bus_print_child_header(device*, device* child) {
    if (child->desc != nullptr) return device_printf(child, "<%s>", child->desc);
    return printf("%s", child->nameunit != nullptr ? child->nameunit : "unknown");
}

int bus_print_child_footer(device* bus, device*) {
    return printf(" on %s\n", bus->nameunit != nullptr ? bus->nameunit : "unknown");
}

}  // namespace rk
