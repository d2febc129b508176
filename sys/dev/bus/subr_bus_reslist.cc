// A bus's resource list over the bus methods: requests for the bus's own children are filled
// from their entries and go to the bus's parent; a deeper descendant's pass through unchanged.
#include "dev/bus/bus_if.h"
#include "dev/bus/resource_list.h"

namespace rk {

namespace {

struct BusChild {
    device* bus;
    device* child;
};

resource* alloc_above(void* arg, int type, int* rid, uint32_t start, uint32_t end, uint32_t count, uint32_t flags) {
    auto* bc = static_cast<BusChild*>(arg);
    return BUS_ALLOC_RESOURCE(device_get_parent(bc->bus), bc->child, type, rid, start, end, count, flags);
}

int release_above(void* arg, int type, int rid, resource* r) {
    auto* bc = static_cast<BusChild*>(arg);
    return BUS_RELEASE_RESOURCE(device_get_parent(bc->bus), bc->child, type, rid, r);
}

}  // namespace

resource* resource_list_alloc(resource_list* rl, device* bus, device* child, int type, int* rid, u_long start,
                              u_long end, u_long count, u_int flags) {
    if (device_get_parent(child) != bus)
        return BUS_ALLOC_RESOURCE(device_get_parent(bus), child, type, rid, start, end, count, flags);
    BusChild bc{bus, child};
    return resource_list_alloc_from(rl, {alloc_above, release_above, &bc}, type, rid, start, end, count, flags);
}

int resource_list_release(resource_list* rl, device* bus, device* child, int type, int rid, resource* r) {
    if (device_get_parent(child) != bus) return BUS_RELEASE_RESOURCE(device_get_parent(bus), child, type, rid, r);
    BusChild bc{bus, child};
    return resource_list_release_to(rl, {alloc_above, release_above, &bc}, type, rid, r);
}

}  // namespace rk
