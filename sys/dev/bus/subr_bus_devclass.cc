// Device classes: the unit table of one kind of device and the drivers a bus class offers its
// children. A unit table only grows, in steps of four, so a unit once given has a slot.
#include "dev/bus/bus_if.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

Tailq<devclass, &devclass::link> devclasses;

// Room for "name" and any int.
size_t nameunit_size(const devclass* dc) { return strlen(dc->name) + 12; }

bool unit_taken(const devclass* dc, int unit) {
    return unit >= 0 && unit < dc->maxunit && dc->devices[unit] != nullptr;
}

// Grows the table so that unit has a slot; ENOMEM changes nothing.
int grow_units(devclass* dc, int unit) {
    if (unit < dc->maxunit) return 0;
    if (unit > 0x100000) return ENOMEM;  // beyond any table this machine could hold
    int newsize = (unit + 4) & ~3;
    auto* table = static_cast<device**>(malloc(newsize * sizeof(device*), M_BUS, M_NOWAIT | M_ZERO));
    if (table == nullptr) return ENOMEM;
    if (dc->devices != nullptr) {
        memcpy(table, dc->devices, dc->maxunit * sizeof(device*));
        free(dc->devices, M_BUS);
    }
    dc->devices = table;
    dc->maxunit = newsize;
    return 0;
}

// The unit a device asking for *unitp gets: the lowest free one for -1, the next free one
// above a taken one.
int devclass_alloc_unit(devclass* dc, int* unitp) {
    int unit = *unitp;
    if (unit < -1) return EINVAL;
    if (unit == -1) {
        unit = 0;
        while (unit_taken(dc, unit)) unit++;
    } else if (unit_taken(dc, unit)) {
        if (bootverbose)
            printf("%s-: %s%d exists, using next available unit number\n", dc->name, dc->name, unit);
        while (unit_taken(dc, unit)) unit++;
    }
    int error = grow_units(dc, unit);
    if (error != 0) return error;
    *unitp = unit;
    return 0;
}

driverlink* find_link(devclass* dc, driver* drv) {
    for (driverlink* dl : dc->drivers)
        if (dl->drv == drv) return dl;
    return nullptr;
}

devclass* devclass_find_internal(const char* name, bool create) {
    if (name == nullptr) return nullptr;
    for (devclass* dc : devclasses)
        if (strcmp(dc->name, name) == 0) return dc;
    if (!create) return nullptr;
    size_t len = strlen(name);
    auto* dc = static_cast<devclass*>(malloc(sizeof(devclass) + len + 1, M_BUS, M_NOWAIT | M_ZERO));
    if (dc == nullptr) return nullptr;
    dc->drivers.init();
    dc->name = reinterpret_cast<char*>(dc + 1);
    memcpy(dc->name, name, len + 1);
    devclasses.insert_tail(dc);
    return dc;
}

}  // namespace

devclass* devclass_create(const char* name) { return devclass_find_internal(name, true); }
devclass* devclass_find(const char* name) { return devclass_find_internal(name, false); }

int devclass_add_driver(devclass* busclass, driver* drv) {
    auto* dl = static_cast<driverlink*>(malloc(sizeof(driverlink), M_BUS, M_NOWAIT | M_ZERO));
    if (dl == nullptr) return ENOMEM;
    if (drv->ops == nullptr) compile_methods(drv);
    (void)devclass_find_internal(drv->name, true);
    dl->drv = drv;
    busclass->drivers.insert_tail(dl);
    drv->refs++;
    // Buses already attached probe their not-present children with the new driver at once.
    for (int i = 0; i < busclass->maxunit; i++)
        if (busclass->devices[i] != nullptr) BUS_DRIVER_ADDED(busclass->devices[i], drv);
    return 0;
}

