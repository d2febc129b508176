// The "isa" bus: hinted devices, Plug and Play cards and what drivers add sit here, each with
// a resource list; a Plug and Play child gets the first of its candidate configurations the
// resource managers can satisfy, and keeps it reserved whether or not a driver takes it.
#include "dev/bus/rman.h"
#include "dev/isa/isa_compat.h"
#include "dev/isa/isavar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

device* isa_bus_device;
int isa_running;
devclass* isa_devclass;

namespace {

constexpr u_long DEFAULT_START = 0, DEFAULT_END = ~0ul;

isa_child_info* info_of(device* child) { return static_cast<isa_child_info*>(device_get_ivars(child)); }

int rid_limit(int type) {
    switch (type) {
    case SYS_RES_IOPORT: return ISA_NPORT;
    case SYS_RES_MEMORY: return ISA_NMEM;
    case SYS_RES_IRQ: return ISA_NIRQ;
    case SYS_RES_DRQ: return ISA_NDRQ;
    default: return 0;
    }
}

// Every old-style driver gets its newbus wrapper (isa_compat.h); none is compiled in here.
void isa_init(device*) { isa_wrap_old_drivers(); }

int isa_probe(device* dev) {
    device_set_desc(dev, "ISA bus");
    isa_init(dev);
    return 0;
}

int isa_attach(device* dev) {
    isa_bus_device = dev;
    return 0;
}

device* isa_add_child(device* bus, int order, const char* name, int unit) {
    auto* idev = static_cast<isa_child_info*>(malloc(sizeof(isa_child_info), M_ISADEV, M_NOWAIT | M_ZERO));
    if (idev == nullptr) return nullptr;
    resource_list_init(&idev->id_resources);
    idev->id_configs.init();
    device* child = device_add_child_ordered(bus, order, name, unit);
    if (child == nullptr) {
        free(idev, M_ISADEV);
        return nullptr;
    }
    device_set_ivars(child, idev);
    return child;
}

// Prints the child's ranges of one type: rids from 0 up, gaps at 0-3 skipped, the first gap
// above 3 ending the list.
int print_ranges(isa_child_info* idev, int type, const char* label, const char* fmt) {
    int n = 0;
    bool first = true;
    for (int rid = 0; rid < rid_limit(type); rid++) {
        resource_list_entry* e = resource_list_find(&idev->id_resources, type, rid);
        if (e == nullptr) {
            if (rid > 3) break;
            continue;
        }
        n += printf("%s", first ? label : ",");
        first = false;
        n += printf(fmt, static_cast<long>(e->start));
        if (e->count > 1) n += printf(type == SYS_RES_IOPORT || type == SYS_RES_MEMORY ? "-%#lx" : "-%ld",
                                      static_cast<long>(e->start + e->count - 1));
    }
    return n;
}

int isa_print_resources(device* child) {
    isa_child_info* idev = info_of(child);
    int n = 0;
    if (idev->id_resources.first() != nullptr || device_get_flags(child) != 0) n += printf(" at");
    n += print_ranges(idev, SYS_RES_IOPORT, " port ", "%#lx");
    n += print_ranges(idev, SYS_RES_MEMORY, " iomem ", "%#lx");
    n += print_ranges(idev, SYS_RES_IRQ, " irq ", "%ld");
    n += print_ranges(idev, SYS_RES_DRQ, " drq ", "%ld");
    if (device_get_flags(child) != 0) n += printf(" flags %#x", device_get_flags(child));
    return n;
}

int isa_print_child(device* bus, device* child) {
    int n = bus_print_child_header(bus, child);
    n += isa_print_resources(child);
    return n + bus_print_child_footer(bus, child);
}

void isa_probe_nomatch(device* bus, device* child) {
    if (!bootverbose) return;
    (void)bus_print_child_header(bus, child);
    printf(" failed to probe");
    (void)isa_print_resources(child);
    (void)bus_print_child_footer(bus, child);
}

long start_or(isa_child_info* idev, int type, int rid, long absent) {
    resource_list_entry* e = resource_list_find(&idev->id_resources, type, rid);
    return e != nullptr ? static_cast<long>(e->start) : absent;
}
long count_of(isa_child_info* idev, int type, int rid) {
    resource_list_entry* e = resource_list_find(&idev->id_resources, type, rid);
    return e != nullptr ? static_cast<long>(e->count) : 0;
}

int isa_read_ivar(device*, device* child, int index, uintptr_t* result) {
    isa_child_info* idev = info_of(child);
    long v;
    switch (index) {
    case ISA_IVAR_PORT_0: case ISA_IVAR_PORT_1: v = start_or(idev, SYS_RES_IOPORT, index, -1); break;
    case ISA_IVAR_PORTSIZE_0: case ISA_IVAR_PORTSIZE_1: v = count_of(idev, SYS_RES_IOPORT, index - 2); break;
    case ISA_IVAR_MADDR_0: case ISA_IVAR_MADDR_1: v = start_or(idev, SYS_RES_MEMORY, index - 4, -1); break;
    case ISA_IVAR_MSIZE_0: case ISA_IVAR_MSIZE_1: v = count_of(idev, SYS_RES_MEMORY, index - 6); break;
    case ISA_IVAR_IRQ_0: case ISA_IVAR_IRQ_1: v = start_or(idev, SYS_RES_IRQ, index - 8, -1); break;
    case ISA_IVAR_DRQ_0: case ISA_IVAR_DRQ_1: v = start_or(idev, SYS_RES_DRQ, index - 10, -1); break;
    case ISA_IVAR_VENDORID: v = idev->id_vendorid; break;
    case ISA_IVAR_SERIAL: v = idev->id_serial; break;
    case ISA_IVAR_LOGICALID: v = idev->id_logicalid; break;
    case ISA_IVAR_COMPATID: v = idev->id_compatid; break;
    default: return ENOENT;
    }
    *result = static_cast<uintptr_t>(v);
    return 0;
}

int isa_write_ivar(device*, device* child, int index, uintptr_t value) {
    isa_child_info* idev = info_of(child);
    switch (index) {
    case ISA_IVAR_VENDORID: idev->id_vendorid = static_cast<uint32_t>(value); return 0;
    case ISA_IVAR_SERIAL: idev->id_serial = static_cast<uint32_t>(value); return 0;
    case ISA_IVAR_LOGICALID: idev->id_logicalid = static_cast<uint32_t>(value); return 0;
    case ISA_IVAR_COMPATID: idev->id_compatid = static_cast<uint32_t>(value); return 0;
    default: return index >= 0 && index < ISA_IVAR_VENDORID ? EINVAL : ENOENT;
    }
}

int isa_set_resource(device*, device* child, int type, int rid, u_long start, u_long count) {
    if (type < SYS_RES_IRQ || type > SYS_RES_IOPORT || rid < 0 || rid >= rid_limit(type)) return EINVAL;
    resource_list_add(&info_of(child)->id_resources, type, rid, static_cast<uint32_t>(start),
                      static_cast<uint32_t>(start + count - 1), static_cast<uint32_t>(count));
    return 0;
}

int isa_get_resource(device*, device* child, int type, int rid, u_long* startp, u_long* countp) {
    resource_list_entry* e = resource_list_find(&info_of(child)->id_resources, type, rid);
    if (e == nullptr) return ENOENT;
    if (startp != nullptr) *startp = e->start;
    if (countp != nullptr) *countp = e->count;
    return 0;
}

void isa_delete_resource(device*, device* child, int type, int rid) {
    resource_list* rl = &info_of(child)->id_resources;
    resource_list_entry* e = resource_list_find(rl, type, rid);
    // A held range would be lost with its entry: it stays.
    if (e == nullptr || e->res != nullptr) return;
    resource_list_delete(rl, type, rid);
}

resource* isa_alloc_resource(device* bus, device* child, int type, int* rid, u_long start, u_long end,
                             u_long count, u_int flags) {
    if (device_get_parent(child) == bus) {
        isa_child_info* idev = info_of(child);
        bool isdefault = start == DEFAULT_START && end == DEFAULT_END;
        if (!isdefault && resource_list_find(&idev->id_resources, type, *rid) == nullptr) {
            if (*rid < 0 || *rid >= rid_limit(type)) return nullptr;
            resource_list_add(&idev->id_resources, type, *rid, static_cast<uint32_t>(start),
                              static_cast<uint32_t>(end), static_cast<uint32_t>(count));
        }
        resource_list_entry* e = resource_list_find(&idev->id_resources, type, *rid);
        // Held already (a reservation of the probe pass): the caller must release it first.
        if (e != nullptr && e->res != nullptr) return nullptr;
        return resource_list_alloc(&idev->id_resources, bus, child, type, rid, start, end, count, flags);
    }
    return resource_list_alloc(nullptr, bus, child, type, rid, start, end, count, flags);
}

int isa_release_resource(device* bus, device* child, int type, int rid, resource* r) {
    if (device_get_parent(child) != bus) return resource_list_release(nullptr, bus, child, type, rid, r);
    return resource_list_release(&info_of(child)->id_resources, bus, child, type, rid, r);
}

int isa_setup_intr(device* bus, device* child, resource* irq, int flags, driver_intr_t h, void* arg, void** cookiep) {
    return BUS_SETUP_INTR(device_get_parent(bus), child, irq, flags, h, arg, cookiep);
}

int isa_teardown_intr(device* bus, device* child, resource* irq, void* cookie) {
    return BUS_TEARDOWN_INTR(device_get_parent(bus), child, irq, cookie);
}

// Reserves, not active, every entry of the child's list no one holds.
void isa_reserve_resources(device* child) {
    for (resource_list_entry* e : info_of(child)->id_resources) {
        if (e->res != nullptr) continue;
        int rid = e->rid;
        (void)bus_alloc_resource(child, e->type, &rid, DEFAULT_START, DEFAULT_END, 1, 0);
    }
}

void isa_release_reservations(device* child) {
    for (resource_list_entry* e : info_of(child)->id_resources)
        if (e->res != nullptr) (void)bus_release_resource(child, e->type, e->rid, e->res);
}

// Trial allocations of rids 0 .. n-1 are given back; the entries stay.
void release_trials(device* child, int type, int n) {
    for (int i = 0; i < n; i++) {
        resource_list_entry* e = resource_list_find(&info_of(child)->id_resources, type, i);
        if (e != nullptr && e->res != nullptr) (void)bus_release_resource(child, type, i, e->res);
    }
}

// Ranges: for each candidate the lowest start that can be had, stepping by its alignment
// (an alignment of 0 steps by 1).
bool find_ranges(device* child, int type, const isa_range* cand, int n, isa_range* out) {
    for (int i = 0; i < rid_limit(type); i++) bus_delete_resource(child, type, i);
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        const isa_range& c = cand[i];
        uint32_t step = c.ir_align != 0 ? c.ir_align : 1;
        ok = false;
        if (c.ir_size == 0) continue;
        for (uint64_t start = c.ir_start; start + c.ir_size - 1 <= c.ir_end; start += step) {
            if (bus_set_resource(child, type, i, static_cast<u_long>(start), c.ir_size) != 0) break;
            int rid = i;
            resource* r = bus_alloc_resource(child, type, &rid, DEFAULT_START, DEFAULT_END, 1, 0);
            if (r != nullptr) {
                out[i] = {static_cast<uint32_t>(start), static_cast<uint32_t>(start + c.ir_size - 1), c.ir_size,
                          c.ir_align};
                ok = true;
                break;
            }
        }
    }
    release_trials(child, type, n);
    return ok;
}

