// The ATA channel core: probing and resetting a channel, reading its devices' IDENTIFY data,
// task-file commands in their waiting disciplines, the channel's request queue, its interrupt
// and the recovery of a hung channel by a reset polled from a timer.
#include "chassis/crv_re.h"
#include "dev/ata/atapi_all.h"
#include "dev/bus/rman.h"
#include "kern/conf/subr_autoconf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"

#include <stdarg.h>

namespace rk {

ata_port_ops ata_ports;
devclass* ata_devclass;
int ata_reinit_induce;
SYSCTL_INT(_hw, OID_AUTO, ata_reinit_induce, CTLFLAG_RW, &ata_reinit_induce, 0);

intr_config_hook* ata_delayed_attach;

namespace {

ata_softc* channel_of(int unit) { return static_cast<ata_softc*>(devclass_get_softc(ata_devclass, unit)); }

void select_drive(ata_softc* sc, int drive) {
    ata_outb(sc, ATA_DRIVE, static_cast<uint8_t>(ATA_D_IBM | drive));
    DELAY(1);
}

// Which of mask's positions hold an ATA device (the ATAPI ones are noted by the reset).
void ata_signature_tests(ata_softc* sc, int mask, uint8_t status0, uint8_t status1) {
    if ((mask & 1) && status0 != 0 && !(sc->devices & ATA_ATAPI_MASTER)) {
        select_drive(sc, ATA_MASTER);
        ata_outb(sc, ATA_ERROR, 0x58);
        ata_outb(sc, ATA_CYL_LSB, 0xa5);
        if (ata_inb(sc, ATA_ERROR) != 0x58 && ata_inb(sc, ATA_CYL_LSB) == 0xa5) sc->devices |= ATA_ATA_MASTER;
    }
    if ((mask & 2) && status1 != 0 && !(sc->devices & ATA_ATAPI_SLAVE)) {
        select_drive(sc, ATA_SLAVE);
        ata_outb(sc, ATA_ERROR, 0x58);
        ata_outb(sc, ATA_CYL_LSB, 0xa5);
        if (ata_inb(sc, ATA_ERROR) != 0x58 && ata_inb(sc, ATA_CYL_LSB) == 0xa5) sc->devices |= ATA_ATA_SLAVE;
    }
}

// One look at both positions: their status, and ATAPI signatures of those no longer busy.
void poll_positions(ata_softc* sc, uint8_t* status0, uint8_t* status1) {
    if (*status0 & ATA_S_BUSY) {
        select_drive(sc, ATA_MASTER);
        *status0 = ata_inb(sc, ATA_STATUS);
        if (!(*status0 & ATA_S_BUSY) && ata_inb(sc, ATA_CYL_LSB) == ATAPI_MAGIC_LSB &&
            ata_inb(sc, ATA_CYL_MSB) == ATAPI_MAGIC_MSB)
            sc->devices |= ATA_ATAPI_MASTER;
    }
    if (*status1 & ATA_S_BUSY) {
        select_drive(sc, ATA_SLAVE);
        *status1 = ata_inb(sc, ATA_STATUS);
        if (!(*status1 & ATA_S_BUSY) && ata_inb(sc, ATA_CYL_LSB) == ATAPI_MAGIC_LSB &&
            ata_inb(sc, ATA_CYL_MSB) == ATAPI_MAGIC_MSB)
            sc->devices |= ATA_ATAPI_SLAVE;
    }
}

bool sides_busy(int mask, uint8_t status0, uint8_t status1) {
    return ((mask & 1) && (status0 & ATA_S_BUSY)) || ((mask & 2) && (status1 & ATA_S_BUSY));
}

// The soft reset: held well past the 5 us the interface asks, then the 2 ms it gives the
// devices before their status means anything; the callers poll for busy to end from there, so
// a slow device is waited for and a prompt one is not.
void reset_pulse(ata_softc* sc) {
    select_drive(sc, ATA_MASTER);
    (void)ata_inb(sc, ATA_STATUS);
    ata_outb_alt(sc, ATA_A_IDS | ATA_A_RESET);
    DELAY(100);
    ata_outb_alt(sc, ATA_A_IDS);
    DELAY(2000);
    (void)ata_inb(sc, ATA_ERROR);
    DELAY(3000);
}

// After the devices left busy: interrupts on, the positions still busy dropped, the ATA
// signatures tested. The mask left.
int ata_postreset(ata_softc* sc, uint8_t status0, uint8_t status1, int mask) {
    DELAY(1);
    ata_outb_alt(sc, ATA_A_4BIT);
    if (status0 & ATA_S_BUSY) mask &= ~1;
    if (status1 & ATA_S_BUSY) mask &= ~2;
    if (bootverbose)
        ata_printf(sc, -1, "mask=%02x status0=%02x status1=%02x\n", mask, status0, status1);
    if (mask == 0) {
        sc->devices = 0;
        return 0;
    }
    ata_signature_tests(sc, mask, status0, status1);
    return mask;
}

int present_mask(ata_softc* sc) {
    int mask = 0;
    if (sc->devices & (ATA_ATA_MASTER | ATA_ATAPI_MASTER)) mask |= 1;
    if (sc->devices & (ATA_ATA_SLAVE | ATA_ATAPI_SLAVE)) mask |= 2;
    return mask;
}

void reinit_devices(ata_softc* sc, int old_devices) {
    int lost = old_devices & ~sc->devices;
    if (lost) printf(" device dissapeared! %d ", lost);
    if ((sc->devices & ATA_ATA_MASTER) && sc->dev_softc[0] != nullptr)
        ad_reinit(static_cast<ad_softc*>(sc->dev_softc[0]));
    if ((sc->devices & ATA_ATA_SLAVE) && sc->dev_softc[1] != nullptr)
        ad_reinit(static_cast<ad_softc*>(sc->dev_softc[1]));
    if ((sc->devices & ATA_ATAPI_MASTER) && sc->dev_softc[0] != nullptr)
        atapi_reinit(static_cast<atapi_softc*>(sc->dev_softc[0]));
    if ((sc->devices & ATA_ATAPI_SLAVE) && sc->dev_softc[1] != nullptr)
        atapi_reinit(static_cast<atapi_softc*>(sc->dev_softc[1]));
}

void ata_reset_poll(void* arg);

void reset_finished(ata_softc* sc) {
    printf("Finished resetting devices .. (after %ld seconds)\n", static_cast<long>(time_second - sc->reset_start));
    sc->active = ATA_IDLE;
    ata_start(sc);
}

void ata_reset_poll(void* arg) {
    auto* sc = static_cast<ata_softc*>(arg);
    intrmask_t s = splbio();
    uint8_t status0 = ATA_S_BUSY, status1 = ATA_S_BUSY;
    int old = sc->devices;
    sc->devices = 0;
    poll_positions(sc, &status0, &status1);
    bool done = !sides_busy(sc->reset_mask, status0, status1);
    if (!done || ata_reinit_induce != 0) {
        sc->reset_ticks -= hz / 20 > 0 ? hz / 20 : 1;
        if (sc->reset_ticks > 0) {
            sc->devices = old;
            (void)timeout(ata_reset_poll, sc, hz / 20 > 0 ? hz / 20 : 1);
            splx(s);
            return;
        }
        if (ata_reinit_induce == 0) printf(" Failed to reset devices.\n");
        else done = true;
    }
    if (done) {
        (void)ata_postreset(sc, status0, status1, sc->reset_mask);
        // Cleared before the devices are set up again, whose commands it would fail.
        ata_reinit_induce = 0;
        reinit_devices(sc, old);
    }
    reset_finished(sc);
    splx(s);
}

}  // namespace

uint8_t ata_inb(ata_softc* sc, int reg) { return ata_ports.in8(sc->ioaddr + static_cast<u_int>(reg)); }
void ata_outb(ata_softc* sc, int reg, uint8_t v) { ata_ports.out8(sc->ioaddr + static_cast<u_int>(reg), v); }
void ata_outb_alt(ata_softc* sc, uint8_t v) { ata_ports.out8(sc->altioaddr, v); }

void ata_read_data(ata_softc* sc, void* buf, uint32_t bytes) {
    if (sc->flags & ATA_USE_16BIT) ata_ports.in16s(sc->ioaddr + ATA_DATA, buf, bytes / 2);
    else ata_ports.in32s(sc->ioaddr + ATA_DATA, buf, bytes / 4);
}

void ata_write_data(ata_softc* sc, const void* buf, uint32_t bytes) {
    if (sc->flags & ATA_USE_16BIT) ata_ports.out16s(sc->ioaddr + ATA_DATA, buf, bytes / 2);
    else ata_ports.out32s(sc->ioaddr + ATA_DATA, buf, bytes / 4);
}

const char* active2str(int active) {
    static char buf[8];
    switch (active) {
    case ATA_IDLE: return "ATA_IDLE";
    case ATA_ACTIVE_IMMEDIATE: return "ATA_IMMEDIATE";
    case ATA_ACTIVE_WAIT_INTR: return "ATA_WAIT_INTR";
    case ATA_ACTIVE_WAIT_READY: return "ATA_WAIT_READY";
    case ATA_ACTIVE: return "ATA_ACTIVE";
    case ATA_ACTIVE_ATA: return "ATA_ACTIVE_ATA";
    case ATA_ACTIVE_ATAPI: return "ATA_ACTIVE_ATAPI";
    case ATA_REINITING: return "ATA_REINITING";
    case ATA_ACTIVE_IOCTL_INTR: return "ATA_WAIT_IOCTL_INTR";
    default: snprintf(buf, sizeof buf, "0x%02x", active); return buf;
    }
}

int ata_printf(ata_softc* sc, int drive, const char* fmt, ...) {
    int n;
    if (drive == -1) n = printf("ata%d: ", device_get_unit(sc->dev));
    else n = printf("ata%d-%s: ", device_get_unit(sc->dev), drive == ATA_MASTER ? "master" : "slave");
    va_list ap;
    va_start(ap, fmt);
    n += vprintf(fmt, ap);
    va_end(ap);
    return n;
}

// Resets the channel's devices and finds which answer; mask: the positions asked for.
void ata_reset(ata_softc* sc, int* mask) {
    reset_pulse(sc);
    uint8_t status0 = ATA_S_BUSY, status1 = ATA_S_BUSY;
    for (int timeout = 0; timeout < 310000; timeout++) {
        poll_positions(sc, &status0, &status1);
        if (!sides_busy(*mask, status0, status1)) break;
        DELAY(100);
    }
    *mask = ata_postreset(sc, status0, status1, *mask);
}

int ata_probe(device* dev) {
    auto* sc = static_cast<ata_softc*>(device_get_softc(dev));
    if (sc == nullptr || (sc->flags & ATA_ATTACHED)) return ENXIO;
    sc->dev = dev;
    sc->active = ATA_IDLE;
    sc->flags &= ATA_USE_16BIT;
    sc->devices = 0;
    sc->running = nullptr;
    sc->atapi_running = nullptr;
    sc->ata_queue.init();
    sc->atapi_queue.init();
    int rid = ATA_IOADDR_RID;
    sc->r_io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, ATA_IOSIZE, RF_ACTIVE);
    if (sc->r_io == nullptr) goto failure;
    sc->ioaddr = sc->r_io->r_start;
    rid = ATA_ALTADDR_RID;
    sc->r_altio = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, ATA_ALTIOSIZE, RF_ACTIVE);
    sc->altioaddr = sc->r_altio != nullptr ? sc->r_altio->r_start : sc->ioaddr + 8;
    rid = ATA_BMADDR_RID;
    sc->r_bmio = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
    sc->bmaddr = sc->r_bmio != nullptr ? sc->r_bmio->r_start : 0;
    if (bootverbose)
        ata_printf(sc, -1, "iobase=0x%04x altiobase=0x%04x bmaddr=0x%04x\n", sc->ioaddr, sc->altioaddr, sc->bmaddr);
    // The boards' third channel: which of its devices are used depends on the router model,
    // known only when the devices are identified.
    if (ata_third_channel(device_get_unit(dev))) return 0;
    {
        int mask = 0;
        select_drive(sc, ATA_MASTER);
        uint8_t status0 = ata_inb(sc, ATA_STATUS);
        if ((status0 & 0xf8) != 0xf8 && status0 != 0xa5) mask |= 1;
        select_drive(sc, ATA_SLAVE);
        uint8_t status1 = ata_inb(sc, ATA_STATUS);
        if ((status1 & 0xf8) != 0xf8 && status1 != 0xa5) mask |= 2;
        if (bootverbose) ata_printf(sc, -1, "mask=%02x status0=%02x status1=%02x\n", mask, status0, status1);
        if (mask != 0) {
            ata_reset(sc, &mask);
            if (bootverbose) ata_printf(sc, -1, "devices = 0x%x\n", sc->devices);
            if (mask != 0) return 0;
        }
    }
