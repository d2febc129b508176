// Transfer modes and the PCI IDE bus-master engine: each device's mode chosen by chip,
// device and cable and set with SET FEATURES, and the descriptor tables that carry a disk
// transfer between memory and the drive.
#include "dev/ata/ata.h"
#include "dev/ata/ata_chipset.h"
#include "dev/pci/pcivar.h"
#include "machine/busdma.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

uint8_t bm_in(ata_softc* sc, int reg) { return ata_ports.in8(sc->bmaddr + static_cast<u_int>(reg)); }
void bm_out(ata_softc* sc, int reg, uint8_t v) { ata_ports.out8(sc->bmaddr + static_cast<u_int>(reg), v); }

struct mode_try {
    ata_softc* sc;
    int drive;
};

int try_mode(void* arg, int mode) {
    auto* t = static_cast<mode_try*>(arg);
    return ata_command(t->sc, t->drive, ATA_C_SETFEATURES, 0, 0, 0, static_cast<uint8_t>(mode), ATA_C_F_SETXFER,
                       ATA_WAIT_READY);
}

uint32_t chip_read(void* arg, int reg, int width) {
    auto* t = static_cast<mode_try*>(arg);
    return pci_read_config(device_get_parent(t->sc->dev), reg, width);
}

void chip_write(void* arg, int reg, uint32_t v, int width) {
    auto* t = static_cast<mode_try*>(arg);
    pci_write_config(device_get_parent(t->sc->dev), reg, v, width);
}

void chip_say(void* arg, const char* line) {
    auto* t = static_cast<mode_try*>(arg);
    ata_printf(t->sc, t->drive, "%s", line);
}

// The table page: one per device, kept for the channel's life.
bool dmatab_ready(ata_softc* sc, int i) {
    if (sc->dmatab[i] != nullptr) return true;
    auto* tab = static_cast<uint32_t*>(malloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT));
    if (tab == nullptr) return false;
    const auto va = reinterpret_cast<uintptr_t>(tab);
    if ((va >> PAGE_SHIFT) != ((va + PAGE_SIZE - 1) >> PAGE_SHIFT)) {
        ata_printf(sc, i == 0 ? ATA_MASTER : ATA_SLAVE, "dmatab crosses page boundary, no DMA\n");
        free(tab, M_DEVBUF);
        return false;
    }
    sc->dmatab[i] = tab;
    return true;
}

}  // namespace

void ata_dmainit(ata_softc* sc, int drive, int apiomode, int wdmamode, int udmamode) {
    const int i = ata_dev_index(drive);
    const int devno = (sc->channel << 1) + (drive == ATA_SLAVE ? 1 : 0);
    mode_try t{sc, drive};
    sc->mode[i] = ATA_BIOSPIO;
    if (sc->bmaddr == 0) return;
    if (sc->channel == 1) {
        const uint8_t st = bm_in(sc, ATA_BMSTAT_PORT);
        bm_out(sc, ATA_BMSTAT_PORT, st & (ATA_BMSTAT_DMA_MASTER | ATA_BMSTAT_DMA_SLAVE));
        if (bm_in(sc, ATA_BMSTAT_PORT) & ATA_BMSTAT_DMA_SIMPLEX) {
            ata_printf(sc, drive, "simplex device, DMA on primary only\n");
            return;
        }
    }
    if (!dmatab_ready(sc, i)) return;
    const ata_params* ap = sc->dev_param[i];
    if (udmamode > 2 && ap != nullptr && !(ap->hwres & ATA_CABLE_80)) {
        ata_printf(sc, drive, "DMA limited to UDMA33, non-ATA66 compliant cable\n");
        udmamode = 2;
    }
    const bool atapi = (sc->devices & (drive == ATA_MASTER ? ATA_ATAPI_MASTER : ATA_ATAPI_SLAVE)) != 0;
    int decided = ATA_CHIP_GENERIC;
    if (sc->chiptype != 0) {
        device* chipdev = device_get_parent(sc->dev);
        ata_chip chip{};
        chip.chiptype = sc->chiptype;
        chip.revision = static_cast<uint8_t>(pci_read_config(chipdev, PCIR_REVID, 1));
        chip.via = sc->chiptype == 0x05711106 ? ata_pci_via_kind(chipdev) : VIA_NONE;
        chip.channel = sc->channel;
        chip.devno = devno;
        chip.atapi = atapi;
        chip.both_atapi = (sc->devices & (ATA_ATAPI_MASTER | ATA_ATAPI_SLAVE)) == (ATA_ATAPI_MASTER | ATA_ATAPI_SLAVE);
        chip.arg = &t;
        chip.cfg_read = chip_read;
        chip.cfg_write = chip_write;
        chip.try_mode = try_mode;
        chip.say = chip_say;
        const ata_chip_result r = ata_chip_setmode(chip, apiomode, wdmamode, udmamode);
        if (r.atapi_dma_ro) sc->flags |= ATA_ATAPI_DMA_RO;
        decided = r.mode;
        if (decided >= 0) {
            sc->mode[i] = decided;
            return;
        }
    }
    if (decided == ATA_CHIP_GENERIC) {
        if (!atapi && (udmamode >= 0 || wdmamode >= 2) &&
            (bm_in(sc, ATA_BMSTAT_PORT) & (drive == ATA_MASTER ? ATA_BMSTAT_DMA_MASTER : ATA_BMSTAT_DMA_SLAVE))) {
            // The BIOS set the device up for DMA already.
            sc->mode[i] = ATA_DMA;
            return;
        }
        if (wdmamode >= 2 && apiomode >= 4) {
            int error = try_mode(&t, ATA_WDMA2);
            if (bootverbose)
                ata_printf(sc, drive, "%s setting WDMA2 on generic chip\n", error ? "failed" : "success");
            if (error == 0) {
                sc->mode[i] = ATA_WDMA2;
                return;
            }
        }
    }
    const int mode = ata_pio2mode(apiomode);
    int error = try_mode(&t, mode);
    if (bootverbose)
        ata_printf(sc, drive, "%s setting PIO%d on generic chip\n", error ? "failed" : "success",
                   apiomode < 0 ? 0 : apiomode);
    if (error != 0) {
        if (bootverbose) ata_printf(sc, drive, "using PIO mode set by BIOS\n");
        return;
    }
    sc->mode[i] = mode;
}