bool find_lines(device* child, int type, const uint32_t* masks, int n, uint32_t* out) {
    for (int i = 0; i < ISA_NIRQ; i++) bus_delete_resource(child, type, i);
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        ok = false;
        for (int line = 0; line < 32; line++) {
            if (!(masks[i] & (1u << line))) continue;
            if (bus_set_resource(child, type, i, static_cast<u_long>(line), 1) != 0) break;
            int rid = i;
            if (bus_alloc_resource(child, type, &rid, DEFAULT_START, DEFAULT_END, 1, 0) != nullptr) {
                out[i] = 1u << line;
                ok = true;
                break;
            }
        }
    }
    release_trials(child, type, n);
    return ok;
}

bool isa_find_memory(device* child, const isa_resource_config* cand, isa_resource_config* result) {
    result->ic_nmem = cand->ic_nmem;
    return find_ranges(child, SYS_RES_MEMORY, cand->ic_mem, cand->ic_nmem, result->ic_mem);
}
bool isa_find_port(device* child, const isa_resource_config* cand, isa_resource_config* result) {
    result->ic_nport = cand->ic_nport;
    return find_ranges(child, SYS_RES_IOPORT, cand->ic_port, cand->ic_nport, result->ic_port);
}
bool isa_find_irq(device* child, const isa_resource_config* cand, isa_resource_config* result) {
    result->ic_nirq = cand->ic_nirq;
    return find_lines(child, SYS_RES_IRQ, cand->ic_irqmask, cand->ic_nirq, result->ic_irqmask);
}
bool isa_find_drq(device* child, const isa_resource_config* cand, isa_resource_config* result) {
    result->ic_ndrq = cand->ic_ndrq;
    return find_lines(child, SYS_RES_DRQ, cand->ic_drqmask, cand->ic_ndrq, result->ic_drqmask);
}

