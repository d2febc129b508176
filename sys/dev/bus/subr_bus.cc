// Devices: creation in sibling order, deletion depth first, the accessors drivers use, and
// changing a device's class, driver, softc, description and unit.
#include "dev/bus/bus_if.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

// Frees the softc unless its caller supplied it.
void drop_softc(device* dev) {
    if (dev->flags & DF_EXTERNALSOFTC) return;
    if (dev->softc != nullptr) free(dev->softc, M_BUS);
    dev->softc = nullptr;
}

void drop_desc(device* dev) {
    if (dev->flags & DF_DESCMALLOCED) free(const_cast<char*>(dev->desc), M_BUS);
    dev->flags &= ~DF_DESCMALLOCED;
    dev->desc = nullptr;
}

}  // namespace

device* make_device(device* parent, const char* name, int unit) {
    devclass* dc = nullptr;
    if (name != nullptr) {
        dc = devclass_create(name);
        if (dc == nullptr) {
            printf("make_device: can't find device class %s\n", name);
            return nullptr;
        }
    }
    auto* dev = static_cast<device*>(malloc(sizeof(device), M_BUS, M_NOWAIT | M_ZERO));
    if (dev == nullptr) return nullptr;
    dev->children.init();
    dev->parent = parent;
    dev->ops = null_ops;
    dev->unit = unit;
    dev->flags = DF_ENABLED;
    if (unit == -1) dev->flags |= DF_WILDCARD;
    if (name != nullptr) {
        dev->flags |= DF_FIXEDCLASS;
        // A failure leaves the device without class; probing may still give it one.
        (void)devclass_add_device(dc, dev);
    }
    dev->state = DS_NOTPRESENT;
    return dev;
}

device* device_add_child(device* parent, const char* name, int unit) {
    return device_add_child_ordered(parent, 0, name, unit);
}

device* device_add_child_ordered(device* parent, int order, const char* name, int unit) {
    device* child = make_device(parent, name, unit);
    if (child == nullptr) return nullptr;
    child->order = static_cast<uint8_t>(order);
    // Children of equal order keep their insertion order.
    for (device* d : parent->children) {
        if (d->order > child->order) {
            parent->children.insert_before(d, child);
            return child;
        }
    }
    parent->children.insert_tail(child);
    return child;
}

int device_delete_child(device* parent, device* child) {
    while (device* grandchild = child->children.first()) {
        int error = device_delete_child(child, grandchild);
        if (error != 0) return error;
    }
    int error = device_detach(child);
    if (error != 0) return error;
    if (child->dc != nullptr) devclass_delete_device(child->dc, child);
    parent->children.remove(child);
    drop_desc(child);
    drop_softc(child);
    free(child, M_BUS);
    return 0;
}

device* device_find_child(device* parent, const char* classname, int unit) {
    device* child = devclass_get_device(devclass_find(classname), unit);
    return child != nullptr && child->parent == parent ? child : nullptr;
}

int device_get_children(device* dev, device*** listp, int* countp) {
    int count = 0;
    for (device* child : dev->children) {
        (void)child;
        count++;
    }
    auto* list = static_cast<device**>(malloc((count + 1) * sizeof(device*), M_TEMP, M_NOWAIT | M_ZERO));
    if (list == nullptr) return ENOMEM;
    int n = 0;
    for (device* child : dev->children) list[n++] = child;
    *listp = list;
    *countp = count;
    return 0;
}

device* device_get_parent(device* dev) { return dev->parent; }
driver* device_get_driver(device* dev) { return dev->drv; }
devclass* device_get_devclass(device* dev) { return dev->dc; }
const char* device_get_name(device* dev) { return dev->dc != nullptr ? dev->dc->name : nullptr; }
const char* device_get_nameunit(device* dev) { return dev->nameunit; }
int device_get_unit(device* dev) { return dev->unit; }
const char* device_get_desc(device* dev) { return dev->desc; }
uint32_t device_get_flags(device* dev) { return dev->devflags; }
void device_set_flags(device* dev, uint32_t flags) { dev->devflags = flags; }
void* device_get_softc(device* dev) { return dev->softc; }
void* device_get_ivars(device* dev) { return dev->ivars; }
device_state device_get_state(device* dev) { return dev->state; }
void device_enable(device* dev) { dev->flags |= DF_ENABLED; }
void device_disable(device* dev) { dev->flags &= ~DF_ENABLED; }
bool device_is_enabled(device* dev) { return (dev->flags & DF_ENABLED) != 0; }
void device_quiet(device* dev) { dev->flags |= DF_QUIET; }
void device_verbose(device* dev) { dev->flags &= ~DF_QUIET; }
bool device_is_quiet(device* dev) { return (dev->flags & DF_QUIET) != 0; }
bool device_is_alive(device* dev) { return dev->state != DS_NOTPRESENT; }

void device_set_ivars(device* dev, void* ivars) {
    if (dev != nullptr) dev->ivars = ivars;
}

void device_set_softc(device* dev, void* softc) {
    drop_softc(dev);
    dev->softc = softc;
    if (softc != nullptr) dev->flags |= DF_EXTERNALSOFTC;
    else dev->flags &= ~DF_EXTERNALSOFTC;
}

void device_set_desc(device* dev, const char* desc) {
    drop_desc(dev);
    dev->desc = desc;
}

void device_set_desc_copy(device* dev, const char* desc) {
    drop_desc(dev);
    if (desc == nullptr) return;
    size_t len = strlen(desc);
    auto* copy = static_cast<char*>(malloc(len + 1, M_BUS, M_NOWAIT));
    if (copy == nullptr) return;
    memcpy(copy, desc, len + 1);
    dev->desc = copy;
    dev->flags |= DF_DESCMALLOCED;
}

int device_set_devclass(device* dev, const char* classname) {
    if (classname == nullptr) {
        devclass_delete_device(dev->dc, dev);
        return 0;
    }
    if (dev->dc != nullptr) {
        printf("device_set_devclass: device class already set\n");
        return EINVAL;
    }
    devclass* dc = devclass_create(classname);
    if (dc == nullptr) return ENOMEM;
    return devclass_add_device(dc, dev);
}

int device_set_driver(device* dev, driver* drv) {
    if (dev->state >= DS_ATTACHED) return EBUSY;
    if (dev->drv == drv) return 0;
    drop_softc(dev);
    dev->ops = null_ops;
    dev->drv = drv;
    if (drv == nullptr) return 0;
    dev->ops = drv->ops;
    if (!(dev->flags & DF_EXTERNALSOFTC)) {
        dev->softc = malloc(drv->softc, M_BUS, M_NOWAIT | M_ZERO);
        if (dev->softc == nullptr) {
            dev->ops = null_ops;
            dev->drv = nullptr;
            return ENOMEM;
        }
    }
    return 0;
}

int device_set_unit(device* dev, int unit) {
    devclass* dc = dev->dc;
    if (devclass_get_device(dc, unit) != nullptr) return EBUSY;
    devclass_delete_device(dc, dev);
    dev->unit = unit;
    return dc != nullptr ? devclass_add_device(dc, dev) : 0;
}

}  // namespace rk
