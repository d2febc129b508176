// The removable ATAPI disk "afd" (LS-120, ZIP): a slice-aware disk whose geometry comes from
// the flexible-disk mode page; reads and writes are READ/WRITE (10) packets, split at the
// drive's transfer limit.
#include "dev/ata/atapi_all.h"
#include "dev/ata/atapi_disk.h"
#include "dev/disk/diskslice.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/start/kern_mountroot.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

namespace {

constexpr int AFD_MAJOR = 118, AFD_BMAJOR = 32;
constexpr int AFD_MAX_LUN = 8;
uint32_t afd_lun_map;
afd_softc* afd_luns[AFD_MAX_LUN];

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int afdopen(specinfo* dev, int flags, int fmt, proc* p);
int afdclose(specinfo* dev, int flags, int fmt, proc* p);
int afd_rw(specinfo* dev, uio* uio, int flags) { return physio(dev, uio, flags); }
int afdioctl(specinfo* dev, u_long cmd, caddr_t addr, int flag, proc* p);
void afdstrategy(buf* bp);

cdevsw afd_cdevsw = {
    afdopen, afdclose, afd_rw, afd_rw, afdioctl, seltrue, nommap, afdstrategy, "afd", AFD_MAJOR,
    nodump, nopsize, D_DISK | D_TRACKCLOSE, AFD_BMAJOR,
};
cdevsw afddisk_cdevsw;

afd_softc* fdp_of(specinfo* dev) { return static_cast<afd_softc*>(disk_driver_of(dev)); }

int afd_sense(afd_softc* fdp) {
    uint8_t ccb[16] = {ATAPI_MODE_SENSE_BIG, 0, 5, 0, 0, 0, 0, 1, 0};  // page 5, 256 bytes
    uint8_t buffer[256];
    int error = 0;
    for (int tries = 0; tries < 5; tries++) {
        memset(buffer, 0, sizeof buffer);
        error = atapi_queue_cmd(fdp->device, ccb, reinterpret_cast<caddr_t>(buffer), sizeof buffer, ATPR_F_READ, 30,
                                nullptr, nullptr);
        if (error == 0) break;
    }
    if (error != 0) return error;
    memcpy(fdp->header, buffer, sizeof fdp->header);
    const uint8_t* page = buffer + sizeof fdp->header;
    if ((page[0] & 0x3f) != 5) return 1;
    fdp->transfer_rate = be16(page + 2);
    fdp->heads = page[4];
    fdp->sectors = page[5];
    fdp->sector_size = be16(page + 6);
    fdp->cylinders = be16(page + 8);
    return 0;
}

int afd_prevent_allow(afd_softc* fdp, bool lock) {
    uint8_t ccb[16] = {ATAPI_PREVENT_ALLOW, 0, 0, 0, static_cast<uint8_t>(lock ? 1 : 0)};
    return atapi_queue_cmd(fdp->device, ccb, nullptr, 0, 0, 30, nullptr, nullptr);
}

int afdopen(specinfo* dev, int, int, proc*) {
    afd_softc* fdp = fdp_of(dev);
    if (fdp == nullptr) return ENXIO;
    (void)atapi_test_ready(fdp->device);
    (void)afd_prevent_allow(fdp, true);
    if (afd_sense(fdp) != 0) printf("afd%d: sense media type failed\n", fdp->lun);
    fdp->device->flags &= ~ATAPI_F_MEDIA_CHANGED;
    disklabel* lp = &fdp->disk.d_label;
    *lp = disklabel{};
    lp->d_secsize = fdp->sector_size != 0 ? fdp->sector_size : 512;
    lp->d_nsectors = fdp->sectors;
    lp->d_ntracks = fdp->heads;
    lp->d_ncylinders = fdp->cylinders;
    lp->d_secpercyl = static_cast<uint32_t>(fdp->sectors) * fdp->heads;
    lp->d_secperunit = lp->d_secpercyl * fdp->cylinders;
    return 0;
}

int afdclose(specinfo* dev, int, int, proc*) {
    afd_softc* fdp = fdp_of(dev);
    if (fdp != nullptr) (void)afd_prevent_allow(fdp, false);
    return 0;
}

int afd_start_stop(afd_softc* fdp, int start) {
    uint8_t ccb[16] = {ATAPI_START_STOP, 1, 0, 0, static_cast<uint8_t>(start)};
    int error = atapi_queue_cmd(fdp->device, ccb, nullptr, 0, 0, 10, nullptr, nullptr);
    if (error != 0) return error;
    return atapi_wait_ready(fdp->device, 30);
}

// Ejects the medium, or (load) closes the tray and locks it.
int afd_eject(afd_softc* fdp, bool load) {
    int error = afd_start_stop(fdp, 0);
    if (error == EBUSY) {
        // No medium in the drive.
        if (!load) return 0;
        if ((error = afd_start_stop(fdp, 3)) != 0) return error;
        return afd_prevent_allow(fdp, true);
    }
    if (error != 0) return error;
    if (load) return 0;
    (void)afd_prevent_allow(fdp, false);
    fdp->device->flags |= ATAPI_F_MEDIA_CHANGED;
    return afd_start_stop(fdp, 2);
}

constexpr u_long CDIOCEJECT = 0x20006318, CDIOCCLOSE = 0x2000631c;  // _IO('c', 24), _IO('c', 28)

int afdioctl(specinfo* dev, u_long cmd, caddr_t, int, proc*) {
    afd_softc* fdp = fdp_of(dev);
    if (fdp == nullptr) return ENXIO;
    // The disk layer opens the drive once for all its partitions: a second open partition
    // means a second user.
    int open_parts = 0;
    if (const diskslices* ssp = fdp->disk.d_slice; ssp != nullptr)
        for (uint32_t sl = 0; sl < ssp->dss_nslices; sl++)
            open_parts += __builtin_popcount(ssp->dss_slices[sl].ds_openmask);
    const bool shared = open_parts > 1;
    switch (cmd) {
    case CDIOCEJECT: return shared ? EBUSY : afd_eject(fdp, false);
    case CDIOCCLOSE: return shared ? 0 : afd_eject(fdp, true);
    default: return ENOTTY;
    }
}

void afdstrategy(buf* bp) {
    afd_softc* fdp = fdp_of(bp->b_dev);
    if (bp->b_bcount == 0) {
        bp->b_resid = 0;
        biodone(bp);
        return;
    }
    intrmask_t s = splbio();
    bufqdisksort(&fdp->queue, bp);
    ata_start(fdp->device->controller);
    splx(s);
}

}  // namespace

