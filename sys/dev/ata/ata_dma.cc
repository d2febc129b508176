// Transfer modes and the PCI IDE bus-master engine: each device's mode chosen by chip,
// device and cable and set with SET FEATURES, and the descriptor tables that carry a disk
// transfer between memory and the drive.
#include "dev/ata/ata.h"
#include "dev/pci/pcivar.h"
#include "machine/busdma.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t PIIX3_ID = 0x70108086;

uint8_t bm_in(ata_softc* sc, int reg) { return ata_ports.in8(sc->bmaddr + static_cast<u_int>(reg)); }
void bm_out(ata_softc* sc, int reg, uint8_t v) { ata_ports.out8(sc->bmaddr + static_cast<u_int>(reg), v); }

int try_mode(ata_softc* sc, int drive, int mode) {
    return ata_command(sc, drive, ATA_C_SETFEATURES, 0, 0, 0, static_cast<uint8_t>(mode), ATA_C_F_SETXFER,
                       ATA_WAIT_READY);
}

void report(ata_softc* sc, int drive, const char* what, const char* chip, int error) {
    if (bootverbose) ata_printf(sc, drive, "%s setting %s on %s chip\n", error ? "failed" : "success", what, chip);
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

// PIIX3: multiword DMA 2 with the chip's timings for it.
bool piix3_wdma2(ata_softc* sc, int drive, int devno, int apiomode, int wdmamode) {
    if (wdmamode < 2 || apiomode < 4) return false;
    device* chip = device_get_parent(sc->dev);
    piix_timing t{pci_read_config(chip, 0x40, 4), static_cast<uint8_t>(pci_read_config(chip, 0x44, 1))};
    if (!(t.r40 & 0x4000)) {
        t = piix_slave_timings_on(t);
        pci_write_config(chip, 0x44, t.r44, 1);
        pci_write_config(chip, 0x40, t.r40, 4);
    }
    int error = try_mode(sc, drive, ATA_WDMA2);
    report(sc, drive, "WDMA2", "PIIX3", error);
    if (error != 0) return false;
    t = piix_wdma2(t, devno);
    pci_write_config(chip, 0x40, t.r40, 4);
    pci_write_config(chip, 0x44, t.r44, 1);
    sc->mode[ata_dev_index(drive)] = ATA_WDMA2;
    return true;
}

}  // namespace

void ata_dmainit(ata_softc* sc, int drive, int apiomode, int wdmamode, int udmamode) {
    const int i = ata_dev_index(drive);
    const int devno = (sc->channel << 1) + (drive == ATA_SLAVE ? 1 : 0);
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
    if (sc->chiptype == PIIX3_ID && piix3_wdma2(sc, drive, devno, apiomode, wdmamode)) return;
    const bool ata_device = (sc->devices & (drive == ATA_MASTER ? ATA_ATA_MASTER : ATA_ATA_SLAVE)) != 0;
    if (ata_device && (udmamode >= 0 || wdmamode >= 2) &&
        (bm_in(sc, ATA_BMSTAT_PORT) & (drive == ATA_MASTER ? ATA_BMSTAT_DMA_MASTER : ATA_BMSTAT_DMA_SLAVE))) {
        // The BIOS set the device up for DMA already.
        sc->mode[i] = ATA_DMA;
        return;
    }
    if (wdmamode >= 2 && apiomode >= 4) {
        int error = try_mode(sc, drive, ATA_WDMA2);
        report(sc, drive, "WDMA2", "generic", error);
        if (error == 0) {
            sc->mode[i] = ATA_WDMA2;
            return;
        }
    }
    const int mode = ata_pio2mode(apiomode);
    int error = try_mode(sc, drive, mode);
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