int devclass_delete_driver(devclass* busclass, driver* drv) {
    devclass* dc = devclass_find(drv->name);
    if (dc == nullptr) return 0;
    driverlink* dl = find_link(busclass, drv);
    if (dl == nullptr) return ENOENT;
    for (int i = 0; i < dc->maxunit; i++) {
        device* dev = dc->devices[i];
        if (dev == nullptr || dev->drv != drv || dev->parent == nullptr || dev->parent->dc != busclass)
            continue;
        int error = device_detach(dev);
        if (error != 0) return error;
        (void)device_set_driver(dev, nullptr);
    }
    busclass->drivers.remove(dl);
    free(dl, M_BUS);
    if (--drv->refs == 0) free_methods(drv);
    return 0;
}

driver* devclass_find_driver(devclass* dc, const char* name) {
    for (driverlink* dl : dc->drivers)
        if (strcmp(dl->drv->name, name) == 0) return dl->drv;
    return nullptr;
}

const char* devclass_get_name(devclass* dc) { return dc->name; }

device* devclass_get_device(devclass* dc, int unit) {
    if (dc == nullptr || unit < 0 || unit >= dc->maxunit) return nullptr;
    return dc->devices[unit];
}

void* devclass_get_softc(devclass* dc, int unit) {
    device* dev = devclass_get_device(dc, unit);
    return dev != nullptr ? dev->softc : nullptr;
}

int devclass_get_devices(devclass* dc, device*** listp, int* countp) {
    int count = 0;
    for (int i = 0; i < dc->maxunit; i++) count += dc->devices[i] != nullptr;
    auto* list = static_cast<device**>(malloc((count + 1) * sizeof(device*), M_TEMP, M_NOWAIT | M_ZERO));
    if (list == nullptr) return ENOMEM;
    int n = 0;
    for (int i = 0; i < dc->maxunit; i++)
        if (dc->devices[i] != nullptr) list[n++] = dc->devices[i];
    *listp = list;
    *countp = count;
    return 0;
}

int devclass_get_maxunit(devclass* dc) { return dc->maxunit; }

int devclass_add_device(devclass* dc, device* dev) {
    auto* nameunit = static_cast<char*>(malloc(nameunit_size(dc), M_BUS, M_NOWAIT | M_ZERO));
    if (nameunit == nullptr) return ENOMEM;
    int error = devclass_alloc_unit(dc, &dev->unit);
    if (error != 0) {
        free(nameunit, M_BUS);
        return error;
    }
    dc->devices[dev->unit] = dev;
    dev->dc = dc;
    dev->nameunit = nameunit;
    snprintf(nameunit, nameunit_size(dc), "%s%d", dc->name, dev->unit);
    return 0;
}

void devclass_delete_device(devclass* dc, device* dev) {
    if (dc == nullptr || dev == nullptr) return;
    if (dev->dc != dc || dev->unit < 0 || dev->unit >= dc->maxunit || dc->devices[dev->unit] != dev)
        panic("devclass_delete_device: inconsistent device class");
    dc->devices[dev->unit] = nullptr;
    if (dev->flags & DF_WILDCARD) dev->unit = -1;
    dev->dc = nullptr;
    free(dev->nameunit, M_BUS);
    dev->nameunit = nullptr;
}

void switch_devices(devclass* dc, int unit_a, int unit_b) {
    device* a = devclass_get_device(dc, unit_a);
    device* b = devclass_get_device(dc, unit_b);
    if (a == nullptr) printf("switch_devices: cannot find sio%d\n", unit_a);
    if (b == nullptr) printf("switch_devices: cannot find sio%d\n", unit_b);
    if (a == nullptr || b == nullptr) return;
    devclass_delete_device(dc, a);
    devclass_delete_device(dc, b);
    a->unit = unit_b;
    b->unit = unit_a;
    if (devclass_add_device(dc, a) != 0) printf("switch_devices: cannot add sio%d\n", a->unit);
    if (devclass_add_device(dc, b) != 0) printf("switch_devices: cannot add sio%d\n", b->unit);
}

}  // namespace rk
