// The ATA channel on a PC card (a CompactFlash adapter): the ports the card manager gave
// the card, the control port at the I/O base + 0x206 when the card has no ninth port.
#include "dev/ata/ata.h"
#include "dev/bus/rman.h"
#include "dev/pccard/slot.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"

namespace rk {

namespace {

int ata_pccard_probe(device* dev) {
    auto* sc = static_cast<ata_softc*>(device_get_softc(dev));
    int rid = ATA_IOADDR_RID;
    resource* io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
    if (io == nullptr) return ENOMEM;
    const u_long start = io->r_start, count = io->r_end - io->r_start + 1;
    (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, io);
    if (count < ATA_IOSIZE + 1 &&
        bus_set_resource(dev, SYS_RES_IOPORT, ATA_ALTADDR_RID, start + ATA_ALTOFFSET, ATA_ALTIOSIZE) != 0)
        return ENOMEM;
    sc->channel = device_get_unit(dev);
    sc->chiptype = 0;
    sc->flags |= ATA_USE_16BIT;
    return ata_probe(dev);
}

device_method ata_pccard_methods[] = {
    DEVMETHOD(device_probe, ata_pccard_probe),
    DEVMETHOD(device_attach, ata_attach),
    DEVMETHOD(device_detach, ata_detach),
    DEVMETHOD_END,
};

driver ata_pccard_driver = {"ata", ata_pccard_methods, sizeof(ata_softc), nullptr, nullptr, 0};
driver* ata_pccard_drivers[] = {&ata_pccard_driver};

}  // namespace

driver_module_data ata_pccard_mod = {nullptr, nullptr, "pccard", ata_pccard_drivers, 1, &ata_devclass};
moduledata ata_pccard_module = {"pccard/ata", driver_module_handler, &ata_pccard_mod};
DECLARE_MODULE(pccard_ata, ata_pccard_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