bool isa_find_config(device* child, const isa_resource_config* cand, isa_resource_config* result) {
    return isa_find_memory(child, cand, result) && isa_find_port(child, cand, result) &&
           isa_find_irq(child, cand, result) && isa_find_drq(child, cand, result);
}

// Gives a Plug and Play child the first configuration that fits; 1 when it got one.
int isa_assign_resources(device* child) {
    isa_child_info* idev = info_of(child);
    auto* result = static_cast<isa_resource_config*>(malloc(sizeof(isa_resource_config), M_TEMP, M_NOWAIT | M_ZERO));
    if (result == nullptr) return 0;
    for (isa_config_entry* ice : idev->id_configs) {
        if (!isa_find_config(child, &ice->ice_config, result)) continue;
        if (idev->id_config_cb == nullptr) continue;
        idev->id_config_cb(idev->id_config_arg, result, 1);
        free(result, M_TEMP);
        return 1;
    }
    (void)bus_print_child_header(device_get_parent(child), child);
    printf(" can't assign resources\n");
    if (bootverbose) (void)isa_print_child(device_get_parent(child), child);
    *result = isa_resource_config{};
    if (idev->id_config_cb != nullptr) idev->id_config_cb(idev->id_config_arg, result, 0);
    device_disable(child);
    free(result, M_TEMP);
    return 0;
}

