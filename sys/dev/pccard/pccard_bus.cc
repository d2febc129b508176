// The "pccard" bus of one slot: the driver the card manager asked for, with the ports,
// memory and interrupt it assigned; resources pass through the controller above.
#include "dev/bus/rman.h"
#include "dev/pccard/slot.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

devclass* pccard_devclass;

namespace {

constexpr u_long DEFAULT_START = 0, DEFAULT_END = ~0ul;
// A default memory request is kept inside the ISA hole the windows map into.
constexpr u_long CARD_MEM_START = 0xd0000, CARD_MEM_END = 0xdffff;
// The search for a free range gives up after this many starts.
constexpr uint32_t FIND_TRIES = 0x10000;
constexpr int MAX_UNIT = 256;

pccard_devinfo* devi_of(device* child) { return static_cast<pccard_devinfo*>(device_get_ivars(child)); }

int rid_limit(int type) {
    switch (type) {
    case SYS_RES_IOPORT: return 2;
    case SYS_RES_MEMORY: return 5;
    case SYS_RES_IRQ: return 1;
    default: return 0;
    }
}

int pccard_probe(device* dev) {
    device_set_desc(dev, "PC Card bus -- legacy version");
    return 0;
}

int pccard_attach(device* dev) {
    int unit = device_get_unit(dev);
    if (unit >= 0 && unit < MAXSLOT && pccard_slots[unit] != nullptr) pccard_slots[unit]->dev = dev;
    return bus_generic_attach(dev);
}

pccard_slot* slot_of_bus(device* dev) {
    int unit = device_get_unit(dev);
    return unit >= 0 && unit < MAXSLOT ? pccard_slots[unit] : nullptr;
}

int pccard_suspend(device* dev) {
    if (pccard_slot* sp = slot_of_bus(dev)) pccard_suspend_slot(sp);
    return 0;
}

int pccard_resume(device* dev) {
    if (pccard_slot* sp = slot_of_bus(dev)) pccard_resume_slot(sp);
    return 0;
}

int print_ranges(device* child, int type, const char* label, const char* fmt, const char* rangefmt) {
    int n = 0;
    bool first = true;
    for (int rid = 0; rid < rid_limit(type); rid++) {
        resource_list_entry* e = resource_list_find(&devi_of(child)->resources, type, rid);
        if (e == nullptr) continue;
        n += printf("%s", first ? label : ",");
        first = false;
        n += printf(fmt, static_cast<long>(e->start));
        if (e->count > 1) n += printf(rangefmt, static_cast<long>(e->start + e->count - 1));
    }
    return n;
}

int pccard_print_child(device* bus, device* child) {
    int n = bus_print_child_header(bus, child);
    n += printf(" at");
    n += print_ranges(child, SYS_RES_IOPORT, " port ", "%#lx", "-%#lx");
    n += print_ranges(child, SYS_RES_MEMORY, " iomem ", "%#lx", "-%#lx");
    n += print_ranges(child, SYS_RES_IRQ, " irq ", "%ld", "-%ld");
    n += printf(" slot %d", device_get_unit(bus));
    return n + bus_print_child_footer(bus, child);
}

int pccard_set_resource(device*, device* child, int type, int rid, u_long start, u_long count) {
    if (rid < 0 || rid >= rid_limit(type) || count == 0) return EINVAL;
    resource_list_add(&devi_of(child)->resources, type, rid, static_cast<uint32_t>(start),
                      static_cast<uint32_t>(start + count - 1), static_cast<uint32_t>(count));
    return 0;
}

int pccard_get_resource(device*, device* child, int type, int rid, u_long* startp, u_long* countp) {
    resource_list_entry* e = resource_list_find(&devi_of(child)->resources, type, rid);
    if (e == nullptr) return ENOENT;
    if (startp != nullptr) *startp = e->start;
    if (countp != nullptr) *countp = e->count;
    return 0;
}

void pccard_delete_resource(device*, device* child, int type, int rid) {
    resource_list* rl = &devi_of(child)->resources;
    resource_list_entry* e = resource_list_find(rl, type, rid);
    if (e != nullptr && e->res == nullptr) resource_list_delete(rl, type, rid);
}

resource* pccard_alloc_resource(device* bus, device* child, int type, int* rid, u_long start, u_long end,
                                u_long count, u_int flags) {
    if (device_get_parent(child) != bus)
        return resource_list_alloc(nullptr, bus, child, type, rid, start, end, count, flags);
    bool isdefault = start == DEFAULT_START && end == DEFAULT_END;
    if (isdefault && type == SYS_RES_MEMORY && count != 1) {
        start = CARD_MEM_START;
        end = CARD_MEM_END;
        isdefault = false;
    }
    resource_list* rl = &devi_of(child)->resources;
    if (!isdefault && resource_list_find(rl, type, *rid) == nullptr) {
        if (*rid < 0 || *rid >= rid_limit(type)) return nullptr;
        resource_list_add(rl, type, *rid, static_cast<uint32_t>(start), static_cast<uint32_t>(end),
                          static_cast<uint32_t>(count));
    }
    resource_list_entry* e = resource_list_find(rl, type, *rid);
    if (e != nullptr && e->res != nullptr) return nullptr;  // held already
    return resource_list_alloc(rl, bus, child, type, rid, start, end, count, flags);
}

int pccard_release_resource(device* bus, device* child, int type, int rid, resource* r) {
    if (device_get_parent(child) != bus) return resource_list_release(nullptr, bus, child, type, rid, r);
    return resource_list_release(&devi_of(child)->resources, bus, child, type, rid, r);
}

int pccard_read_ivar(device*, device* child, int index, uintptr_t* result) {
    if (index != 0) return ENOENT;
    // The card's Ethernet address: the caller's buffer of 6 bytes.
    memcpy(reinterpret_cast<void*>(result), devi_of(child)->misc, 6);
    return 0;
}

int pccard_set_res_flags(device* bus, device* child, int type, int rid, uint32_t flags) {
    return CARD_SET_RES_FLAGS(device_get_parent(bus), child, type, rid, flags);
}
int pccard_get_res_flags(device* bus, device* child, int type, int rid, uint32_t* flags) {
    return CARD_GET_RES_FLAGS(device_get_parent(bus), child, type, rid, flags);
}
int pccard_set_memory_offset(device* bus, device* child, int rid, uint32_t offset) {
    return CARD_SET_MEMORY_OFFSET(device_get_parent(bus), child, rid, offset);
}
int pccard_get_memory_offset(device* bus, device* child, int rid, uint32_t* offset) {
    return CARD_GET_MEMORY_OFFSET(device_get_parent(bus), child, rid, offset);
}

device_method pccard_methods[] = {
    DEVMETHOD(device_probe, pccard_probe),
    DEVMETHOD(device_attach, pccard_attach),
    DEVMETHOD(device_detach, bus_generic_detach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, pccard_suspend),
    DEVMETHOD(device_resume, pccard_resume),
    DEVMETHOD(bus_print_child, pccard_print_child),
    DEVMETHOD(bus_driver_added, bus_generic_driver_added),
    DEVMETHOD(bus_alloc_resource, pccard_alloc_resource),
    DEVMETHOD(bus_release_resource, pccard_release_resource),
    DEVMETHOD(bus_activate_resource, bus_generic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, bus_generic_setup_intr),
    DEVMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    DEVMETHOD(bus_set_resource, pccard_set_resource),
    DEVMETHOD(bus_get_resource, pccard_get_resource),
    DEVMETHOD(bus_delete_resource, pccard_delete_resource),
    DEVMETHOD(bus_read_ivar, pccard_read_ivar),
    DEVMETHOD(card_set_res_flags, pccard_set_res_flags),
    DEVMETHOD(card_get_res_flags, pccard_get_res_flags),
    DEVMETHOD(card_set_memory_offset, pccard_set_memory_offset),
    DEVMETHOD(card_get_memory_offset, pccard_get_memory_offset),
    DEVMETHOD_END,
};

driver pccard_driver = {"pccard", pccard_methods, 1, nullptr, nullptr, 0};
driver* pccard_drivers[] = {&pccard_driver};

int lowest_line(int mask) {
    for (int i = 0; i < 16; i++)
        if (mask & (1 << i)) return i;
    return -1;
}

void free_devi(pccard_devinfo* devi) {
    resource_list_free(&devi->resources);
    free(devi, M_DEVBUF);
}

}  // namespace