failure:
    if (sc->r_io != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, ATA_IOADDR_RID, sc->r_io);
    if (sc->r_altio != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, ATA_ALTADDR_RID, sc->r_altio);
    if (sc->r_bmio != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, ATA_BMADDR_RID, sc->r_bmio);
    sc->r_io = sc->r_altio = sc->r_bmio = nullptr;
    if (bootverbose) ata_printf(sc, -1, "probe allocation failed\n");
    return ENXIO;
}

namespace {

void identify_devices(ata_softc* sc) {
    if ((sc->devices & ATA_ATA_SLAVE) && ata_getparam(sc, ATA_SLAVE, ATA_C_ATA_IDENTIFY) != 0)
        sc->devices &= ~ATA_ATA_SLAVE;
    if ((sc->devices & ATA_ATAPI_SLAVE) && ata_getparam(sc, ATA_SLAVE, ATA_C_ATAPI_IDENTIFY) != 0)
        sc->devices &= ~ATA_ATAPI_SLAVE;
    if ((sc->devices & ATA_ATA_MASTER) && ata_getparam(sc, ATA_MASTER, ATA_C_ATA_IDENTIFY) != 0)
        sc->devices &= ~ATA_ATA_MASTER;
    if ((sc->devices & ATA_ATAPI_MASTER) && ata_getparam(sc, ATA_MASTER, ATA_C_ATAPI_IDENTIFY) != 0)
        sc->devices &= ~ATA_ATAPI_MASTER;
}

void attach_disks(ata_softc* sc) {
    if (sc->devices & ATA_ATA_MASTER) ad_attach(sc, ATA_MASTER);
    if (sc->devices & ATA_ATA_SLAVE) ad_attach(sc, ATA_SLAVE);
}

void attach_atapi(ata_softc* sc) {
    if (sc->devices & ATA_ATAPI_MASTER) atapi_attach(sc, ATA_MASTER);
    if (sc->devices & ATA_ATAPI_SLAVE) atapi_attach(sc, ATA_SLAVE);
}

}  // namespace