void isa_driver_added(device* dev, driver* drv) {
    if (!isa_running) return;
    DEVICE_IDENTIFY(drv, dev);
    device** children;
    int n;
    if (device_get_children(dev, &children, &n) != 0) return;
    for (int i = 0; i < n; i++) {
        device* child = children[i];
        if (!device_is_enabled(child) || device_get_state(child) != DS_NOTPRESENT) continue;
        isa_child_info* idev = info_of(child);
        isa_release_reservations(child);
        if (idev->id_configs.empty() || isa_assign_resources(child)) {
            (void)device_probe_and_attach(child);
            if (!idev->id_configs.empty()) isa_reserve_resources(child);
        }
    }
    free(children, M_TEMP);
}

void isa_child_detached(device*, device* child) {
    if (!info_of(child)->id_configs.empty()) isa_reserve_resources(child);
}

int isa_add_config(device*, device* child, int priority, isa_resource_config* config) {
    isa_child_info* idev = info_of(child);
    auto* ice = static_cast<isa_config_entry*>(malloc(sizeof(isa_config_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (ice == nullptr) return ENOMEM;
    ice->ice_priority = priority;
    ice->ice_config = *config;
    for (isa_config_entry* e : idev->id_configs) {
        if (e->ice_priority > priority) {
            idev->id_configs.insert_before(e, ice);
            return 0;
        }
    }
    idev->id_configs.insert_tail(ice);
    return 0;
}

void isa_set_config_callback(device*, device* child, isa_config_cb fn, void* arg) {
    isa_child_info* idev = info_of(child);
    idev->id_config_cb = fn;
    idev->id_config_arg = arg;
}

int isa_pnp_probe(device*, device* child, isa_pnp_id* ids) {
    isa_child_info* idev = info_of(child);
    if (idev->id_vendorid == 0) return ENOENT;
    for (; ids->ip_id != 0; ids++) {
        if (ids->ip_id != idev->id_logicalid && ids->ip_id != idev->id_compatid) continue;
        if (ids->ip_desc != nullptr) device_set_desc(child, ids->ip_desc);
        return 0;
    }
    return ENXIO;
}

device_method isa_methods[] = {
    DEVMETHOD(device_probe, isa_probe),
    DEVMETHOD(device_attach, isa_attach),
    DEVMETHOD(device_detach, bus_generic_detach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_add_child, isa_add_child),
    DEVMETHOD(bus_print_child, isa_print_child),
    DEVMETHOD(bus_probe_nomatch, isa_probe_nomatch),
    DEVMETHOD(bus_read_ivar, isa_read_ivar),
    DEVMETHOD(bus_write_ivar, isa_write_ivar),
    DEVMETHOD(bus_child_detached, isa_child_detached),
    DEVMETHOD(bus_driver_added, isa_driver_added),
    DEVMETHOD(bus_alloc_resource, isa_alloc_resource),
    DEVMETHOD(bus_release_resource, isa_release_resource),
    DEVMETHOD(bus_activate_resource, bus_generic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, isa_setup_intr),
    DEVMETHOD(bus_teardown_intr, isa_teardown_intr),
    DEVMETHOD(bus_set_resource, isa_set_resource),
    DEVMETHOD(bus_get_resource, isa_get_resource),
    DEVMETHOD(bus_delete_resource, isa_delete_resource),
    DEVMETHOD(isa_add_config, isa_add_config),
    DEVMETHOD(isa_set_config_callback, isa_set_config_callback),
    DEVMETHOD(isa_pnp_probe, isa_pnp_probe),
    DEVMETHOD_END,
};

driver isa_driver = {"isa", isa_methods, 1, nullptr, nullptr, 0};
driver* isa_drivers[] = {&isa_driver};

}  // namespace

uintptr_t isa_get_ivar(device* child, int index) {
    uintptr_t v = 0;
    (void)BUS_READ_IVAR(device_get_parent(child), child, index, &v);
    return v;
}

int isa_probe_children(device* dev) {
    (void)bus_generic_probe(dev);
    device** children;
    int n;
    if (int error = device_get_children(dev, &children, &n); error != 0) return error;
    if (bootverbose) printf("isa_probe_children: disabling PnP devices\n");
    isa_resource_config none{};
    for (int i = 0; i < n; i++) {
        isa_child_info* idev = info_of(children[i]);
        if (idev != nullptr && idev->id_config_cb != nullptr) idev->id_config_cb(idev->id_config_arg, &none, 0);
    }
    if (bootverbose) printf("isa_probe_children: probing non-PnP devices\n");
    for (int i = 0; i < n; i++) {
        isa_child_info* idev = info_of(children[i]);
        if (idev == nullptr || !idev->id_configs.empty()) continue;
        (void)device_probe_and_attach(children[i]);
    }
    if (bootverbose) printf("isa_probe_children: probing PnP devices\n");
    for (int i = 0; i < n; i++) {
        isa_child_info* idev = info_of(children[i]);
        if (idev == nullptr || idev->id_configs.empty() || !isa_assign_resources(children[i])) continue;
        (void)device_probe_and_attach(children[i]);
        isa_reserve_resources(children[i]);
    }
    free(children, M_TEMP);
    isa_running = 1;
    return 0;
}

int haveseen_iobase(device* dev, int base, int size) {
    // Asked of the bus above the ISA bus, as a grandchild's request is: the child's own list,
    // its rid 1 included, is neither overwritten nor found busy.
    device* above = device_get_parent(device_get_parent(dev));
    int rid = 1;
    resource* r = BUS_ALLOC_RESOURCE(above, dev, SYS_RES_IOPORT, &rid, static_cast<u_long>(base),
                                     static_cast<u_long>(base + size), static_cast<u_long>(size), RF_ACTIVE);
    if (r != nullptr) (void)BUS_RELEASE_RESOURCE(above, dev, SYS_RES_IOPORT, rid, r);
    return r == nullptr ? 1 : 0;
}

driver_module_data isab_isa_mod = {nullptr, nullptr, "isab", isa_drivers, 1, &isa_devclass};
moduledata isab_isa_module = {"isab/isa", driver_module_handler, &isab_isa_mod};
DECLARE_MODULE(isab_isa, isab_isa_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

driver_module_data nexus_isa_mod = {nullptr, nullptr, "nexus", isa_drivers, 1, &isa_devclass};
moduledata nexus_isa_module = {"nexus/isa", driver_module_handler, &nexus_isa_mod};
DECLARE_MODULE(nexus_isa, nexus_isa_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
