// The "pcic" driver: finds i82365-family sockets at the controller's index/data ports,
// registers each as a slot, turns card-detect changes into insertion and removal events
// (by the management interrupt or, without one, by polling) and programs windows, power
// and reset for the slot layer.
#include "dev/bus/rman.h"
#include "dev/isa/isavar.h"
#include "dev/pccard/pcic.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"

namespace rk {

pcic_port_ops pcic_ports;
pcic_slot pcic_slots[8];

namespace {

devclass* pcic_devclass;
int validunits;
bool vlsi_seen;
callout pcictimeout_ch;
int pcictimeout_unit;

constexpr int PCIC_IOBASE = 0x3e0, PCIC_NPORT = 2;

isa_pnp_id pcic_ids[] = {
    {0x000ed041, nullptr}, {0x010ed041, nullptr}, {0x020ed041, nullptr}, {0x030ed041, nullptr},
    {0x1802a904, nullptr}, {0x1802a904, nullptr}, {0x69046d4c, nullptr}, {0, nullptr},
};

pcic_slot* socket_of(pccard_slot* sp) { return static_cast<pcic_slot*>(sp->cdata); }
uint8_t getb(pccard_slot* sp, int reg) { return getb1(socket_of(sp), reg); }
void putb(pccard_slot* sp, int reg, uint8_t v) { putb1(socket_of(sp), reg, v); }
void setb(pcic_slot* s, int reg, uint8_t bits) { putb1(s, reg, getb1(s, reg) | bits); }
void clrb(pcic_slot* s, int reg, uint8_t bits) { putb1(s, reg, getb1(s, reg) & ~bits); }

int pcic_memory(pccard_slot* sp, int win) {
    pcic_slot* s = socket_of(sp);
    mem_desc* mp = &sp->mem[win];
    const int reg = PCIC_MEMBASE + 8 * win;
    if (!(mp->flags & MDF_ACTIVE)) {
        clrb(s, PCIC_ADDRWINE, static_cast<uint8_t>(1 << win));
        for (int i = 0; i < 6; i++) putb1(s, reg + i, 0);
        return 0;
    }
    const uint32_t sys = mp->start >> 12, size = static_cast<uint32_t>(mp->size) >> 12, card = mp->card >> 12;
    const uint32_t end = sys + size - 1, off = card - sys;
    putb1(s, reg, static_cast<uint8_t>(sys));
    putb1(s, reg + 1, static_cast<uint8_t>((sys >> 8 & 0x0f) | (mp->flags & MDF_16BITS ? 0x80 : 0) |
                                               (mp->flags & MDF_ZEROWS ? 0x40 : 0)));
    putb1(s, reg + 2, static_cast<uint8_t>(end));
    putb1(s, reg + 3, static_cast<uint8_t>((end >> 8 & 0x0f) | (mp->flags & MDF_WS0 ? 0x40 : 0) |
                                               (mp->flags & MDF_WS1 ? 0x80 : 0)));
    putb1(s, reg + 4, static_cast<uint8_t>(off));
    putb1(s, reg + 5, static_cast<uint8_t>((off >> 8 & 0x3f) | (mp->flags & MDF_ATTR ? 0x40 : 0) |
                                               (mp->flags & MDF_WP ? 0x80 : 0)));
    setb(s, PCIC_ADDRWINE, static_cast<uint8_t>(1 << win | PCIC_MEMCS16));
    DELAY(50);
    return 0;
}

int pcic_io(pccard_slot* sp, int win) {
    pcic_slot* s = socket_of(sp);
    io_desc* ip = &sp->io[win];
    if (bootverbose)
        printf("pcic: I/O win %d flags %x %x-%x\n", win, ip->flags, ip->start, ip->start + ip->size - 1);
    int reg;
    uint8_t enable, mask;
    int shift;
    switch (win) {
    case 0: reg = PCIC_IO0; enable = PCIC_IO0_EN; mask = 0xf0; shift = 0; break;
    case 1: reg = PCIC_IO1; enable = PCIC_IO1_EN; mask = 0x0f; shift = 4; break;
    default: panic("Illegal PCIC I/O window request!");
    }
    if (ip->flags & IODF_ACTIVE) {
        const uint32_t end = ip->start + static_cast<uint32_t>(ip->size) - 1;
        putb1(s, reg, static_cast<uint8_t>(ip->start));
        putb1(s, reg + 1, static_cast<uint8_t>(ip->start >> 8));
        putb1(s, reg + 2, static_cast<uint8_t>(end));
        putb1(s, reg + 3, static_cast<uint8_t>(end >> 8));
        const uint8_t x = static_cast<uint8_t>(((ip->flags << 3) & 0x0f) | ((ip->flags >> 1) & 7));
        putb1(s, PCIC_IOCTL, static_cast<uint8_t>((getb1(s, PCIC_IOCTL) & mask) | x << shift));
        DELAY(100);
        setb(s, PCIC_ADDRWINE, enable);
        DELAY(100);
    } else {
        clrb(s, PCIC_ADDRWINE, enable);
        DELAY(100);
        for (int i = 0; i < 4; i++) putb1(s, reg + i, 0);
    }
    return 0;
}

bool vadem(uint8_t t) { return t >= PCIC_VG365 && t <= PCIC_VG469; }

int pcic_power(pccard_slot* sp) {
    pcic_slot* s = socket_of(sp);
    uint8_t reg = PCIC_DISRST | PCIC_PCPWRE;
    const uint8_t t = s->controller;
    if (t == PCIC_VLSI || t == PCIC_PD672X || t == PCIC_PD6710 || (t >= PCIC_VG365 && t <= PCIC_IBM_KING)) {
        switch (sp->pwr.vpp) {
        case 0: break;
        case 33: case 50: reg |= 1; break;
        case 120: reg |= 2; break;
        default: return EINVAL;
        }
        switch (sp->pwr.vcc) {
        case 0: break;
        case 33:
            if (t == PCIC_IBM_KING) { reg |= 0x14; break; }
            reg |= 0x18;
            if (vadem(t)) setb(s, PCIC_CVSR, 0x03);
            else setb(s, PCIC_MISC1, 0x02);
            break;
        case 50:
            if (t == PCIC_IBM_KING) { reg |= 0x14; break; }
            reg |= 0x10;
            if (vadem(t)) clrb(s, PCIC_CVSR, 0x03);
            else clrb(s, PCIC_MISC1, 0x02);
            break;
        default: return EINVAL;
        }
    }
    putb1(s, PCIC_POWER, reg);
    DELAY(300 * 1000);
    if (sp->pwr.vcc) {
        putb1(s, PCIC_POWER, reg | PCIC_OUTENA);
        DELAY(100 * 1000);
    }
    // A card that does not come up on 5 V may be a 3.3 V one.
    if (!(getb1(s, PCIC_STATUS) & PCIC_POW) && sp->pwr.vcc == 50) {
        sp->pwr = {33, 0};
        return pcic_power(sp);
    }
    return 0;
}

void pcic_mapirq(pccard_slot* sp, int irq) {
    pcic_slot* s = socket_of(sp);
    if (irq == 0) clrb(s, PCIC_INT_GEN, 0x0f);
    else putb1(s, PCIC_INT_GEN, static_cast<uint8_t>((getb1(s, PCIC_INT_GEN) & 0xf0) | PCIC_INTR_ENA));
}

void pcic_reset(void* arg) {
    auto* sp = static_cast<pccard_slot*>(arg);
    pcic_slot* s = socket_of(sp);
    switch (sp->insert_seq) {
    case 0: return;
    case 1:
        clrb(s, PCIC_INT_GEN, PCIC_CARDRESET);
        sp->insert_seq = 2;
        callout_reset(&sp->insert_ch, hz / 4, pcic_reset, sp);
        return;
    case 2:
        setb(s, PCIC_INT_GEN, PCIC_CARDRESET | PCIC_CARDTYPE);
        sp->insert_seq = 3;
        callout_reset(&sp->insert_ch, hz / 4, pcic_reset, sp);
        return;
    case 3:
        (void)getb1(s, PCIC_STATUS);
        [[fallthrough]];
    default:
        sp->insert_seq = 0;
        if (s->controller == PCIC_PD672X || s->controller == PCIC_PD6710) {
            const uint8_t timing[] = {1, 6, 0, 1, 0x0f, 0};
            for (int i = 0; i < 6; i++) putb1(s, PCIC_TIME_SETUP0 + i, timing[i]);
        }
        selwakeup(&sp->selp);
    }
}

void pcic_disable(pccard_slot* sp) {
    putb(sp, PCIC_INT_GEN, 0);
    putb(sp, PCIC_POWER, 0);
}

void pcic_resume(pccard_slot* sp) {
    pcic_slot* s = socket_of(sp);
    putb1(s, PCIC_STAT_INT, static_cast<uint8_t>(sp->irq << 4 | 0x0f));
    if (s->controller == PCIC_PD672X) {
        setb(s, PCIC_MISC1, 0x10);
        setb(s, PCIC_MISC2, 0x02);
    }
}

constexpr u_long PIOCGREG = 0xc0025064, PIOCSREG = 0x80025065;  // {register, value}

int pcic_ioctl(pccard_slot* sp, u_long cmd, caddr_t data) {
    auto* r = reinterpret_cast<uint8_t*>(data);
    switch (cmd) {
    case PIOCGREG: r[1] = getb(sp, r[0]); return 0;
    case PIOCSREG: putb(sp, r[0], r[1]); return 0;
    default: return ENOTTY;
    }
}

pccard_ctlr_ops cinfo = {pcic_memory, pcic_io, pcic_reset, pcic_disable, pcic_power, pcic_ioctl,
                         pcic_mapirq, pcic_resume, 5, 2, 0, 0};

// What the identification registers say; false: no socket.
bool identify(pcic_slot* s) {
    const uint8_t id = getb1(s, PCIC_ID_REV);
    switch (id) {
    case 0x82: case 0x83:
        s->controller = PCIC_I82365;
        s->revision = id & 1;
        pcic_ports.out8(static_cast<u_int>(s->index), 0x0e);  // Vadem unlock
        pcic_ports.out8(static_cast<u_int>(s->index), 0x37);
        setb(s, PCIC_RICOH_ID, 0x40);
        if (uint8_t v = getb1(s, PCIC_ID_REV); v & 0x08) {
            const int rev = v & 7;
            s->controller = rev == 1 ? PCIC_VG365 : rev == 2 ? PCIC_VG465 : rev == 3 ? PCIC_VG468 : PCIC_VG469;
            s->revision = static_cast<uint8_t>(rev);
            clrb(s, PCIC_RICOH_ID, 0x40);
        }
        if (getb1(s, PCIC_RICOH_ID) == 0xb2) s->controller = PCIC_RF5C396;
        break;
    case 0x84: s->controller = PCIC_VLSI; vlsi_seen = true; break;
    case 0x88: case 0x89: s->controller = PCIC_IBM; s->revision = id & 1; break;
    case 0x8a: s->controller = PCIC_IBM_KING; s->revision = id & 1; break;
    default: return false;
    }
    putb1(s, PCIC_CLCHIP, 0);
    if ((getb1(s, PCIC_CLCHIP) & 0xc0) == 0xc0 && (getb1(s, PCIC_CLCHIP) & 0xc0) == 0) {
        const uint8_t c = getb1(s, PCIC_CLCHIP);
        s->controller = c & 0x20 ? PCIC_PD672X : PCIC_PD6710;
        s->revision = static_cast<uint8_t>(8 - ((c & 0x1c) >> 2));
    }
    return true;
}

int pcic_probe(device* dev) {
    if (ISA_PNP_PROBE(device_get_parent(dev), dev, pcic_ids) == ENXIO) return ENXIO;
    // The table holds two controllers' sockets.
    if (validunits >= 2) return ENXIO;
    // A hint naming only the port still means the index/data pair.
    u_long start = PCIC_IOBASE, count = 0;
    if (bus_get_resource(dev, SYS_RES_IOPORT, 0, &start, &count) != 0 || count < PCIC_NPORT)
        (void)bus_set_resource(dev, SYS_RES_IOPORT, 0, start, PCIC_NPORT);
    int rid = 0;
    resource* r = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
    if (r == nullptr) {
        if (bootverbose) device_printf(dev, "Cannot get I/O range\n");
        return ENOMEM;
    }
    const int base = static_cast<int>(r->r_start);
    int found = 0;
    for (int i = 0; i < 4; i++) {
        pcic_slot* s = &pcic_slots[validunits * 4 + i];
        *s = {validunits * 4 + i, base, base + 1, i * 64, 0, 0, nullptr};
        if (i == 1 && vlsi_seen && getb1(s, PCIC_ID_REV) != 0x84) *s = {s->slotnum, base + 4, base + 5, 128, 0, 0, nullptr};
        if (!identify(s)) continue;
        device_set_desc(dev, pcic_name(s->controller));
        s->slt = pccard_alloc_slot(&cinfo);
        if (s->slt == nullptr) continue;
        s->slt->cdata = s;
        found++;
        if (s->controller == PCIC_PD672X) {
            setb(s, PCIC_MISC1, 0x10);
            setb(s, PCIC_MISC2, 0x02);
        }
    }
    (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, r);
    return found > 0 ? 0 : ENXIO;
}

void pcictimeout(void* arg) {
    pcicintr(arg);
    callout_reset(&pcictimeout_ch, hz / 2, pcictimeout, arg);
}

int pcic_attach(device* dev) {
    const int unit = validunits;
    *static_cast<int*>(device_get_softc(dev)) = unit;
    for (int i = 0; i < 4; i++)
        if (pcic_slots[unit * 4 + i].slt != nullptr) (void)device_add_child(dev, "pccard", -1);
    validunits++;
    int rid = 0;
    if (bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE) == nullptr) return ENXIO;
    long irq = -1;
    u_long start = 0;
    if (bus_get_resource(dev, SYS_RES_IRQ, 0, &start, nullptr) == 0) irq = static_cast<long>(start);
    else if (int v = 0; getenv_int("machdep.pccard.pcic_irq", &v)) irq = v;
    else irq = 0;
    if (irq > 0) {
        rid = 0;
        resource* r = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, static_cast<u_long>(irq), ~0ul, 1, RF_ACTIVE);
        if (r != nullptr) {
            void* ih = nullptr;
            if (int error = bus_setup_intr(dev, r, 16, pcicintr, reinterpret_cast<void*>(static_cast<intptr_t>(unit)), &ih);
                error != 0) {
                (void)bus_release_resource(dev, SYS_RES_IRQ, rid, r);
                return error;
            }
            irq = static_cast<long>(r->r_start);
            device_printf(dev, "management irq %ld\n", irq);
        } else {
            irq = 0;
        }
    } else {
        irq = 0;
    }
    if (do_pccard_polling || irq == 0) {
        pcictimeout_unit = unit;
        callout_init(&pcictimeout_ch);
        callout_reset(&pcictimeout_ch, hz / 2, pcictimeout, reinterpret_cast<void*>(static_cast<intptr_t>(unit)));
        device_printf(dev, "Polling mode\n");
    }
    for (int i = 0; i < 4; i++) {
        pcic_slot* s = &pcic_slots[unit * 4 + i];
        if (s->slt == nullptr) continue;
        putb1(s, PCIC_STAT_INT, static_cast<uint8_t>(irq << 4 | 0x0f));
        clrb(s, PCIC_MISC1, 0x02);
        clrb(s, PCIC_MISC2, 0x04);
        setb(s, PCIC_POWER, 0x50);
        const uint8_t stat = getb1(s, PCIC_STATUS);
        if (bootverbose) printf("stat is %x\n", stat);
        if ((stat & PCIC_CD) == PCIC_CD) {
            s->slt->state = s->slt->laststate = filled;
            pccard_event(s->slt, 1);
        } else {
            s->slt->state = s->slt->laststate = empty;
        }
        s->slt->irq = static_cast<int>(irq);
    }
    return bus_generic_attach(dev);
}

}  // namespace

