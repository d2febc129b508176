// The ATA channel on the ISA bus: a hinted or Plug and Play controller whose eight task-file
// ports and control port the bus gives (the control port defaults to the I/O base + 0x206).
#include "dev/ata/ata.h"
#include "dev/bus/rman.h"
#include "dev/isa/isavar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"

namespace rk {

namespace {

isa_pnp_id ata_ids[] = {
    {0x0006d041, "Generic ESDI/IDE/ATA controller"},
    {0x0106d041, "Plus Hardcard II"},
    {0x0206d041, "Plus Hardcard IIXL/EZ"},
    {0x0306d041, "Generic ATA"},
    {0, nullptr},
};

int ata_isa_probe(device* dev) {
    auto* sc = static_cast<ata_softc*>(device_get_softc(dev));
    if (ISA_PNP_PROBE(device_get_parent(dev), dev, ata_ids) == ENXIO) return ENXIO;
    int rid = ATA_IOADDR_RID;
    resource* io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, ATA_IOSIZE, RF_ACTIVE);
    if (io == nullptr) return ENOMEM;
    u_long altstart = 0, altcount = 0;
    if (bus_get_resource(dev, SYS_RES_IOPORT, ATA_ALTADDR_RID, &altstart, &altcount) != 0 &&
        bus_set_resource(dev, SYS_RES_IOPORT, ATA_ALTADDR_RID, io->r_start + ATA_ALTOFFSET, ATA_ALTIOSIZE) != 0) {
        (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, io);
        return ENOMEM;
    }
    (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, io);
    sc->channel = device_get_unit(dev);
    sc->chiptype = 0;
    sc->flags |= ATA_USE_16BIT;
    return ata_probe(dev);
}

device_method ata_isa_methods[] = {
    DEVMETHOD(device_probe, ata_isa_probe),
    DEVMETHOD(device_attach, ata_attach),
    DEVMETHOD(device_resume, ata_resume),
    DEVMETHOD_END,
};

driver ata_isa_driver = {"ata", ata_isa_methods, sizeof(ata_softc), nullptr, nullptr, 0};
driver* ata_isa_drivers[] = {&ata_isa_driver};

}  // namespace

driver_module_data ata_isa_mod = {nullptr, nullptr, "isa", ata_isa_drivers, 1, &ata_devclass};
moduledata ata_isa_module = {"isa/ata", driver_module_handler, &ata_isa_mod};
DECLARE_MODULE(isa_ata, ata_isa_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