int afdattach(atapi_softc* atp) {
    auto* fdp = static_cast<afd_softc*>(malloc(sizeof(afd_softc), M_AFD, M_NOWAIT | M_ZERO));
    if (fdp == nullptr) {
        printf("afd: out of memory\n");
        return -1;
    }
    new (fdp) afd_softc{};
    fdp->device = atp;
    bufq_init(&fdp->queue);
    const int lun = ata_get_lun(&afd_lun_map);
    if (lun < 0 || lun >= AFD_MAX_LUN) {
        ata_free_lun(&afd_lun_map, lun);
        free(fdp, M_AFD);
        return -1;
    }
    fdp->lun = lun;
    if (afd_sense(fdp) != 0) {
        ata_free_lun(&afd_lun_map, lun);
        free(fdp, M_AFD);
        return -1;
    }
    afd_luns[lun] = fdp;
    const ata_params* ap = atp->controller->dev_param[ata_dev_index(atp->unit)];
    if (strncmp(ap->model, "IOMEGA ZIP", 10) == 0) fdp->transfer_limit = 64;
    devstat_add_entry(&fdp->stats, "afd", lun, 512, DEVSTAT_NO_ORDERED_TAGS, 0x20, 0x50);
    fdp->dev = disk_create(lun, &fdp->disk, 0, &afd_cdevsw, &afddisk_cdevsw);
    fdp->dev->si_drv1 = fdp;
    fdp->dev->si_iosize_max = 129024;
    atp->flags |= ATAPI_F_MEDIA_CHANGED;
    atp->driver = fdp;
    snprintf(atp->name, sizeof atp->name, "afd%d", lun);
    afd_describe(fdp);
    return 0;
}

void afd_describe(afd_softc* fdp) {
    atapi_softc* atp = fdp->device;
    ata_softc* sc = atp->controller;
    const ata_params* ap = sc->dev_param[ata_dev_index(atp->unit)];
    const int lun = fdp->lun, channel = device_get_unit(sc->dev);
    const char* model = ap != nullptr ? ap->model : "";
    const char* mode = ata_mode2str(sc->mode[ata_dev_index(atp->unit)]);
    const uint32_t sectors = static_cast<uint32_t>(fdp->cylinders) * fdp->heads * fdp->sectors;
    const auto mb = static_cast<u_long>(static_cast<uint64_t>(sectors) * fdp->sector_size / (1024 * 1024));
    if (!bootverbose) {
        printf("afd%d: %luMB <%.40s> [%d/%d/%d] at ata%d-%s using %s\n", lun, mb, model, fdp->cylinders, fdp->heads,
               fdp->sectors, channel, atp->unit == ATA_MASTER ? "master" : "slave", mode);
        return;
    }
    printf("afd%d: <%.40s/%.8s> rewriteable drive at ata%d as %s\n", lun, model, ap != nullptr ? ap->revision : "",
           channel, atp->unit == ATA_MASTER ? "master" : "slave");
    printf("afd%d: %luMB (%u sectors), %u cyls, %u heads, %u S/T, %u B/S\n", lun, mb, sectors,
           static_cast<u_int>(fdp->cylinders), static_cast<u_int>(fdp->heads), static_cast<u_int>(fdp->sectors),
           static_cast<u_int>(fdp->sector_size));
    printf("afd%d: %dKB/s,", lun, static_cast<int>(fdp->transfer_rate));
    if (fdp->transfer_limit != 0) printf(" transfer limit %d blks,", static_cast<int>(fdp->transfer_limit));
    printf(" %s\n", mode);
    printf("afd%d: Medium: ", lun);
    switch (fdp->header[2]) {
    case 0x11: printf("720KB DD disk"); break;
    case 0x23: printf("1.2MB HD disk"); break;
    case 0x24: printf("1.44MB HD disk"); break;
    case 0x31: printf("120MB UHD disk"); break;
    default: printf("Unknown media (0x%x)", fdp->header[2]); break;
    }
    if (fdp->header[3] & 0x80) printf(", writeprotected");
    printf("\n");
}