int ata_attach(device* dev) {
    auto* sc = static_cast<ata_softc*>(device_get_softc(dev));
    if (sc == nullptr || (sc->flags & ATA_ATTACHED)) return ENXIO;
    int rid = ATA_IRQ_RID;
    sc->r_irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_SHAREABLE | RF_ACTIVE);
    if (sc->r_irq == nullptr) {
        ata_printf(sc, -1, "unable to allocate interrupt\n");
        return ENXIO;
    }
    constexpr int INTR_TYPE_BIO = 2;
    if (int error = bus_setup_intr(dev, sc->r_irq, INTR_TYPE_BIO, ata_intr, sc, &sc->ih); error != 0) return error;
    if (ata_delayed_attach == nullptr) {
        identify_devices(sc);
        attach_disks(sc);
        attach_atapi(sc);
    }
    sc->flags |= ATA_ATTACHED;
    return 0;
}

int ata_detach(device* dev) {
    auto* sc = static_cast<ata_softc*>(device_get_softc(dev));
    if (sc == nullptr || !(sc->flags & ATA_ATTACHED)) return ENXIO;
    for (int i = 0; i < 2; i++) {
        if (sc->dev_softc[i] != nullptr && (sc->devices & (i == 0 ? ATA_ATA_MASTER : ATA_ATA_SLAVE)))
            ad_detach(static_cast<ad_softc*>(sc->dev_softc[i]));
        else if (sc->dev_softc[i] != nullptr && (sc->devices & (i == 0 ? ATA_ATAPI_MASTER : ATA_ATAPI_SLAVE)))
            atapi_detach(static_cast<atapi_softc*>(sc->dev_softc[i]));
        if (sc->dev_param[i] != nullptr) free(sc->dev_param[i], M_ATA);
        sc->dev_param[i] = nullptr;
        if (sc->dmatab[i] != nullptr) free(sc->dmatab[i], M_DEVBUF);
        sc->dmatab[i] = nullptr;
        sc->dev_softc[i] = nullptr;
        sc->mode[i] = 0;
    }
    sc->devices = 0;
    (void)bus_teardown_intr(dev, sc->r_irq, sc->ih);
    (void)bus_release_resource(dev, SYS_RES_IRQ, ATA_IRQ_RID, sc->r_irq);
    if (sc->r_bmio != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, ATA_BMADDR_RID, sc->r_bmio);
    if (sc->r_altio != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, ATA_ALTADDR_RID, sc->r_altio);
    (void)bus_release_resource(dev, SYS_RES_IOPORT, ATA_IOADDR_RID, sc->r_io);
    sc->r_irq = sc->r_bmio = sc->r_altio = sc->r_io = nullptr;
    sc->flags &= ~ATA_ATTACHED;
    return 0;
}

