// The ATA disk driver "ad": each ATA device a channel finds becomes a disk of the disk layer
// (slices and partitions over one record), served by bus-master DMA or multi-sector PIO with
// a time-out, up to three retries through a channel reset, and EIO after that; DMA trouble
// puts the device in PIO.
#include "chassis/crv_cmos.h"
#include "dev/ata/ata.h"
#include "dev/ata/atapi_disk.h"
#include "dev/disk/diskslice.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/start/kern_mountroot.h"
#include "kern/systm.h"
#include "machine/pmap.h"
#include "tty/cons.h"
#include "vfs/bio/buf.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

constexpr int AD_MAJOR = 116, AD_BMAJOR = 30, WD_MAJOR = 3, WD_BMAJOR = 0;
constexpr int AD_MAX_LUN = 8;
ad_softc* ad_luns[AD_MAX_LUN];

int adopen(specinfo* dev, int flags, int fmt, proc* p);
void adstrategy(buf* bp);
int ad_rw(specinfo* dev, uio* uio, int flags) { return physio(dev, uio, flags); }
int adioctl(specinfo* dev, u_long cmd, caddr_t data, int flag, proc* p);
int addump(specinfo* dev);
int no_ioctl(specinfo*, u_long, caddr_t, int, proc*) { return ENOTTY; }

cdevsw ad_cdevsw = {
    adopen, nullclose, ad_rw, ad_rw, no_ioctl, seltrue, nommap, adstrategy, "ad", AD_MAJOR,
    addump, nopsize, D_DISK, AD_BMAJOR,
};
cdevsw addisk_cdevsw;
cdevsw fakewd_cdevsw = {
    adopen, nullclose, ad_rw, ad_rw, adioctl, seltrue, nommap, adstrategy, "wd", WD_MAJOR,
    addump, nopsize, D_DISK, WD_BMAJOR,
};
cdevsw fakewddisk_cdevsw;

int adopen(specinfo* dev, int, int, proc*) {
    auto* adp = static_cast<ad_softc*>(dev->si_drv1);
    if (adp == nullptr) return ENXIO;
    disklabel* lp = &adp->disk.d_label;
    *lp = disklabel{};
    lp->d_secsize = 512;
    lp->d_nsectors = adp->sectors;
    lp->d_ntracks = adp->heads;
    uint32_t per_cyl = static_cast<uint32_t>(adp->heads) * adp->sectors;
    lp->d_ncylinders = per_cyl != 0 ? adp->total_secs / per_cyl : 0;
    lp->d_secpercyl = per_cyl;
    lp->d_secperunit = adp->total_secs;
    return 0;
}

void adstrategy(buf* bp) {
    auto* adp = static_cast<ad_softc*>(bp->b_dev->si_drv1);
    if (bp->b_bcount == 0) {
        bp->b_resid = 0;
        biodone(bp);
        return;
    }
    intrmask_t s = splbio();
    bufqdisksort(&adp->queue, bp);
    ata_start(adp->controller);
    splx(s);
}

void ad_timeout(void* arg);

// Mid-transfer (interrupt or time-out) the channel is still marked busy with the request; the
// mode's SET FEATURES runs as on an idle channel.
void ad_pio_only(ad_softc* adp) {
    ata_softc* sc = adp->controller;
    const ata_params* ap = sc->dev_param[ata_dev_index(adp->unit)];
    const int active = sc->active;
    sc->active = ATA_IDLE;
    ata_dmainit(sc, adp->unit, ap != nullptr ? ata_pmode(ap) : -1, -1, -1);
    sc->active = active;
}

// Ends a request: residual, statistics, the buffer done, the request freed.
void ad_finish(ad_request* req, int error) {
    ad_softc* adp = req->device;
    buf* bp = req->bp;
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
    }
    bp->b_resid = req->bytecount;
    devstat_end_transaction_buf(&adp->stats, bp);
    biodone(bp);
    free(req, M_AD);
}

// A request that could not go on: again from the head of the queue, or EIO after three tries.
void ad_retry_or_fail(ad_request* req) {
    ata_softc* sc = req->device->controller;
    if (req->retries++ < 3) {
        req->bytecount += req->donecount;
        req->donecount = 0;
        sc->ata_queue.insert_head(req);
    } else {
        crvhost_remove_from_bootmask(req->device->lun);
        ad_finish(req, EIO);
    }
}