void afddetach(atapi_softc* atp) {
    auto* fdp = static_cast<afd_softc*>(atp->driver);
    if (fdp == nullptr) return;
    disk_invalidate(&fdp->disk);
    disk_destroy(fdp->dev);
    devstat_remove_entry(&fdp->stats);
    ata_free_lun(&afd_lun_map, fdp->lun);
    afd_luns[fdp->lun] = nullptr;
    atp->driver = nullptr;
    free(fdp, M_AFD);
}

namespace {

// One piece of the buffer in flight came back: its error and residual go to the buffer, and
// the last one completes it.
int afd_piece_done(atapi_request* req) {
    auto* fdp = static_cast<afd_softc*>(req->driver);
    buf* bp = fdp->current;
    if (req->result != 0 && !(bp->b_flags & B_ERROR)) {
        bp->b_error = req->result;
        bp->b_flags |= B_ERROR;
    }
    bp->b_resid += static_cast<long>(req->bytecount);
    if (--fdp->pieces == 0 && fdp->queued_all) afd_complete(fdp);
    return 0;
}

}  // namespace

void afd_complete(afd_softc* fdp) {
    buf* bp = fdp->current;
    fdp->current = nullptr;
    devstat_end_transaction_buf(&fdp->stats, bp);
    biodone(bp);
}

void afd_start(atapi_softc* atp) {
    auto* fdp = static_cast<afd_softc*>(atp->driver);
    if (fdp == nullptr || fdp->current != nullptr) return;
    buf* bp = bufq_take_first(&fdp->queue);
    if (bp == nullptr) return;
    if (atp->flags & ATAPI_F_MEDIA_CHANGED) {
        bp->b_error = EIO;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return;
    }
    const uint32_t secsize = fdp->sector_size != 0 ? fdp->sector_size : 512;
    uint32_t count = static_cast<uint32_t>(bp->b_bcount) / secsize;
    auto lba = static_cast<uint32_t>(bp->b_pblkno);
    caddr_t data = bp->b_data;
    bp->b_resid = bp->b_bcount - static_cast<long>(count * secsize);
    fdp->current = bp;
    fdp->pieces = 0;
    fdp->queued_all = false;
    devstat_start_transaction(&fdp->stats);
    const bool read = (bp->b_flags & B_READ) != 0;
    while (count > 0) {
        uint32_t n = fdp->transfer_limit != 0 && count > fdp->transfer_limit ? fdp->transfer_limit : count;
        uint8_t ccb[16] = {read ? ATAPI_READ_BIG : ATAPI_WRITE_BIG,
                           0,
                           static_cast<uint8_t>(lba >> 24),
                           static_cast<uint8_t>(lba >> 16),
                           static_cast<uint8_t>(lba >> 8),
                           static_cast<uint8_t>(lba),
                           0,
                           static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
        fdp->pieces++;
        if (atapi_queue_cmd(atp, ccb, data, n * secsize, read ? ATPR_F_READ : 0, 30, afd_piece_done, fdp) != 0) {
            // No request could be had: this piece and the rest are never done, and say so.
            fdp->pieces--;
            bp->b_error = ENOMEM;
            bp->b_flags |= B_ERROR;
            bp->b_resid += static_cast<long>(count * secsize);
            break;
        }
        lba += n;
        data += n * secsize;
        count -= n;
    }
    fdp->queued_all = true;
    if (fdp->pieces == 0) afd_complete(fdp);
}

namespace {

// "afd0", "afd0s1a", "wfd0c" (with or without a leading "r") made on first lookup.
specinfo* afd_make_dev(const char* name) {
    const char* rest = name[0] == 'r' ? name + 1 : name;
    if (strncmp(rest, "afd", 3) != 0 && strncmp(rest, "wfd", 3) != 0) return nullptr;
    if (rest[3] == '0' && rest[4] >= '0' && rest[4] <= '9') return nullptr;
    int minor = getdiskminordev(rest + 3);
    if (minor < 0) return nullptr;
    int unit = dkunit_of(minor);
    if (unit >= AFD_MAX_LUN || afd_luns[unit] == nullptr || cdevsw_table[AFD_MAJOR] == nullptr) return nullptr;
    return make_dev(&afddisk_cdevsw, minor, UID_ROOT, GID_OPERATOR, 0640, "%s", name);
}

void afd_devfs_init(void*) {
    static const char* const prefixes[] = {"afd", "wfd", "rafd", "rwfd"};
    for (const char* p : prefixes) dev_maker_add(p, afd_make_dev);
}
SYSINIT(afddevfs, STARTUP_DRIVERS, STARTUP_ORDER_LAST, afd_devfs_init, nullptr);

}  // namespace

}  // namespace rk