int ata_resume(device* dev) {
    ata_reinit(static_cast<ata_softc*>(device_get_softc(dev)));
    return 0;
}

int ata_getparam(ata_softc* sc, int drive, uint8_t command) {
    select_drive(sc, drive);
    ata_outb_alt(sc, ATA_A_4BIT);
    DELAY(1);
    const uint8_t want = command == ATA_C_ATAPI_IDENTIFY ? ATA_S_DRQ : ATA_S_READY | ATA_S_DSC | ATA_S_DRQ;
    int retry = 0;
    do {
        if (retry++ > 4) {
            ata_printf(sc, drive, "identify retries exceeded\n");
            return -1;
        }
        if (ata_command(sc, drive, command, 0, 0, 0, 0, 0, ATA_WAIT_INTR) != 0) {
            ata_printf(sc, drive, "identify failed\n");
            return -1;
        }
    } while (ata_wait(sc, drive, want) != 0);
    uint16_t words[256];
    ata_ports.in16s(sc->ioaddr + ATA_DATA, words, 256);
    auto* ap = static_cast<ata_params*>(malloc(sizeof(ata_params), M_ATA, M_NOWAIT));
    if (ap == nullptr) {
        ata_printf(sc, drive, "malloc for identify data failed\n");
        return -1;
    }
    memcpy(ap, words, sizeof *ap);
    ata_fix_identify(ap, command == ATA_C_ATAPI_IDENTIFY);
    int i = ata_dev_index(drive);
    if (sc->dev_param[i] != nullptr) free(sc->dev_param[i], M_ATA);
    sc->dev_param[i] = ap;
    return 0;
}