void ad_transfer_failed(ad_request* req) {
    ata_softc* sc = req->device->controller;
    untimeout(ad_timeout, req, req->timeout_handle);
    printf(" - resetting\n");
    if (req->bp == nullptr) {
        // A crash dump's request, on the dumper's stack: it ends the dump.
        req->flags |= ADR_F_ERROR;
        return;
    }
    sc->running = nullptr;
    ad_retry_or_fail(req);
    if (panicstr != nullptr) ata_reinit(sc);
    else ata_reinit_polling(sc);
}

void ad_timeout(void* arg) {
    auto* req = static_cast<ad_request*>(arg);
    ad_softc* adp = req->device;
    ata_softc* sc = adp->controller;
    intrmask_t s = splbio();
    sc->running = nullptr;
    printf("ad%d: %s command timeout - resetting\n", adp->lun, (req->flags & ADR_F_READ) ? "READ" : "WRITE");
    if (req->flags & ADR_F_DMA_USED) {
        (void)ata_dmadone(sc);
        if (req->retries == 3) {
            ad_pio_only(adp);
            printf("ad%d: trying fallback to PIO mode\n", adp->lun);
            req->retries = 0;
        }
    }
    ad_retry_or_fail(req);
    ata_reinit_polling(sc);
    splx(s);
}

}  // namespace

ad_softc* ad_by_lun(int lun) { return lun >= 0 && lun < AD_MAX_LUN ? ad_luns[lun] : nullptr; }

int ad_pick_lun(int channel_unit, int drive, const bool* taken, int nluns) {
    for (int lun = channel_unit + (drive == ATA_SLAVE ? 1 : 0); lun >= 0 && lun < nluns; lun++)
        if (!taken[lun]) return lun;
    return -1;
}