const char* pcic_name(int type) {
    static const char* const names[] = {"Intel i82365", "IBM PCIC", "VLSI 82C146", "Cirrus Logic PD672X",
                                        "Cirrus Logic PD6710", nullptr, "Vadem 365", "Vadem 465", "Vadem 468",
                                        "Vadem 469", "Ricoh RF5C396", "IBM KING PCMCIA Controller"};
    if (type < 0 || type > PCIC_IBM_KING || names[type] == nullptr) return "Unknown!";
    return names[type];
}

uint8_t getb1(pcic_slot* s, int reg) {
    pcic_ports.out8(static_cast<u_int>(s->index), static_cast<uint8_t>(s->offset + reg));
    return pcic_ports.in8(static_cast<u_int>(s->data));
}

void putb1(pcic_slot* s, int reg, uint8_t v) {
    pcic_ports.out8(static_cast<u_int>(s->index), static_cast<uint8_t>(s->offset + reg));
    pcic_ports.out8(static_cast<u_int>(s->data), v);
}

void pcicintr(void* arg) {
    const int unit = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    SplGuard g(splhigh);
    for (int i = 0; i < 4; i++) {
        pcic_slot* s = &pcic_slots[unit * 4 + i];
        if (s->index == 0) continue;
        clrb(s, PCIC_MISC1, 0x02);
        setb(s, PCIC_STAT_INT, 0x0f);
        if (s->slt == nullptr) continue;
        const uint8_t chg = getb1(s, PCIC_STAT_CHG);
        if (chg == 0) continue;
        if (bootverbose) printf("Slot %d chg = 0x%x\n", s->slotnum, chg);
        if (chg & PCIC_CDTCH)
            pccard_event(s->slt, (getb1(s, PCIC_STATUS) & PCIC_CD) == PCIC_CD ? 1 : 0);
    }
}

void pcic_forget() {
    callout_stop(&pcictimeout_ch);
    for (pcic_slot& s : pcic_slots) s = {};
    validunits = 0;
    vlsi_seen = false;
}

int pcic_probe_method(device* dev) { return pcic_probe(dev); }
int pcic_attach_method(device* dev) { return pcic_attach(dev); }

extern device_method pcic_methods[];
driver pcic_driver = {"pcic", pcic_methods, sizeof(int), nullptr, nullptr, 0};
driver* pcic_drivers[] = {&pcic_driver};
driver_module_data pcic_isa_mod = {nullptr, nullptr, "isa", pcic_drivers, 1, &pcic_devclass};
moduledata pcic_isa_module = {"isa/pcic", driver_module_handler, &pcic_isa_mod};
DECLARE_MODULE(isa_pcic, pcic_isa_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
