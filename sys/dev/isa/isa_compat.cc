// The wrapper of old-style ISA drivers: the child's ports, memory, DMA channel and interrupt
// are held while the old probe or attach looks at them, and what the old probe changes
// (base, size, interrupt, channel, memory) is recorded back in the child's resources.
#include "dev/bus/rman.h"
#include "dev/isa/isa_compat.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

int next_id = 2;

struct held {
    resource *port, *mem, *drq, *irq;
};

void release_held(device* dev, held* h) {
    if (h->irq != nullptr) (void)bus_release_resource(dev, SYS_RES_IRQ, 0, h->irq);
    if (h->drq != nullptr) (void)bus_release_resource(dev, SYS_RES_DRQ, 0, h->drq);
    if (h->mem != nullptr) (void)bus_release_resource(dev, SYS_RES_MEMORY, 0, h->mem);
    if (h->port != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, h->port);
    *h = held{};
}

// Allocates what the child has (all active, the interrupt shareable); the messages name what
// could not be had.
void alloc_held(device* dev, held* h) {
    const char* cls = device_get_name(dev);
    int rid = 0;
    *h = held{};
    if (bus_get_resource_count(dev, SYS_RES_IOPORT, 0) != 0 || bus_get_resource_start(dev, SYS_RES_IOPORT, 0) != 0) {
        h->port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
        if (h->port == nullptr) printf("isa_compat: didn't get ports for %s\n", cls);
    }
    rid = 0;
    if (bus_get_resource_start(dev, SYS_RES_MEMORY, 0) != 0) {
        h->mem = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, RF_ACTIVE);
        if (h->mem == nullptr) printf("isa_compat: didn't get memory for %s\n", cls);
    }
    rid = 0;
    u_long start, count;
    if (bus_get_resource(dev, SYS_RES_DRQ, 0, &start, &count) == 0) {
        h->drq = bus_alloc_resource(dev, SYS_RES_DRQ, &rid, 0, ~0ul, 1, RF_ACTIVE);
        if (h->drq == nullptr) printf("isa_compat: didn't get drq for %s\n", cls);
    }
    rid = 0;
    if (bus_get_resource(dev, SYS_RES_IRQ, 0, &start, &count) == 0) {
        h->irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE | RF_SHAREABLE);
        if (h->irq == nullptr) printf("isa_compat: didn't get irq for %s\n", cls);
    }
}

isa_compat_device* record_of(device* dev) { return static_cast<isa_compat_device*>(device_get_softc(dev)); }

void fill_record(device* dev, const held& h) {
    isa_compat_device* d = record_of(dev);
    d->id_iobase = isa_get_port(dev);
    const int irq = isa_get_irq(dev);
    d->id_irq = irq >= 0 ? 1u << irq : 0;
    d->id_drq = isa_get_drq(dev);
    d->id_maddr = h.mem != nullptr ? static_cast<caddr_t>(h.mem->r_virtual) : nullptr;
    d->id_msize = static_cast<int>(isa_get_ivar(dev, ISA_IVAR_MSIZE_0));
    d->id_unit = device_get_unit(dev);
    d->id_flags = static_cast<int>(device_get_flags(dev));
    d->id_enabled = device_is_enabled(dev) ? 1 : 0;
    d->id_device = dev;
}

isa_old_driver* old_of(device* dev) { return static_cast<isa_old_driver*>(device_get_driver(dev)->priv); }

}  // namespace

int isa_compat_probe(device* dev) {
    if (isa_get_vendorid(dev) != 0) return ENXIO;  // Plug and Play children are not for them
    isa_compat_device* d = record_of(dev);
    *d = isa_compat_device{};
    d->id_id = next_id++;
    d->id_driver = old_of(dev);
    held h;
    alloc_held(dev, &h);
    fill_record(dev, h);
    const int oldbase = d->id_iobase;
    const uint32_t oldirq = d->id_irq;
    const int olddrq = d->id_drq;
    const caddr_t oldmaddr = d->id_maddr;
    const int oldmsize = d->id_msize;
    const vm_offset_t mapped = h.mem != nullptr ? reinterpret_cast<vm_offset_t>(h.mem->r_virtual) : 0;
    const u_long physmem = h.mem != nullptr ? h.mem->r_start : 0;
    const int portsize = d->id_driver->probe(d);
    release_held(dev, &h);
    if (portsize == 0) return ENXIO;
    if (portsize > 0 || d->id_iobase != oldbase)
        (void)bus_set_resource(dev, SYS_RES_IOPORT, 0, static_cast<u_long>(d->id_iobase),
                               portsize > 0 ? static_cast<u_long>(portsize) : bus_get_resource_count(dev, SYS_RES_IOPORT, 0));
    if (d->id_irq != oldirq && d->id_irq != 0)
        (void)bus_set_resource(dev, SYS_RES_IRQ, 0, static_cast<u_long>(__builtin_ctz(d->id_irq)), 1);
    if (d->id_drq != olddrq && d->id_drq >= 0) (void)bus_set_resource(dev, SYS_RES_DRQ, 0, static_cast<u_long>(d->id_drq), 1);
    if (d->id_maddr != oldmaddr || d->id_msize != oldmsize) {
        if (d->id_maddr == nullptr) {
            bus_delete_resource(dev, SYS_RES_MEMORY, 0);
        } else {
            // Back from the mapping to the physical address.
            const u_long phys = physmem + (reinterpret_cast<vm_offset_t>(d->id_maddr) - mapped);
            (void)bus_set_resource(dev, SYS_RES_MEMORY, 0, phys, static_cast<u_long>(d->id_msize));
        }
    }
    return 0;
}

int isa_compat_attach(device* dev) {
    isa_compat_device* d = record_of(dev);
    held h;
    alloc_held(dev, &h);
    fill_record(dev, h);
    isa_old_driver* old = old_of(dev);
    if (old->attach != nullptr) (void)old->attach(d);
    if (h.irq != nullptr && d->id_irq != 0 && old->intr != nullptr) {
        void* cookie;
        if (int error = bus_setup_intr(dev, h.irq, old->intr_type, old->intr, d, &cookie); error != 0)
            printf("isa_compat_attach: failed to setup intr: %d\n", error);
    }
    return 0;
}

device_method isa_compat_methods[] = {
    DEVMETHOD(device_probe, isa_compat_probe),
    DEVMETHOD(device_attach, isa_compat_attach),
    DEVMETHOD_END,
};

void isa_compat_driver(driver* out, isa_old_driver* old) {
    *out = driver{old->name, isa_compat_methods, sizeof(isa_compat_device), old, nullptr, 0};
}

namespace {
isa_old_driver* const no_old_drivers[] = {nullptr};
}  // namespace

isa_old_driver* const* isa_old_drivers = no_old_drivers;

void isa_wrap_old_drivers() {
    devclass* dc = isa_devclass != nullptr ? isa_devclass : devclass_find("isa");
    if (dc == nullptr) return;
    for (isa_old_driver* const* op = isa_old_drivers; *op != nullptr; op++) {
        // Every ISA bus probes: the first one wraps.
        if (devclass_find_driver(dc, (*op)->name) != nullptr) continue;
        auto* drv = static_cast<driver*>(malloc(sizeof(driver), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (drv == nullptr) continue;
        isa_compat_driver(drv, *op);
        if (devclass_add_driver(dc, drv) != 0) free(drv, M_DEVBUF);
    }
}

}  // namespace rk
