// The nexus: the motherboard below the root bus. It owns the PC's interrupt lines, DMA
// channels, I/O ports and memory addresses, maps device memory when it is activated and hooks
// interrupt handlers into the interrupt controller code. Configuration runs at start-up only.
#include "dev/bus/bus_if.h"
#include "dev/bus/rman.h"
#include "i386/intr/icu.h"
#include "i386/intr/spl.h"
#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_const.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

rman irq_rman, drq_rman, port_rman, mem_rman;

constexpr uint32_t ISA_HOLE_END = 0x100000;  // the first megabyte is mapped at KERNBASE

void init_rman(rman* rm, const char* descr, uint32_t end, const char* what) {
    rm->rm_start = 0;
    rm->rm_end = end;
    rm->rm_type = RMAN_ARRAY;
    rm->rm_descr = descr;
    if (rman_init(rm) != 0) panic("%s", what);
}

int nexus_probe(device* dev) {
    device_quiet(dev);
    init_rman(&irq_rman, "Interrupt request lines", 15, "nexus_probe irq_rman");
    // Line 2 is the cascade: never handed out.
    if (rman_manage_region(&irq_rman, 0, 1) != 0 || rman_manage_region(&irq_rman, 3, 15) != 0)
        panic("nexus_probe irq_rman");
    init_rman(&drq_rman, "DMA request lines", 7, "nexus_probe drq_rman");
    if (rman_manage_region(&drq_rman, 0, 7) != 0) panic("nexus_probe drq_rman");
    init_rman(&port_rman, "I/O ports", 0xffff, "nexus_probe port_rman");
    if (rman_manage_region(&port_rman, 0, 0xffff) != 0) panic("nexus_probe port_rman");
    init_rman(&mem_rman, "I/O memory addresses", 0xffffffff, "nexus_probe mem_rman");
    if (rman_manage_region(&mem_rman, 0, 0xffffffff) != 0) panic("nexus_probe mem_rman");
    return bus_generic_probe(dev);
}

// A bus unit 0 the tree lacks, added and probed directly under the nexus.
void add_missing_bus(device* dev, const char* name, const char* what) {
    devclass* dc = devclass_find(name);
    if (dc != nullptr && devclass_get_device(dc, 0) != nullptr) return;
    device* child = device_add_child(dev, name, 0);
    if (child == nullptr) panic("%s", what);
    (void)device_probe_and_attach(child);
}

int nexus_attach(device* dev) {
    (void)bus_generic_attach(dev);
    add_missing_bus(dev, "eisa", "nexus_attach eisa");
    add_missing_bus(dev, "isa", "nexus_attach isa");
    return 0;
}

int nexus_print_child(device* bus, device* child) {
    int n = bus_print_child_header(bus, child);
    return n + printf(" on motherboard\n");
}

device* nexus_add_child(device* bus, int order, const char* name, int unit) {
    return device_add_child_ordered(bus, order, name, unit);
}

rman* rman_of(int type) {
    switch (type) {
    case SYS_RES_IRQ: return &irq_rman;
    case SYS_RES_DRQ: return &drq_rman;
    case SYS_RES_MEMORY: return &mem_rman;
    case SYS_RES_IOPORT: return &port_rman;
    default: return nullptr;
    }
}

resource* nexus_alloc_resource(device*, device* child, int type, int* rid, u_long start, u_long end,
                               u_long count, u_int flags) {
    rman* rm = rman_of(type);
    if (rm == nullptr) return nullptr;
    resource* r = rman_reserve_resource(rm, static_cast<uint32_t>(start), static_cast<uint32_t>(end),
                                        static_cast<uint32_t>(count), flags & ~RF_ACTIVE, child);
    if (r == nullptr) return nullptr;
    if (type == SYS_RES_MEMORY) {
        r->r_bustag = I386_BUS_SPACE_MEM;
    } else if (type == SYS_RES_IOPORT) {
        r->r_bustag = I386_BUS_SPACE_IO;
        r->r_bushandle = r->r_start;
    }
    if ((flags & RF_ACTIVE) != 0 && bus_activate_resource(child, type, *rid, r) != 0) {
        (void)rman_release_resource(r);
        return nullptr;
    }
    return r;
}