void ad_attach(ata_softc* sc, int drive) {
    bool taken[AD_MAX_LUN];
    for (int i = 0; i < AD_MAX_LUN; i++) taken[i] = ad_luns[i] != nullptr;
    // ata0's slave and ata1's master would both be disk 1: the later one takes the next free.
    const int lun = ad_pick_lun(device_get_unit(sc->dev), drive, taken, AD_MAX_LUN);
    if (lun < 0) {
        ata_printf(sc, drive, "no disk number left, not attached\n");
        return;
    }
    if (!crvhost_is_in_bootmask(lun)) {
        printf("ad%d: not attached, missing in Boot List\n", lun);
        return;
    }
    auto* adp = static_cast<ad_softc*>(malloc(sizeof(ad_softc), M_AD, M_NOWAIT | M_ZERO));
    if (adp == nullptr) {
        ata_printf(sc, drive, "failed to allocate driver storage\n");
        return;
    }
    new (adp) ad_softc{};
    const int i = ata_dev_index(drive);
    const ata_params* ap = sc->dev_param[i];
    sc->dev_softc[i] = adp;
    adp->controller = sc;
    adp->unit = drive;
    adp->lun = lun;
    const ad_geometry g = ad_geometry_of(ap);
    adp->heads = g.heads;
    adp->sectors = g.sectors;
    adp->total_secs = g.total;
    if (g.lba) adp->flags |= AD_F_LBA_ENABLED;
    adp->transfersize = 512;
    if (ad_version(ap->versmajor) != 0) {
        int secsperint = ad_secsperint(ap);
        if (ata_command(sc, drive, ATA_C_SET_MULTI, 0, 0, 0, static_cast<uint8_t>(secsperint), 0, ATA_WAIT_INTR) == 0 &&
            ata_wait(sc, drive, ATA_S_READY) == 0)
            adp->transfersize = 512u * static_cast<uint32_t>(secsperint);
    }
    if (ata_command(sc, drive, ATA_C_SETFEATURES, 0, 0, 0, 0, ATA_C_F_ENAB_RCACHE, ATA_WAIT_INTR) != 0)
        printf("ad%d: enabling readahead cache failed\n", lun);
    if (ata_command(sc, drive, ATA_C_SETFEATURES, 0, 0, 0, 0, ATA_C_F_ENAB_WCACHE, ATA_WAIT_INTR) != 0)
        printf("ad%d: enabling write cache failed\n", lun);
    ata_dmainit(sc, drive, ata_pmode(ap), ata_wmode(ap), ata_umode(ap));
    adp->num_tags = (ap->queuelen & 0x1f) + 1;
    adp->flags |= AD_F_TAG_ENABLED;
    const char* where = drive == ATA_MASTER ? "master" : "slave";
    if (bootverbose) {
        printf("ad%d: <%.40s/%.8s> ATA-%d disk at ata%d as %s\n", lun, ap->model, ap->revision,
               ad_version(ap->versmajor), device_get_unit(sc->dev), where);
        printf("ad%d: %luMB (%u sectors), %u cyls, %u heads, %u S/T, %u B/S\n", lun,
               static_cast<u_long>(adp->total_secs / 2048), adp->total_secs, static_cast<u_int>(g.cylinders),
               static_cast<u_int>(adp->heads), static_cast<u_int>(adp->sectors), 512u);
        printf("ad%d: %d secs/int, %d depth queue, %s\n", lun, static_cast<int>(adp->transfersize / 512),
               adp->num_tags, ata_mode2str(sc->mode[i]));
        printf("ad%d: piomode=%d dmamode=%d udmamode=%d cblid=%d\n", lun, ata_pmode(ap), ata_wmode(ap), ata_umode(ap),
               (ap->hwres & ATA_CABLE_80) ? 1 : 0);
    } else {
        printf("ad%d: %luMB <%.40s> [%d/%d/%d] at ata%d-%s using %s\n", lun,
               static_cast<u_long>(adp->total_secs / 2048), ap->model,
               static_cast<int>(adp->total_secs / (g.heads * g.sectors != 0 ? g.heads * g.sectors : 1)),
               static_cast<int>(adp->heads), static_cast<int>(adp->sectors), device_get_unit(sc->dev), where,
               ata_mode2str(sc->mode[i]));
    }
    devstat_add_entry(&adp->stats, "ad", lun, 512, DEVSTAT_NO_ORDERED_TAGS, 0x20, 0x110);
    // Both families over the one disk record: the second creation leaves the record naming
    // "wd", whose switch differs from "ad"'s only in the raw-command ioctl it reaches.
    adp->dev = disk_create(lun, &adp->disk, 0, &ad_cdevsw, &addisk_cdevsw);
    adp->dev->si_drv1 = adp;
    adp->dev->si_iosize_max = 256 * 512;
    adp->wddev = disk_create(lun, &adp->disk, 0, &fakewd_cdevsw, &fakewddisk_cdevsw);
    adp->wddev->si_drv1 = adp;
    adp->wddev->si_iosize_max = 256 * 512;
    bufq_init(&adp->queue);
    ad_luns[lun] = adp;
}

void ad_detach(ad_softc* adp) {
    disk_invalidate(&adp->disk);
    disk_destroy(adp->dev);
    disk_destroy(adp->wddev);
    devstat_remove_entry(&adp->stats);
    if (ad_luns[adp->lun] == adp) ad_luns[adp->lun] = nullptr;
    free(adp, M_AD);
}

void ad_start(ad_softc* adp) {
    buf* bp = adp->queue.queue.first();
    if (bp == nullptr) return;
    auto* req = static_cast<ad_request*>(malloc(sizeof(ad_request), M_AD, M_NOWAIT | M_ZERO));
    if (req == nullptr) {
        printf("ad%d: out of memory in start\n", adp->lun);
        return;
    }
    new (req) ad_request{};
    req->device = adp;
    req->blockaddr = static_cast<uint32_t>(bp->b_pblkno);
    req->bytecount = static_cast<uint32_t>(bp->b_bcount);
    req->data = bp->b_data;
    req->flags = (bp->b_flags & B_READ) ? ADR_F_READ : 0;
    req->bp = bp;
    (void)bufq_take_first(&adp->queue);
    adp->controller->ata_queue.insert_tail(req);
}