int ata_wait(ata_softc* sc, int drive, uint8_t mask) {
    DELAY(1);
    int budget = 1000000;
    if (sc->active == ATA_REINITING) {
        budget = 500000;
        if (ata_reinit_induce != 0) {
            DELAY(500000);
            return -1;
        }
    }
    if (panicstr != nullptr) budget = 5000000;
    int waited = 0;
    bool reselected = false;
    while (true) {
        sc->status = ata_inb(sc, ATA_STATUS);
        if (sc->status == 0xff && !reselected) {
            ata_printf(sc, drive, "no status, reselecting device\n");
            reselected = true;
            select_drive(sc, drive);
            sc->status = ata_inb(sc, ATA_STATUS);
        }
        if (!(sc->status & ATA_S_BUSY)) break;
        if (waited >= budget) return -1;
        int step = waited < 1000 ? 10 : 1000;
        DELAY(step);
        waited += step;
    }
    if (sc->status & ATA_S_ERROR) sc->error = ata_inb(sc, ATA_ERROR);
    if (mask == 0) return (sc->status & ATA_S_ERROR) ? 1 : 0;
    for (int i = 0; i < 5000; i++) {
        sc->status = ata_inb(sc, ATA_STATUS);
        if ((sc->status & mask) == mask) {
            if (sc->status & ATA_S_ERROR) sc->error = ata_inb(sc, ATA_ERROR);
            return (sc->status & ATA_S_ERROR) ? 1 : 0;
        }
        DELAY(10);
    }
    return -1;
}

int ata_command(ata_softc* sc, int drive, uint8_t command, uint16_t cylinder, uint8_t head, uint8_t sector,
                uint8_t count, uint8_t feature, int flags) {
    if (ata_wait(sc, drive, 0) < 0) {
        ata_printf(sc, drive, "timeout waiting to give command=%02x s=%02x e=%02x\n", command, sc->status, sc->error);
        return -1;
    }
    ata_outb(sc, ATA_FEATURE, feature);
    ata_outb(sc, ATA_CYL_LSB, static_cast<uint8_t>(cylinder & 0xff));
    ata_outb(sc, ATA_CYL_MSB, static_cast<uint8_t>(cylinder >> 8));
    ata_outb(sc, ATA_DRIVE, static_cast<uint8_t>(ATA_D_IBM | drive | head));
    ata_outb(sc, ATA_SECTOR, sector);
    ata_outb(sc, ATA_COUNT, count);
    switch (flags) {
    case ATA_IMMEDIATE:
        ata_outb(sc, ATA_CMD, command);
        return 0;
    case ATA_WAIT_INTR:
    case ATA_WAIT_IOCTL_INTR: {
        int state = flags == ATA_WAIT_INTR ? ATA_ACTIVE_WAIT_INTR : ATA_ACTIVE_IOCTL_INTR;
        if (flags == ATA_WAIT_INTR && sc->active != ATA_IDLE)
            ata_printf(sc, drive, "WARNING: WAIT_INTR active=%s\n", active2str(sc->active));
        if (flags == ATA_WAIT_IOCTL_INTR && sc->active != ATA_ACTIVE)
            ata_printf(sc, drive, "WARNING: WAIT_IOCTL_INTR: active=%s\n", active2str(sc->active));
        int secs = 10;
        if (flags == ATA_WAIT_IOCTL_INTR && (command == 0xf7 || (command == 0xb0 && feature == 0xd4))) secs = 3600;
        // At splbio the interrupt cannot come before the sleep is registered.
        intrmask_t s = splbio();
        sc->active = state;
        ata_outb(sc, ATA_CMD, command);
        int error = tsleep(sc, PRIBIO, "atacmd", secs * hz);
        if (error != 0) {
            ata_printf(sc, drive, "ata_command: timeout waiting for intr\n");
            sc->active = ATA_IDLE;
            splx(s);
            return -1;
        }
        splx(s);
        return 0;
    }
    case ATA_WAIT_READY: {
        if (sc->active != ATA_IDLE && sc->active != ATA_REINITING)
            ata_printf(sc, drive, "WARNING: WAIT_READY active=%s\n", active2str(sc->active));
        bool reiniting = sc->active == ATA_REINITING;
        if (!reiniting) sc->active = ATA_ACTIVE_WAIT_READY;
        ata_outb(sc, ATA_CMD, command);
        int r = ata_wait(sc, drive, ATA_S_READY);
        if (!reiniting) sc->active = ATA_IDLE;
        if (r < 0) {
            ata_printf(sc, drive, "timeout waiting for command=%02x s=%02x e=%02x\n", command, sc->status, sc->error);
            return -1;
        }
        return 0;
    }
    default:
        ata_printf(sc, drive, "DANGER: illegal interrupt flag=%s\n", active2str(flags));
        return 0;
    }
}

