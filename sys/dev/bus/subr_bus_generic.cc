// The generic bus methods nearly every bus reuses, and the wrappers a driver calls on its own
// device: both hand resource and interrupt requests up the tree.
#include "dev/bus/bus_if.h"
#include "kern/systm.h"

namespace rk {

int bus_generic_probe(device* dev) {
    if (dev->dc == nullptr) return 0;
    for (driverlink* dl : dev->dc->drivers) DEVICE_IDENTIFY(dl->drv, dev);
    return 0;
}

int bus_generic_attach(device* dev) {
    for (device* child : dev->children) (void)device_probe_and_attach(child);
    return 0;
}

int bus_generic_detach(device* dev) {
    if (dev->state != DS_ATTACHED) return EBUSY;
    for (device* child : dev->children) {
        int error = device_detach(child);
        if (error != 0) return error;
    }
    return 0;
}

int bus_generic_shutdown(device* dev) {
    for (device* child : dev->children) (void)device_shutdown(child);
    return 0;
}

int bus_generic_suspend(device* dev) {
    for (device* child : dev->children) {
        int error = DEVICE_SUSPEND(child);
        if (error == 0) continue;
        // Those already suspended come back, in order.
        for (device* done : dev->children) {
            if (done == child) break;
            (void)DEVICE_RESUME(done);
        }
        return error;
    }
    return 0;
}

int bus_generic_resume(device* dev) {
    for (device* child : dev->children) (void)DEVICE_RESUME(child);
    return 0;
}

int bus_generic_print_child(device* bus, device* child) {
    int n = bus_print_child_header(bus, child);
    return n + bus_print_child_footer(bus, child);
}

int bus_generic_read_ivar(device*, device*, int, uintptr_t*) { return ENOENT; }
int bus_generic_write_ivar(device*, device*, int, uintptr_t) { return ENOENT; }

void bus_generic_driver_added(device* bus, driver* drv) {
    DEVICE_IDENTIFY(drv, bus);
    for (device* child : bus->children)
        if (child->state == DS_NOTPRESENT) (void)device_probe_and_attach(child);
}

resource* bus_generic_alloc_resource(device* bus, device* child, int type, int* rid, u_long start,
                                     u_long end, u_long count, u_int flags) {
    if (bus->parent == nullptr) return nullptr;
    return BUS_ALLOC_RESOURCE(bus->parent, child, type, rid, start, end, count, flags);
}

int bus_generic_activate_resource(device* bus, device* child, int type, int rid, resource* r) {
    if (bus->parent == nullptr) return EINVAL;
    return BUS_ACTIVATE_RESOURCE(bus->parent, child, type, rid, r);
}

int bus_generic_deactivate_resource(device* bus, device* child, int type, int rid, resource* r) {
    if (bus->parent == nullptr) return EINVAL;
    return BUS_DEACTIVATE_RESOURCE(bus->parent, child, type, rid, r);
}

int bus_generic_release_resource(device* bus, device* child, int type, int rid, resource* r) {
    if (bus->parent == nullptr) return EINVAL;
    return BUS_RELEASE_RESOURCE(bus->parent, child, type, rid, r);
}

int bus_generic_setup_intr(device* bus, device* child, resource* irq, int flags,
                           driver_intr_t handler, void* arg, void** cookiep) {
    if (bus->parent == nullptr) return EINVAL;
    return BUS_SETUP_INTR(bus->parent, child, irq, flags, handler, arg, cookiep);
}

int bus_generic_teardown_intr(device* bus, device* child, resource* irq, void* cookie) {
    if (bus->parent == nullptr) return EINVAL;
    return BUS_TEARDOWN_INTR(bus->parent, child, irq, cookie);
}

resource* bus_alloc_resource(device* dev, int type, int* rid, u_long start, u_long end,
                             u_long count, u_int flags) {
    if (dev->parent == nullptr) return nullptr;
    return BUS_ALLOC_RESOURCE(dev->parent, dev, type, rid, start, end, count, flags);
}

int bus_activate_resource(device* dev, int type, int rid, resource* r) {
    if (dev->parent == nullptr) return EINVAL;
    return BUS_ACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_deactivate_resource(device* dev, int type, int rid, resource* r) {
    if (dev->parent == nullptr) return EINVAL;
    return BUS_DEACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_release_resource(device* dev, int type, int rid, resource* r) {
    if (dev->parent == nullptr) return EINVAL;
    return BUS_RELEASE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_setup_intr(device* dev, resource* r, int flags, driver_intr_t handler, void* arg,
                   void** cookiep) {
    if (dev->parent == nullptr) return EINVAL;
    return BUS_SETUP_INTR(dev->parent, dev, r, flags, handler, arg, cookiep);
}

int bus_teardown_intr(device* dev, resource* r, void* cookie) {
    if (dev->parent == nullptr) return EINVAL;
    return BUS_TEARDOWN_INTR(dev->parent, dev, r, cookie);
}

int bus_set_resource(device* dev, int type, int rid, u_long start, u_long count) {
    if (dev->parent == nullptr) return EINVAL;
    return BUS_SET_RESOURCE(dev->parent, dev, type, rid, start, count);
}

int bus_get_resource(device* dev, int type, int rid, u_long* startp, u_long* countp) {
    if (dev->parent == nullptr) return EINVAL;
    return BUS_GET_RESOURCE(dev->parent, dev, type, rid, startp, countp);
}

u_long bus_get_resource_start(device* dev, int type, int rid) {
    u_long start = 0, count = 0;
    if (bus_get_resource(dev, type, rid, &start, &count) != 0) return 0;
    return start;
}

u_long bus_get_resource_count(device* dev, int type, int rid) {
    u_long start = 0, count = 0;
    if (bus_get_resource(dev, type, rid, &start, &count) != 0) return 0;
    return count;
}

void bus_delete_resource(device* dev, int type, int rid) {
    if (dev->parent != nullptr) BUS_DELETE_RESOURCE(dev->parent, dev, type, rid);
}

}  // namespace rk