int pccard_allocate_driver(pccard_slot* sp, dev_desc* desc) {
    device* bus = devclass_get_device(pccard_devclass, sp->slotnum);
    if (bus == nullptr) return ENXIO;
    // A unit far past any real one would grow the class's unit table without bound.
    if (desc->unit < -1 || desc->unit >= MAX_UNIT || desc->iosize < 0 || desc->memsize < 0) return EINVAL;
    if (desc->name[0] == '\0') return EINVAL;
    auto* devi = static_cast<pccard_devinfo*>(malloc(sizeof(pccard_devinfo), M_DEVBUF, M_WAITOK | M_ZERO));
    // The manager's name need not be terminated.
    memcpy(devi->name, desc->name, sizeof desc->name);
    devi->name[sizeof desc->name] = '\0';
    devi->running = 1;
    memcpy(devi->misc, desc->misc, sizeof devi->misc);
    devi->slt = sp;
    resource_list_init(&devi->resources);
    device* child = device_add_child(bus, devi->name, desc->unit);
    if (child == nullptr) {
        free_devi(devi);
        pccard_attach_beep(false);
        return ENOMEM;
    }
    device_set_flags(child, static_cast<uint32_t>(desc->flags));
    device_set_ivars(child, devi);
    if (desc->iosize > 0)
        (void)bus_set_resource(child, SYS_RES_IOPORT, 0, static_cast<u_long>(desc->iobase), static_cast<u_long>(desc->iosize));
    if (int line = lowest_line(desc->irqmask); line > 0) (void)bus_set_resource(child, SYS_RES_IRQ, 0, static_cast<u_long>(line), 1);
    if (desc->memsize > 0)
        (void)bus_set_resource(child, SYS_RES_MEMORY, 0, desc->mem, static_cast<u_long>(desc->memsize));
    int error = device_probe_and_attach(child);
    snprintf(desc->name, sizeof desc->name, "%s", device_get_nameunit(child));
    if (error != 0) {
        if (device_delete_child(bus, child) == 0) free_devi(devi);
    }
    pccard_attach_beep(error == 0);
    return error;
}