void ata_start(ata_softc* sc) {
    intrmask_t s = splbio();
    if (sc->active != ATA_IDLE) {
        splx(s);
        return;
    }
    sc->active = ATA_ACTIVE;
    if (sc->ata_queue.empty()) {
        if ((sc->devices & ATA_ATA_MASTER) && sc->dev_softc[0] != nullptr)
            ad_start(static_cast<ad_softc*>(sc->dev_softc[0]));
        if ((sc->devices & ATA_ATA_SLAVE) && sc->dev_softc[1] != nullptr)
            ad_start(static_cast<ad_softc*>(sc->dev_softc[1]));
    }
    if (ad_request* req = sc->ata_queue.first()) {
        sc->ata_queue.remove(req);
        sc->active = ATA_ACTIVE_ATA;
        sc->running = req;
        ad_transfer(req);
        splx(s);
        return;
    }
    if (sc->atapi_queue.empty()) {
        if ((sc->devices & ATA_ATAPI_MASTER) && sc->dev_softc[0] != nullptr)
            atapi_start(static_cast<atapi_softc*>(sc->dev_softc[0]));
        if ((sc->devices & ATA_ATAPI_SLAVE) && sc->dev_softc[1] != nullptr)
            atapi_start(static_cast<atapi_softc*>(sc->dev_softc[1]));
    }
    if (atapi_request* req = sc->atapi_queue.first()) {
        sc->atapi_queue.remove(req);
        sc->active = ATA_ACTIVE_ATAPI;
        sc->atapi_running = req;
        atapi_transfer(req);
    } else {
        sc->active = ATA_IDLE;
    }
    splx(s);
}

void ata_intr(void* arg) {
    auto* sc = static_cast<ata_softc*>(arg);
    if (sc->bmaddr != 0 && (sc->chiptype == 0x4d30105a || sc->chiptype == 0x4d33105a || sc->chiptype == 0x4d38105a)) {
        // The controller's own status tells which channel interrupted; its base is channel 0's
        // bus-master range, eight ports below channel 1's.
        const u_int base = sc->bmaddr - (sc->channel ? 8u : 0u);
        const uint32_t st = static_cast<uint32_t>(ata_ports.in8(base + 0x1c)) |
                            static_cast<uint32_t>(ata_ports.in8(base + 0x1d)) << 8;
        if (!(st & (sc->channel ? 0x4000u : 0x0400u))) return;
    }
    if (sc->bmaddr != 0 && (sc->chiptype == 0x00041103 || (sc->flags & ATA_DMA_ACTIVE))) {
        const uint8_t bmstat = ata_ports.in8(sc->bmaddr + ATA_BMSTAT_PORT);
        if (!(bmstat & ATA_BMSTAT_INTERRUPT)) return;
        // Writing the error bit back would clear it before the transfer's end reads it.
        ata_ports.out8(sc->bmaddr + ATA_BMSTAT_PORT, static_cast<uint8_t>(bmstat & ~ATA_BMSTAT_ERROR));
    }
    DELAY(1);
    sc->status = ata_inb(sc, ATA_STATUS);
    if (sc->status & ATA_S_BUSY) return;
    switch (sc->active) {
    case ATA_ACTIVE_WAIT_INTR:
        wakeup(sc);
        break;
    case ATA_ACTIVE_ATA:
        if (sc->running == nullptr) return;
        if (ad_interrupt(sc->running) == ATA_OP_CONTINUES) return;
        break;
    case ATA_ACTIVE_ATAPI:
        if (sc->atapi_running == nullptr) return;
        if (atapi_interrupt(sc->atapi_running) == ATA_OP_CONTINUES) return;
        break;
    case ATA_REINITING:
        return;
    case ATA_ACTIVE_IOCTL_INTR:
        wakeup(sc);
        return;
    default:
        break;
    }
    sc->active = ATA_IDLE;
    sc->running = nullptr;
    sc->atapi_running = nullptr;
    ata_start(sc);
}

