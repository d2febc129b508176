// The "pcic" driver's side toward the card's driver: activating a card's ports or memory
// opens the slot's window for them, an interrupt is routed to the socket, and the card
// operations change a window's flags and card offset.
#include "dev/bus/rman.h"
#include "dev/pccard/pcic.h"
#include "kern/errno.h"
#include "kern/systm.h"

namespace rk {

int pcic_probe_method(device* dev);
int pcic_attach_method(device* dev);

namespace {

pccard_slot* slot_of_card(device* child) {
    auto* devi = static_cast<pccard_devinfo*>(device_get_ivars(child));
    return devi != nullptr ? devi->slt : nullptr;
}

bool mem_rid_ok(pccard_slot* sp, int rid) { return rid >= 0 && rid < sp->ctrl->maxmem && rid < NUM_MEM_WINDOWS; }
bool io_rid_ok(pccard_slot* sp, int rid) { return rid >= 0 && rid < sp->ctrl->maxio && rid < NUM_IO_WINDOWS; }

int pcic_activate_resource(device* dev, device* child, int type, int rid, resource* r) {
    pccard_slot* sp = slot_of_card(child);
    if (sp == nullptr) return EINVAL;
    int error = 0;
    if (type == SYS_RES_IOPORT) {
        if (!io_rid_ok(sp, rid)) return EINVAL;
        io_desc* ip = &sp->io[rid];
        if (ip->flags == 0) ip->flags = rid == 0 ? IODF_WS | IODF_16BIT | IODF_CS16 : sp->io[0].flags;
        ip->flags |= IODF_ACTIVE;
        ip->start = r->r_start;
        ip->size = static_cast<int>(r->r_end - r->r_start + 1);
        error = sp->ctrl->mapio(sp, rid);
    } else if (type == SYS_RES_MEMORY) {
        if (!mem_rid_ok(sp, rid)) return EINVAL;
        mem_desc* mp = &sp->mem[rid];
        mp->flags |= MDF_ACTIVE;
        mp->start = r->r_start;
        mp->size = static_cast<int>(r->r_end - r->r_start + 1);
        error = sp->ctrl->mapmem(sp, rid);
    }
    if (error != 0) return error;
    return bus_generic_activate_resource(dev, child, type, rid, r);
}

int pcic_deactivate_resource(device* dev, device* child, int type, int rid, resource* r) {
    pccard_slot* sp = slot_of_card(child);
    if (sp == nullptr) return EINVAL;
    int error = 0;
    if (type == SYS_RES_IOPORT) {
        if (!io_rid_ok(sp, rid)) return EINVAL;
        sp->io[rid].flags &= ~IODF_ACTIVE;
        error = sp->ctrl->mapio(sp, rid);
    } else if (type == SYS_RES_MEMORY) {
        if (!mem_rid_ok(sp, rid)) return EINVAL;
        sp->mem[rid].flags &= ~(MDF_ACTIVE | MDF_ATTR);
        error = sp->ctrl->mapmem(sp, rid);
    }
    if (error != 0) return error;
    return bus_generic_deactivate_resource(dev, child, type, rid, r);
}

int pcic_setup_intr(device* dev, device* child, resource* irq, int flags, driver_intr_t h, void* arg,
                    void** cookiep) {
    pccard_slot* sp = slot_of_card(child);
    int error = bus_generic_setup_intr(dev, child, irq, flags, h, arg, cookiep);
    if (error != 0) {
        device_printf(dev, "Error %d irq %ld\n", error, static_cast<long>(irq->r_start));
        return error;
    }
    if (sp != nullptr) sp->ctrl->mapirq(sp, static_cast<int>(irq->r_start));
    return 0;
}

int pcic_teardown_intr(device* dev, device* child, resource* irq, void* cookie) {
    if (pccard_slot* sp = slot_of_card(child)) sp->ctrl->mapirq(sp, 0);
    return bus_generic_teardown_intr(dev, child, irq, cookie);
}

int pcic_set_res_flags(device*, device* child, int type, int rid, uint32_t value) {
    pccard_slot* sp = slot_of_card(child);
    if (type != SYS_RES_MEMORY) return EOPNOTSUPP;
    if (sp == nullptr || !mem_rid_ok(sp, rid)) return EINVAL;
    mem_desc* mp = &sp->mem[rid];
    switch (value) {
    case 0: mp->flags &= ~MDF_ATTR; break;
    case 1: mp->flags |= MDF_ATTR; break;
    case 2: mp->flags &= ~MDF_16BITS; break;
    default: break;
    }
    return sp->ctrl->mapmem(sp, rid);
}

int pcic_get_res_flags(device*, device* child, int type, int rid, uint32_t* value) {
    pccard_slot* sp = slot_of_card(child);
    if (value == nullptr) return ENOMEM;
    if (sp == nullptr) return EINVAL;
    if (type == SYS_RES_MEMORY && mem_rid_ok(sp, rid)) *value = static_cast<uint32_t>(sp->mem[rid].flags);
    else if (type == SYS_RES_IOPORT && io_rid_ok(sp, rid)) *value = static_cast<uint32_t>(sp->io[rid].flags);
    else return EINVAL;
    return 0;
}

int pcic_set_memory_offset(device*, device* child, int rid, uint32_t offset) {
    pccard_slot* sp = slot_of_card(child);
    if (sp == nullptr || !mem_rid_ok(sp, rid)) return EINVAL;
    sp->mem[rid].card = offset;
    return sp->ctrl->mapmem(sp, rid);
}

int pcic_get_memory_offset(device*, device* child, int rid, uint32_t* offset) {
    pccard_slot* sp = slot_of_card(child);
    if (offset == nullptr) return ENOMEM;
    if (sp == nullptr || !mem_rid_ok(sp, rid)) return EINVAL;
    *offset = sp->mem[rid].card;
    return 0;
}

}  // namespace

device_method pcic_methods[] = {
    DEVMETHOD(device_probe, pcic_probe_method),
    DEVMETHOD(device_attach, pcic_attach_method),
    DEVMETHOD(device_detach, bus_generic_detach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    DEVMETHOD(bus_release_resource, bus_generic_release_resource),
    DEVMETHOD(bus_activate_resource, pcic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, pcic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, pcic_setup_intr),
    DEVMETHOD(bus_teardown_intr, pcic_teardown_intr),
    DEVMETHOD(card_set_res_flags, pcic_set_res_flags),
    DEVMETHOD(card_get_res_flags, pcic_get_res_flags),
    DEVMETHOD(card_set_memory_offset, pcic_set_memory_offset),
    DEVMETHOD(card_get_memory_offset, pcic_get_memory_offset),
    DEVMETHOD_END,
};

}  // namespace rk