void ad_transfer(ad_request* req) {
    ad_softc* adp = req->device;
    ata_softc* sc = adp->controller;
    const uint32_t blkno = req->blockaddr + req->donecount / 512;
    const bool read = (req->flags & ADR_F_READ) != 0;
    if (req->donecount == 0) {
        if (panicstr == nullptr) req->timeout_handle = timeout(ad_timeout, req, 10 * hz);
        if (req->bytecount > 256 * 512) printf("ad%d: count %d size transfers not supported\n", adp->lun, 256);
        const int count = ad_count(req->bytecount);
        ad_geometry g{};
        g.heads = adp->heads;
        g.sectors = adp->sectors;
        g.lba = (adp->flags & AD_F_LBA_ENABLED) != 0;
        const ata_address a = ad_address(blkno, g);
        req->currentsize = req->bytecount < adp->transfersize ? req->bytecount : adp->transfersize;
        if (req->retries == 0 && !(req->flags & ADR_F_FORCE_PIO) && req->bp != nullptr)
            devstat_start_transaction(&adp->stats);
        req->flags &= ~ADR_F_DMA_USED;
        if (sc->mode[ata_dev_index(adp->unit)] >= ATA_DMA &&
            ata_dmasetup(sc, adp->unit, req->data, req->bytecount, read) == 0) {
            req->flags |= ADR_F_DMA_USED;
            req->currentsize = req->bytecount;
        }
        const uint8_t cmd = ad_command(read, (req->flags & ADR_F_DMA_USED) != 0, req->currentsize);
        if (ata_command(sc, adp->unit, cmd, a.cylinder, a.head, a.sector, static_cast<uint8_t>(count), 0,
                        ATA_IMMEDIATE) != 0) {
            printf("ad%d: error executing command", adp->lun);
            ad_transfer_failed(req);
            return;
        }
        if (ata_reinit_induce & 2) {
            printf("ad%d: Induced timeout waiting for DRQ\n", adp->lun);
            ad_transfer_failed(req);
            return;
        }
        if (req->flags & ADR_F_DMA_USED) {
            ata_dmastart(sc);
            return;
        }
    }
    req->currentsize = req->bytecount < adp->transfersize ? req->bytecount : adp->transfersize;
    if (read) return;
    if (ata_wait(sc, adp->unit, ATA_S_READY | ATA_S_DSC | ATA_S_DRQ) != 0) {
        printf("ad%d: timeout waiting for DRQ", adp->lun);
        ad_transfer_failed(req);
        return;
    }
    ata_write_data(sc, req->data + req->donecount, req->currentsize);
}

int ad_interrupt(ad_request* req) {
    ad_softc* adp = req->device;
    ata_softc* sc = adp->controller;
    const bool read = (req->flags & ADR_F_READ) != 0;
    const bool dma = (req->flags & ADR_F_DMA_USED) != 0;
    const int dma_stat = dma ? ata_dmadone(sc) : 0;
    if (ata_wait(sc, adp->unit, 0) < 0) {
        printf("ad%d: timeout waiting for status", adp->lun);
        req->flags |= ADR_F_ERROR;
    }
    if (sc->status & ATA_S_CORR) printf("ad%d: soft error ECC corrected\n", adp->lun);
    if ((sc->status & ATA_S_ERROR) || (dma && (dma_stat & ATA_BMSTAT_ERROR))) {
        const bool icrc = dma && (sc->status & ATA_S_ERROR) && (sc->error & ATA_E_ICRC);
        printf("ad%d: %s %s ERROR blk# %d", adp->lun, icrc ? "UDMA ICRC" : "HARD", read ? "READ" : "WRITE",
               static_cast<int>(req->blockaddr + req->donecount / 512));
        if (dma) {
            // Again from the start, at the head of the queue; the channel goes on with it.
            untimeout(ad_timeout, req, req->timeout_handle);
            req->flags &= ~ADR_F_ERROR;
            if (icrc && req->retries++ < 3) {
                printf(" retrying\n");
            } else if (icrc) {
                ad_pio_only(adp);
                printf(" falling back to PIO mode\n");
            } else {
                printf("\n");
                ad_pio_only(adp);
                req->flags |= ADR_F_FORCE_PIO;
                printf("ad%d: DMA problem fallback to PIO mode\n", adp->lun);
            }
            sc->ata_queue.insert_head(req);
            return ATA_OP_FINISHED;
        }
        req->flags |= ADR_F_ERROR;
        printf(" status=%02x error=%02x\n", sc->status, sc->error);
    }
    if (read && !dma && !(req->flags & ADR_F_ERROR)) {
        constexpr uint8_t want = ATA_S_READY | ATA_S_DSC | ATA_S_DRQ;
        if ((sc->status & want) != want) printf("ad%d: read interrupt arrived early\n", adp->lun);
        if (ata_wait(sc, adp->unit, want) != 0) {
            printf("ad%d: read error detected (too) late\n", adp->lun);
            req->flags |= ADR_F_ERROR;
        } else {
            ata_read_data(sc, req->data + req->donecount, req->currentsize);
        }
    }
    if (!(req->flags & ADR_F_ERROR)) {
        req->bytecount -= req->currentsize;
        req->donecount += req->currentsize;
        if (req->bytecount > 0) {
            ad_transfer(req);
            return ATA_OP_CONTINUES;
        }
    }
    if (ata_reinit_induce & 1) {
        printf("ad%d: Reinit from timeout induction \n ", adp->lun);
        ata_reinit_induce = 0x8000;
        return ATA_OP_CONTINUES;
    }
    untimeout(ad_timeout, req, req->timeout_handle);
    if (req->flags & ADR_F_ERROR) crvhost_remove_from_bootmask(adp->lun);
    ad_finish(req, (req->flags & ADR_F_ERROR) ? EIO : 0);
    return ATA_OP_FINISHED;
}