void ata_reinit(ata_softc* sc) {
    sc->active = ATA_REINITING;
    sc->running = nullptr;
    sc->atapi_running = nullptr;
    int mask = present_mask(sc);
    if (mask != 0) {
        printf("ata%d: resetting devices .. ", device_get_unit(sc->dev));
        int old = sc->devices;
        sc->devices = 0;
        ata_reset(sc, &mask);
        reinit_devices(sc, old);
        printf("done\n");
    }
    sc->active = ATA_IDLE;
    if (panicstr == nullptr) ata_start(sc);
}

void ata_reinit_polling(ata_softc* sc) {
    if (sc->active == ATA_REINITING) return;
    sc->active = ATA_REINITING;
    sc->running = nullptr;
    sc->atapi_running = nullptr;
    sc->reset_mask = present_mask(sc);
    if (sc->reset_mask == 0) {
        sc->active = ATA_IDLE;
        ata_start(sc);
        return;
    }
    sc->reset_start = time_second;
    ata_printf(sc, -1, "resetting devices .. \n");
    reset_pulse(sc);
    sc->reset_ticks = 31 * hz;
    ata_reset_poll(sc);
}

bool ata_third_channel(int unit) {
    return unit == 2 && (crv_re_type == CRV_BOARD_TEKNOR || crv_re_type == CRV_BOARD_FORCE);
}

void ata_choose_by_product(ata_softc* sc) {
    constexpr int MASTER_BITS = ATA_ATA_MASTER | ATA_ATAPI_MASTER, SLAVE_BITS = ATA_ATA_SLAVE | ATA_ATAPI_SLAVE;
    int mask = 0;
    sc->devices = 0;
    switch (crv_product_type) {
    case CRV_PRODUCT_UNKNOWN:
    case CRV_PRODUCT_CUMIN:
        mask = 3;
        ata_reset(sc, &mask);
        break;
    case CRV_PRODUCT_VASK:
        // The slave alone when it answers, else the master alone.
        mask = 2;
        ata_reset(sc, &mask);
        if (sc->devices & SLAVE_BITS) {
            sc->devices &= SLAVE_BITS;
        } else {
            sc->devices = 0;
            mask = 1;
            ata_reset(sc, &mask);
            sc->devices &= MASTER_BITS;
        }
        break;
    default:
        break;
    }
    if (bootverbose) ata_printf(sc, -1, "mask=%02x\n", mask);
}

int ata_get_lun(uint32_t* map) {
    for (int lun = 0; lun < 32; lun++) {
        if (!(*map & (1u << lun))) {
            *map |= 1u << lun;
            return lun;
        }
    }
    return -1;
}

void ata_free_lun(uint32_t* map, int lun) {
    if (lun >= 0 && lun < 32) *map &= ~(1u << lun);
}

int ata_change_active(ata_softc* sc, int state) {
    intrmask_t s = splbio();
    if (state == ATA_ACTIVE) {
        const int quarter = hz / 4 > 0 ? hz / 4 : 1, twentieth = hz / 20 > 0 ? hz / 20 : 1;
        for (int waited = 0; sc->active != ATA_IDLE && waited < 5 * hz; waited += quarter)
            (void)tsleep(&sc->active, PRIBIO, "ataidle", quarter);
        for (int waited = 0; sc->active != ATA_IDLE && waited < 5 * hz; waited += twentieth)
            (void)tsleep(&sc->active, PRIBIO, "ataidle", twentieth);
        if (sc->active != ATA_IDLE || sc->running != nullptr || sc->atapi_running != nullptr) {
            splx(s);
            return -1;
        }
        sc->active = ATA_ACTIVE;
    } else if (sc->active == ATA_ACTIVE || sc->active == ATA_ACTIVE_IOCTL_INTR) {
        sc->active = ATA_IDLE;
        ata_start(sc);
    } else {
        ata_printf(sc, -1, "WARNING: active changed while DKIOCMDin progress\n");
    }
    splx(s);
    return 0;
}