int nexus_activate_resource(device*, device*, int type, int, resource* r) {
    if (type == SYS_RES_MEMORY) {
        void* va;
        if (r->r_end < ISA_HOLE_END) {
            va = reinterpret_cast<void*>(static_cast<uintptr_t>(r->r_start) + KERNBASE);
        } else {
            uint32_t page = trunc_page(r->r_start);
            auto* base = static_cast<char*>(pmap_mapdev(page, r->r_end - page + 1));
            if (base == nullptr) return ENOMEM;
            va = base + (r->r_start - page);
        }
        r->r_virtual = va;
        r->r_bushandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va));
    }
    return rman_activate_resource(r);
}

int nexus_deactivate_resource(device*, device*, int type, int, resource* r) {
    if (type == SYS_RES_MEMORY && r->r_end >= ISA_HOLE_END && r->r_virtual != nullptr) {
        auto va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->r_virtual));
        uint32_t page = trunc_page(r->r_start);
        pmap_unmapdev(trunc_page(va), r->r_end - page + 1);
        r->r_virtual = nullptr;
    }
    return rman_deactivate_resource(r);
}

int nexus_release_resource(device*, device* child, int type, int rid, resource* r) {
    if ((r->r_flags & RF_ACTIVE) != 0) {
        if (int error = bus_deactivate_resource(child, type, rid, r); error != 0) return error;
    }
    return rman_release_resource(r);
}

// Interrupt classes of bus_setup_intr.
constexpr int INTR_TYPE_TTY = 1, INTR_TYPE_BIO = 2, INTR_TYPE_NET = 4, INTR_TYPE_CAM = 8, INTR_TYPE_MISC = 16,
              INTR_TYPE_FAST = 0x80;

int nexus_setup_intr(device*, device* child, resource* irq, int flags, driver_intr_t handler, void* arg,
                     void** cookiep) {
    if (irq == nullptr) panic("nexus_setup_intr: NULL irq resource!");
    *cookiep = nullptr;
    int icflags = (irq->r_flags & RF_SHAREABLE) != 0 ? 0 : INTR_EXCL;
    intrmask_t* mask;
    switch (flags) {
    case INTR_TYPE_TTY: mask = &tty_imask; break;
    case INTR_TYPE_TTY | INTR_TYPE_FAST:
        mask = &tty_imask;
        icflags |= INTR_FAST;
        break;
    case INTR_TYPE_BIO: mask = &bio_imask; break;
    case INTR_TYPE_NET: mask = &net_imask; break;
    case INTR_TYPE_CAM: mask = &cam_imask; break;
    case INTR_TYPE_MISC: mask = nullptr; break;
    default: panic("still using grody create_intr interface");
    }
    if (int error = rman_activate_resource(irq); error != 0) return error;
    intrec* ih = inthand_add(device_get_nameunit(child), static_cast<int>(irq->r_start), handler, arg, mask, icflags);
    if (ih == nullptr) return EINVAL;
    *cookiep = ih;
    return 0;
}

int nexus_teardown_intr(device*, device*, resource*, void* cookie) {
    return inthand_remove(static_cast<intrec*>(cookie));
}

device_method nexus_methods[] = {
    DEVMETHOD(device_probe, nexus_probe),
    DEVMETHOD(device_attach, nexus_attach),
    DEVMETHOD(device_detach, bus_generic_detach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, nexus_print_child),
    DEVMETHOD(bus_add_child, nexus_add_child),
    DEVMETHOD(bus_read_ivar, bus_generic_read_ivar),
    DEVMETHOD(bus_write_ivar, bus_generic_write_ivar),
    DEVMETHOD(bus_alloc_resource, nexus_alloc_resource),
    DEVMETHOD(bus_release_resource, nexus_release_resource),
    DEVMETHOD(bus_activate_resource, nexus_activate_resource),
    DEVMETHOD(bus_deactivate_resource, nexus_deactivate_resource),
    DEVMETHOD(bus_setup_intr, nexus_setup_intr),
    DEVMETHOD(bus_teardown_intr, nexus_teardown_intr),
    DEVMETHOD_END,
};

driver nexus_driver = {"nexus", nexus_methods, 1, nullptr, nullptr, 0};
driver* nexus_drivers[] = {&nexus_driver};

}  // namespace

devclass* nexus_devclass;
driver_module_data nexus_mod = {nullptr, nullptr, "root", nexus_drivers, 1, &nexus_devclass};
moduledata nexus_module = {"root/nexus", driver_module_handler, &nexus_mod};
DECLARE_MODULE(root_nexus, nexus_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