void ad_reinit(ad_softc* adp) {
    ata_softc* sc = adp->controller;
    (void)ata_command(sc, adp->unit, ATA_C_SET_MULTI, 0, 0, 0, static_cast<uint8_t>(adp->transfersize / 512), 0,
                      ATA_WAIT_READY);
    const int i = ata_dev_index(adp->unit);
    const ata_params* ap = sc->dev_param[i];
    if (ap == nullptr) ata_dmainit(sc, adp->unit, -1, -1, -1);
    else if (sc->mode[i] >= ATA_DMA) ata_dmainit(sc, adp->unit, ata_pmode(ap), ata_wmode(ap), ata_umode(ap));
    else ata_dmainit(sc, adp->unit, ata_pmode(ap), -1, -1);
}

namespace {

// The raw commands' results: 512 data bytes and the error register.
uint8_t ad_staging[ATA_CMD_RESULT];

ad_softc* adp_of(specinfo* dev) { return static_cast<ad_softc*>(disk_driver_of(dev)); }

int copy_result(const ata_cmd_arg* a) {
    return copyout(ad_staging, reinterpret_cast<void*>(static_cast<uintptr_t>(a->addr)), ATA_CMD_RESULT);
}

// An error status: the error byte after the data, all copied out; EIO unless the copy failed.
int error_result(ata_softc* sc, const ata_cmd_arg* a) {
    ad_staging[512] = sc->error;
    int error = copy_result(a);
    return error != 0 ? error : EIO;
}

int ad_rawcmd(ad_softc* adp, u_long cmd, const ata_cmd_arg* a) {
    ata_softc* sc = adp->controller;
    const int drive = adp->unit;
    memset(ad_staging, 0, sizeof ad_staging);
    switch (cmd) {
    case DKIO_VENDOR:
        // The device's vendor-specific status page: a fixed register set selects it.
        if (ata_command(sc, drive, 0x89, 0x0102, 0, 0x03, 0x01, 0x04, ATA_IMMEDIATE) != 0)
            printf("ad%d: error executing command %d", adp->lun, 1);
        if (ata_wait(sc, drive, 0) < 0) printf("ad%d: timeout waiting for Busy to clear", adp->lun);
        ad_staging[0] = sc->error;
        return copy_result(a);
    case DKIO_SMART_READ:
        if (ata_command(sc, drive, 0x85, 0, a->head, a->sector, a->count, a->feature, ATA_IMMEDIATE) != 0)
            printf("ad%d: error executing command %d", adp->lun, 2);
        if (ata_wait(sc, drive, ATA_S_DRQ) != 0) printf("ad%d: timeout waiting for DRQ\n", adp->lun);
        else ata_read_data(sc, ad_staging, 512);
        ad_staging[512] = sc->error;
        return copy_result(a);
    case DKIO_VENDOR_RESET:
        (void)ata_command(sc, drive, 0x89, 0, 0, 0, 0, 0, ATA_IMMEDIATE);
        (void)ata_wait(sc, drive, 0);
        return 0;
    case DKIO_IDENTIFY_DEVICE: {
        if (ata_command(sc, drive, ATA_C_ATA_IDENTIFY, 0, 0, 0, 1, 0, ATA_WAIT_IOCTL_INTR) != 0) {
            printf("ad%d: error executing command %x", adp->lun, ATA_C_ATA_IDENTIFY);
            return EAGAIN;
        }
        int r = ata_wait(sc, drive, ATA_S_READY | ATA_S_DSC | ATA_S_DRQ);
        if (r == 0) {
            ata_read_data(sc, ad_staging, 512);
            return copy_result(a);
        }
        if (r < 0 && !(sc->status & ATA_S_ERROR)) {
            printf("ad%d: DKIO_IDENTIFY_DEVICE: timeout waiting for DRQ\n", adp->lun);
            ata_reinit_polling(sc);
            return EBUSY;
        }
        printf("ad%d: DKIO_IDENTIFY_DEVICE resulted in error, status = %2x, error = %2x", adp->lun, sc->status,
               sc->error);
        return error_result(sc, a);
    }
    case DKIO_WAIT_READY: {
        int r = ata_wait(sc, drive, 0);
        if (r < 0) return EBUSY;
        return r == 1 ? error_result(sc, a) : 0;
    }
    case DKIOCMD: {
        uint16_t cyl = static_cast<uint16_t>(a->cylhigh << 8 | a->cyllow);
        if (a->cmd == 0xb0) cyl = 0xc24f;  // SMART answers only behind its signature
        if (ata_command(sc, drive, a->cmd, cyl, a->head & 0x0f, a->sector, a->count, a->feature,
                        ATA_WAIT_IOCTL_INTR) != 0) {
            printf("ad%d: error executing command %2x", adp->lun, a->cmd);
            ata_reinit_polling(sc);
            return EBUSY;
        }
        if (a->count == 0) {
            int r = ata_wait(sc, drive, 0);
            return r == 1 ? error_result(sc, a) : 0;
        }
        int r = ata_wait(sc, drive, ATA_S_READY | ATA_S_DSC | ATA_S_DRQ);
        if (r == 0) {
            ata_read_data(sc, ad_staging, 512);
            return copy_result(a);
        }
        if (r < 0 && !(sc->status & ATA_S_ERROR)) {
            printf("ad%d: DKIOCMD : timeout waiting for DRQ, cmd = 0x%2x status = 0x%2x, error = 0x%2x\n", adp->lun,
                   a->cmd, sc->status, sc->error);
            ata_reinit_polling(sc);
            return EBUSY;
        }
        return error_result(sc, a);
    }
    default:
        return ENOTTY;
    }
}

int adioctl(specinfo* dev, u_long cmd, caddr_t data, int, proc* p) {
    // The raw commands exist only on the "wd" family.
    if (major(dev) != WD_MAJOR || (cmd & ~0xfful) != DKIOCMD_BASE) return ENOTTY;
    if (cmd == DKIOCMD_BASE || cmd == DKIOCMD_BASE + 6 || cmd > DKIOCMD) return ENOTTY;
    // Any command, to the disk under every file system on it: the superuser's alone.
    if (p != nullptr) {
        if (int error = suser(p); error != 0) return error;
    }
    ad_softc* adp = adp_of(dev);
    if (adp == nullptr) return ENXIO;
    ata_softc* sc = adp->controller;
    if (ata_change_active(sc, ATA_ACTIVE) != 0) return EAGAIN;
    int error = ad_rawcmd(adp, cmd, reinterpret_cast<const ata_cmd_arg*>(data));
    (void)ata_change_active(sc, ATA_IDLE);
    return error;
}

// Writes count sectors from the temporary mapping by polled PIO; 0 or EIO.
int ad_dump_chunk(ad_softc* adp, uint32_t blkno, caddr_t va, uint32_t bytes) {
    ad_request req{};
    req.device = adp;
    req.blockaddr = blkno;
    req.bytecount = bytes;
    req.data = va;
    while (req.bytecount > 0) {
        ad_transfer(&req);
        if (req.flags & ADR_F_ERROR) return EIO;
        req.donecount += req.currentsize;
        req.bytecount -= req.currentsize;
        DELAY(20);
    }
    if (panicstr == nullptr) untimeout(ad_timeout, &req, req.timeout_handle);
    return 0;
}

int addump(specinfo* dev) {
    u_int count, blkno, secsize;
    if (int error = disk_dumpcheck(dev, &count, &blkno, &secsize); error != 0) return error;
    ad_softc* adp = adp_of(dev);
    if (adp == nullptr) return ENXIO;
    ata_softc* sc = adp->controller;
    // Polled PIO from here: the interrupt and the DMA engine are not to be trusted.
    sc->mode[ata_dev_index(adp->unit)] = ATA_BIOSPIO;
    ata_reinit(sc);
    const u_int secs_per_page = (secsize + PAGE_SIZE - 1) / secsize;
    const u_int chunk_pages = dump_all ? CRASHDUMP_PAGES : 1;
    const vm_paddr_t physend = static_cast<vm_paddr_t>(Maxmem) * PAGE_SIZE;
    vm_paddr_t addr = 0;
    u_int index = 0;
    if (!dump_all) addr = next_addr_to_dump(0, 0);
    while (count > 0) {
        DELAY(1000);
        u_int pages = chunk_pages;
        if (pages > count / secs_per_page) pages = count / secs_per_page;
        if (pages == 0) break;
        vm_offset_t window = 0;  // the crash-dump window: the chunk's pages side by side
        for (u_int i = 0; i < pages; i++) {
            vm_paddr_t pa = dump_all ? addr + static_cast<vm_paddr_t>(i) * PAGE_SIZE : addr;
            vm_offset_t base = pmap_kenter_temporary(pa < physend ? trunc_page(pa) : 0, static_cast<int>(i));
            if (i == 0) window = base;
        }
        if (int error = ad_dump_chunk(adp, blkno, reinterpret_cast<caddr_t>(window), pages * PAGE_SIZE);
            error != 0)
            return error;
        const vm_paddr_t pos = dump_all ? addr : static_cast<vm_paddr_t>(index) * PAGE_SIZE;
        if (pos % (1024 * 1024) == 0) printf("%ld ", static_cast<long>(count / secs_per_page * PAGE_SIZE >> 20));
        blkno += pages * secs_per_page;
        count -= pages * secs_per_page;
        if (dump_all) {
            addr += static_cast<vm_paddr_t>(pages) * PAGE_SIZE;
        } else {
            index++;
            addr = next_addr_to_dump(static_cast<int>(index), addr + PAGE_SIZE);
        }
        if (cncheckc() != -1) return EINTR;
    }
    if (ata_wait(sc, adp->unit, ATA_S_READY | ATA_S_DSC) != 0)
        printf("ad%d: timeout waiting for final ready\n", adp->lun);
    return 0;
}

// "ad0", "ad0s1", "ad0c", the same with "wd" (and "r..." the same) made on first lookup:
// root's, and the operator group may read them.
specinfo* ad_make_dev(const char* name) {
    const char* rest = name[0] == 'r' ? name + 1 : name;
    const bool wd = strncmp(rest, "wd", 2) == 0;
    if (!wd && strncmp(rest, "ad", 2) != 0) return nullptr;
    // One name per device: "ad00", "ad000"... would each add a node, without bound.
    if (rest[2] == '0' && rest[3] >= '0' && rest[3] <= '9') return nullptr;
    int minor = getdiskminordev(rest + 2);
    const int major = wd ? WD_MAJOR : AD_MAJOR;
    if (minor < 0 || ad_by_lun(dkunit_of(minor)) == nullptr || cdevsw_table[major] == nullptr) return nullptr;
    return make_dev(wd ? &fakewddisk_cdevsw : &addisk_cdevsw, minor, UID_ROOT, GID_OPERATOR, 0640, "%s", name);
}

void ad_devfs_init(void*) {
    dev_maker_add("ad", ad_make_dev);
    dev_maker_add("rad", ad_make_dev);
    dev_maker_add("wd", ad_make_dev);
    dev_maker_add("rwd", ad_make_dev);
}
SYSINIT(addevfs, STARTUP_DRIVERS, STARTUP_ORDER_LAST, ad_devfs_init, nullptr);

}  // namespace

}  // namespace rk