int ata_dmasetup(ata_softc* sc, int drive, void* data, uint32_t count, bool read) {
    uint32_t* tab = sc->dmatab[ata_dev_index(drive)];
    if (count == 0) {
        ata_printf(sc, drive, "zero length DMA transfer attempted\n");
        return -1;
    }
    auto va = static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(data));
    if (tab == nullptr || sc->bmaddr == 0 || (va & 1) || (count & 1)) return -1;
    uint32_t left = count;
    uint32_t piece = PAGE_SIZE - (va & PAGE_MASK);
    int n = 0;
    while (true) {
        if (n == ATA_DMA_ENTRIES) {
            ata_printf(sc, drive, "too many segments in DMA table\n");
            return -1;
        }
        if (piece > left) piece = left;
        tab[2 * n] = static_cast<uint32_t>(busdma_kvtop(va));
        tab[2 * n + 1] = piece;
        n++;
        va += piece;
        left -= piece;
        if (left == 0) break;
        piece = PAGE_SIZE;
    }
    tab[2 * n - 1] |= ATA_DMA_EOT;
    ata_ports.out32(sc->bmaddr + ATA_BMDTP_PORT,
                    static_cast<uint32_t>(busdma_kvtop(static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(tab)))));
    bm_out(sc, ATA_BMCMD_PORT, read ? ATA_BMCMD_WRITE_READ : 0);
    bm_out(sc, ATA_BMSTAT_PORT, bm_in(sc, ATA_BMSTAT_PORT) | ATA_BMSTAT_ERROR | ATA_BMSTAT_INTERRUPT);
    return 0;
}

void ata_dmastart(ata_softc* sc) {
    sc->flags |= ATA_DMA_ACTIVE;
    bm_out(sc, ATA_BMCMD_PORT, bm_in(sc, ATA_BMCMD_PORT) | ATA_BMCMD_START_STOP);
}

int ata_dmadone(ata_softc* sc) {
    bm_out(sc, ATA_BMCMD_PORT, bm_in(sc, ATA_BMCMD_PORT) & ~ATA_BMCMD_START_STOP);
    sc->flags &= ~ATA_DMA_ACTIVE;
    return bm_in(sc, ATA_BMSTAT_PORT) & ATA_BMSTAT_MASK;
}

int ata_dmastatus(ata_softc* sc) { return bm_in(sc, ATA_BMSTAT_PORT) & ATA_BMSTAT_MASK; }

}  // namespace rk