int pccard_find_resource(pccard_resource* pr) {
    pr->resource_addr = ~0u;
    int type = pr->type;
    if (type != SYS_RES_IRQ && type != SYS_RES_MEMORY && type != SYS_RES_IOPORT) return EINVAL;
    if (pr->size <= 0 || pr->min > pr->max) return EINVAL;
    device* pcicdev = devclass_get_device(devclass_find("pcic"), 0);
    if (pcicdev == nullptr) return ENXIO;
    u_long own = ~0ul;
    if (bus_get_resource(pcicdev, type, 0, &own, nullptr) != 0) own = ~0ul;
    const uint64_t size = static_cast<uint32_t>(pr->size);
    uint32_t tries = 0;
    for (uint64_t start = pr->min; start + size - 1 <= pr->max && tries < FIND_TRIES; start++, tries++) {
        if (start == own) continue;
        if (bus_set_resource(pcicdev, type, 1, static_cast<u_long>(start), static_cast<u_long>(size)) != 0) break;
        int rid = 1;
        resource* r = bus_alloc_resource(pcicdev, type, &rid, DEFAULT_START, DEFAULT_END, size, 0);
        if (r == nullptr) continue;
        pr->resource_addr = static_cast<uint32_t>(start);
        (void)bus_release_resource(pcicdev, type, rid, r);
        break;
    }
    // The trial entry goes: the controller's list holds only what it uses.
    bus_delete_resource(pcicdev, type, 1);
    return 0;
}

driver_module_data pccard_pcic_mod = {nullptr, nullptr, "pcic", pccard_drivers, 1, &pccard_devclass};
moduledata pccard_pcic_module = {"pcic/pccard", driver_module_handler, &pccard_pcic_mod};
DECLARE_MODULE(pcic_pccard, pccard_pcic_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

// The PC-98 controller's and the CardBus bridge's sockets would carry the same bus.
driver_module_data pccard_pc98pcic_mod = {nullptr, nullptr, "pc98pcic", pccard_drivers, 1, &pccard_devclass};
moduledata pccard_pc98pcic_module = {"pc98pcic/pccard", driver_module_handler, &pccard_pc98pcic_mod};
DECLARE_MODULE(pc98pcic_pccard, pccard_pc98pcic_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

driver_module_data pccard_cbb_mod = {nullptr, nullptr, "cbb", pccard_drivers, 1, &pccard_devclass};
moduledata pccard_cbb_module = {"cbb/pccard", driver_module_handler, &pccard_cbb_mod};
DECLARE_MODULE(cbb_pccard, pccard_cbb_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