int ata_change_mode(ata_softc* sc, int drive, int mode) {
    const ata_params* ap = sc->dev_param[ata_dev_index(drive)];
    if (ap == nullptr) return ENXIO;
    intrmask_t s = splbio();
    while (sc->active != ATA_IDLE) (void)tsleep(&sc->active, PRIBIO, "atachm", hz / 4 > 0 ? hz / 4 : 1);
    sc->active = ATA_REINITING;
    const bool dma = mode >= ATA_DMA;
    ata_dmainit(sc, drive, ata_pmode(ap), dma ? ata_wmode(ap) : -1, dma ? ata_umode(ap) : -1);
    sc->active = ATA_IDLE;
    ata_start(sc);
    splx(s);
    return 0;
}

namespace {

bool position_present(const ata_softc* sc, int i) {
    return (sc->devices & (i == 0 ? ATA_ATA_MASTER | ATA_ATAPI_MASTER : ATA_ATA_SLAVE | ATA_ATAPI_SLAVE)) != 0;
}

// "pio,", "dma," or "---," for each position of each channel; written back, entry i
// switches channel i / 2's master (even) or slave (odd).
int sysctl_hw_ata(SYSCTL_HANDLER_ARGS) {
    char buf[256];
    size_t len = 0;
    const int units = ata_devclass != nullptr ? devclass_get_maxunit(ata_devclass) : 0;
    buf[0] = '\0';
    for (int u = 0; u < units; u++) {
        ata_softc* sc = channel_of(u);
        if (sc == nullptr) continue;
        for (int i = 0; i < 2 && len + 5 <= sizeof buf; i++) {
            const char* word = !position_present(sc, i) ? "---," : sc->mode[i] < ATA_DMA ? "pio," : "dma,";
            memcpy(buf + len, word, 5);
            len += 4;
        }
    }
    int error = sysctl_handle_string(oidp, buf, sizeof buf, req);
    if (error != 0 || req->newptr == nullptr) return error;
    const char* ptr = buf;
    for (int i = 0; i < 2 * units + 1 && ptr[0] != '\0'; i++, ptr += 4) {
        if (ptr[1] == '\0' || ptr[2] == '\0' || ptr[3] != ',') break;
        ata_softc* sc = channel_of(i / 2);
        const int drive = i % 2 ? ATA_SLAVE : ATA_MASTER;
        const bool present = sc != nullptr && position_present(sc, i % 2);
        if (strncmp(ptr, "pio", 3) == 0 || strncmp(ptr, "PIO", 3) == 0) {
            if (present && sc->mode[i % 2] >= ATA_DMA) (void)ata_change_mode(sc, drive, 0);
        } else if (strncmp(ptr, "dma", 3) == 0 || strncmp(ptr, "DMA", 3) == 0) {
            if (present && sc->mode[i % 2] < ATA_DMA) (void)ata_change_mode(sc, drive, ATA_DMA);
        } else if (strncmp(ptr, "---", 3) != 0) {
            break;
        }
    }
    return 0;
}
SYSCTL_PROC(_hw, OID_AUTO, atamodes, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_hw_ata, "A");

void ata_boot_attach(void*) {
    int units = devclass_get_maxunit(ata_devclass);
    for (int u = 0; u < units; u++) {
        ata_softc* sc = channel_of(u);
        if (sc == nullptr || !(sc->flags & ATA_ATTACHED)) continue;
        if (ata_third_channel(u)) ata_choose_by_product(sc);
        identify_devices(sc);
    }
    for (int u = 0; u < units; u++)
        if (ata_softc* sc = channel_of(u); sc != nullptr && (sc->flags & ATA_ATTACHED)) attach_disks(sc);
    for (int u = 0; u < units; u++)
        if (ata_softc* sc = channel_of(u); sc != nullptr && (sc->flags & ATA_ATTACHED)) attach_atapi(sc);
    config_intrhook_disestablish(ata_delayed_attach);
    free(ata_delayed_attach, M_TEMP);
    ata_delayed_attach = nullptr;
}

void ata_init(void*) {
    ata_delayed_attach = static_cast<intr_config_hook*>(malloc(sizeof(intr_config_hook), M_TEMP, M_NOWAIT | M_ZERO));
    if (ata_delayed_attach == nullptr) {
        printf("ata: malloc of delayed attach hook failed\n");
        return;
    }
    ata_delayed_attach->ich_func = ata_boot_attach;
    if (config_intrhook_establish(ata_delayed_attach) != 0) {
        printf("ata: config_intrhook_establish failed\n");
        free(ata_delayed_attach, M_TEMP);
        ata_delayed_attach = nullptr;
    }
}
SYSINIT(atadev, STARTUP_DRIVERS, STARTUP_ORDER_SECOND, ata_init, nullptr);

}  // namespace

}  // namespace rk
