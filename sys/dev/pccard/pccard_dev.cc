// /dev/card%d: a card manager reads the card's memory through a 4 KB window in the ISA hole,
// programs windows and power, and asks for drivers. Requests that change the hardware need
// the superuser whoever got the node open.
#include "dev/pccard/slot.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

vm_paddr_t pccard_mem;
caddr_t pccard_kmem;
caddr_t (*pccard_isa_hole)(vm_paddr_t pa);

namespace {

constexpr int CARD_PAGE = 4096;
constexpr vm_paddr_t HOLE_START = 0xc0000, HOLE_END = 0x100000;

pccard_slot* slot_of(specinfo* dev) {
    int unit = minor(dev);
    return unit >= 0 && unit < MAXSLOT ? pccard_slots[unit] : nullptr;
}

int crdopen(specinfo* dev, int, int, proc*) {
    pccard_slot* sp = slot_of(dev);
    if (sp == nullptr) return ENXIO;
    if (sp->rwmem == 0) sp->rwmem = MDF_ATTR;
    return 0;
}

int crdclose(specinfo*, int, int, proc*) { return 0; }

// Moves the request through a free memory window pointed at one card page at a time.
int crdrw(specinfo* dev, uio* uio) {
    pccard_slot* sp = slot_of(dev);
    if (sp == nullptr || sp->state != filled) return ENXIO;
    if (pccard_mem == 0 || pccard_kmem == nullptr) return ENOMEM;
    // The card's offsets are 32 bits wide.
    if (uio->uio_offset < 0 || uio->uio_offset + uio->uio_resid > off_t{0xffffffff}) return EINVAL;
    int win = 0;
    while (win < sp->ctrl->maxmem && (sp->mem[win].flags & MDF_ACTIVE)) win++;
    if (win >= sp->ctrl->maxmem) return EBUSY;
    mem_desc* mp = &sp->mem[win];
    const mem_desc saved = *mp;
    mp->flags = sp->rwmem | MDF_ACTIVE;
    int error = 0;
    while (uio->uio_resid > 0 && error == 0) {
        const uint32_t offset = static_cast<uint32_t>(uio->uio_offset);
        mp->card = offset & ~uint32_t{CARD_PAGE - 1};
        mp->size = CARD_PAGE;
        mp->start = static_cast<uint32_t>(pccard_mem);
        if ((error = sp->ctrl->mapmem(sp, win)) != 0) break;
        const int in_page = static_cast<int>(offset & (CARD_PAGE - 1));
        int count = CARD_PAGE - in_page;
        if (count > uio->uio_resid) count = uio->uio_resid;
        error = uiomove(pccard_kmem + in_page, count, uio);
    }
    *mp = saved;
    (void)sp->ctrl->mapmem(sp, win);
    return error;
}

int crdread(specinfo* dev, uio* uio, int) { return crdrw(dev, uio); }
int crdwrite(specinfo* dev, uio* uio, int) { return crdrw(dev, uio); }

[[nodiscard]] int set_transfer_area(u_long* addr, proc* p) {
    if (*addr == 0) {
        *addr = static_cast<u_long>(pccard_mem);
        return 0;
    }
    if (int error = suser(p); error != 0) return error;
    if ((*addr & (CARD_PAGE - 1)) != 0 || *addr < HOLE_START || *addr > HOLE_END - CARD_PAGE) return EINVAL;
    if (pccard_isa_hole == nullptr) return ENXIO;
    pccard_mem = *addr;
    pccard_kmem = pccard_isa_hole(pccard_mem);
    return 0;
}

[[nodiscard]] int set_power(pccard_slot* sp, const power* pw, proc* p) {
    if (int error = suser(p); error != 0) return error;
    const power old = sp->pwr;
    sp->pwr = *pw;
    int error = sp->ctrl->power(sp);
    if (error != 0) sp->pwr = old;  // a refused setting is not kept
    return error;
}

[[nodiscard]] int set_virtual(pccard_slot* sp, int insert, proc* p) {
    if (int error = suser(p); error != 0) return error;
    if (insert) {
        if (sp->state != empty && sp->state != inactive) return EINVAL;
        pccard_event(sp, 1);
        return 0;
    }
    if (sp->state != filled) return EINVAL;
    pccard_virtual_remove(sp);
    return 0;
}

int crdioctl(specinfo* dev, u_long cmd, caddr_t data, int, proc* p) {
    pccard_slot* sp = slot_of(dev);
    if (cmd == PIOCRWMEM) return set_transfer_area(reinterpret_cast<u_long*>(data), p);
    if (sp == nullptr) return ENXIO;
    switch (cmd) {
    case PIOCGSTATE: {
        auto* st = reinterpret_cast<slotstate_info*>(data);
        SplGuard g(splhigh);
        *st = {sp->state, sp->laststate, sp->ctrl->maxmem, sp->ctrl->maxio, 0, 0};
        sp->laststate = sp->state;
        return 0;
    }
    case PIOCGMEM:
    case PIOCSMEM: {
        auto* md = reinterpret_cast<mem_desc*>(data);
        const int w = md->window;
        if (cmd == PIOCSMEM) {
            if (int error = suser(p); error != 0) return error;
            if (sp->state != filled) return ENXIO;
        }
        if (w < 0 || w >= sp->ctrl->maxmem || w >= NUM_MEM_WINDOWS) return EINVAL;
        if (cmd == PIOCGMEM) {
            *md = sp->mem[w];
            md->window = w;
            return 0;
        }
        sp->mem[w] = *md;
        sp->mem[w].window = w;
        return sp->ctrl->mapmem(sp, w);
    }
    case PIOCGIO:
    case PIOCSIO: {
        auto* id = reinterpret_cast<io_desc*>(data);
        const int w = id->window;
        if (cmd == PIOCSIO) {
            if (int error = suser(p); error != 0) return error;
            if (sp->state != filled) return ENXIO;
        }
        if (w < 0 || w >= sp->ctrl->maxio || w >= NUM_IO_WINDOWS) return EINVAL;
        if (cmd == PIOCGIO) {
            *id = sp->io[w];
            id->window = w;
        } else {
            sp->io[w] = *id;
            sp->io[w].window = w;
        }
        return 0;
    }
    case PIOCSDRV:
        if (int error = suser(p); error != 0) return error;
        return pccard_allocate_driver(sp, reinterpret_cast<dev_desc*>(data));
    case PIOCRWFLAG:
        sp->rwmem = *reinterpret_cast<int*>(data);
        return 0;
    case PIOCSPOW:
        return set_power(sp, reinterpret_cast<power*>(data), p);
    case PIOCSVIR:
        return set_virtual(sp, *reinterpret_cast<int*>(data), p);
    case PIOCSBEEP:
        return pccard_beep_select(*reinterpret_cast<int*>(data));
    case PIOCSRESOURCE:
        return pccard_find_resource(reinterpret_cast<pccard_resource*>(data));
    default:
        if (sp->ctrl->ioctl != nullptr) return sp->ctrl->ioctl(sp, cmd, data);
        return ENOTTY;
    }
}

int crdpoll(specinfo* dev, int events, proc* p) {
    pccard_slot* sp = slot_of(dev);
    int revents = events & (POLLIN | POLLRDNORM);
    SplGuard g(splhigh);
    if (events & POLLRDBAND) {
        if (sp == nullptr || sp->state != sp->laststate) revents |= POLLRDBAND;
        else selrecord(p, &sp->selp);
    }
    return revents;
}

}  // namespace

cdevsw crd_cdevsw = {
    crdopen, crdclose, crdread, crdwrite, crdioctl, crdpoll, nommap,
    nostrategy, "crd", CRD_MAJOR, nodump, nopsize, 0, -1,
};

}  // namespace rk
