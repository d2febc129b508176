// The ATAPI CD-ROM "acd": a read-only disk of 2048-byte sectors whose size READ CAPACITY
// gives at each first open; reads are READ (10) packets, one per buffer.
#include "dev/ata/atapi_all.h"
#include "dev/ata/atapi_disk.h"
#include "dev/disk/diskslice.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/start/kern_mountroot.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

namespace {

constexpr int ACD_MAJOR = 117, ACD_BMAJOR = 31;
constexpr int ACD_MAX_LUN = 8;
constexpr uint32_t CD_SECTOR = 2048;
constexpr uint8_t FS_ISO9660 = 9;  // the label's file-system type of a disc
acd_softc* acd_luns[ACD_MAX_LUN];

int acdopen(specinfo* dev, int flags, int fmt, proc* p);
int acd_rw(specinfo* dev, uio* uio, int flags) { return physio(dev, uio, flags); }
int acdioctl(specinfo*, u_long, caddr_t, int, proc*) { return ENOTTY; }
void acdstrategy(buf* bp);

cdevsw acd_cdevsw = {
    acdopen, nullclose, acd_rw, acd_rw, acdioctl, seltrue, nommap, acdstrategy, "acd", ACD_MAJOR,
    nodump, nopsize, D_DISK, ACD_BMAJOR,
};
cdevsw acddisk_cdevsw;

acd_softc* cdp_of(specinfo* dev) { return static_cast<acd_softc*>(disk_driver_of(dev)); }

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The medium's size in 2048-byte sectors; 0 without a medium.
int acd_capacity(acd_softc* cdp) {
    uint8_t ccb[16] = {ATAPI_READ_CAPACITY};
    uint8_t cap[8] = {};
    int error = atapi_queue_cmd(cdp->device, ccb, reinterpret_cast<caddr_t>(cap), sizeof cap, ATPR_F_READ, 30,
                                nullptr, nullptr);
    cdp->blocks = 0;
    if (error != 0) return error;
    // The last block's address; a drive that gives another block size still reads 2048.
    const uint32_t last = be32(cap);
    cdp->blocks = last < 0x00ffffff ? last + 1 : 0;
    return 0;
}

int acdopen(specinfo* dev, int flags, int, proc*) {
    acd_softc* cdp = cdp_of(dev);
    if (cdp == nullptr) return ENXIO;
    if (flags & FWRITE) return EROFS;
    // A unit attention after a medium change is answered here; the next command works.
    (void)atapi_test_ready(cdp->device);
    if (int error = atapi_wait_ready(cdp->device, 5); error != 0 && error != EIO) return error;
    if (int error = acd_capacity(cdp); error != 0) return error == EBUSY ? ENXIO : error;
    if (cdp->blocks == 0) return ENXIO;
    cdp->device->flags &= ~ATAPI_F_MEDIA_CHANGED;
    disklabel* lp = &cdp->disk.d_label;
    *lp = disklabel{};
    lp->d_secsize = CD_SECTOR;
    lp->d_nsectors = 100;
    lp->d_ntracks = 1;
    lp->d_ncylinders = cdp->blocks / 100 + 1;
    lp->d_secpercyl = 100;
    lp->d_secperunit = cdp->blocks;
    // A disc carries no label: 'a' is the whole medium as 'c' is, the partition a root names
    // ("cd9660:acd0a").
    lp->d_npartitions = RAW_PART + 1;
    lp->d_partitions[0].p_size = cdp->blocks;
    lp->d_partitions[0].p_fstype = FS_ISO9660;
    return 0;
}

void acdstrategy(buf* bp) {
    acd_softc* cdp = cdp_of(bp->b_dev);
    if (!(bp->b_flags & B_READ)) {
        bp->b_error = EROFS;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return;
    }
    if (bp->b_bcount == 0) {
        bp->b_resid = 0;
        biodone(bp);
        return;
    }
    intrmask_t s = splbio();
    bufqdisksort(&cdp->queue, bp);
    ata_start(cdp->device->controller);
    splx(s);
}

int acd_done(atapi_request* req) {
    auto* cdp = static_cast<acd_softc*>(req->driver);
    buf* bp = cdp->current;
    cdp->current = nullptr;
    if (req->result != 0) {
        bp->b_error = req->result;
        bp->b_flags |= B_ERROR;
    }
    bp->b_resid += static_cast<long>(req->bytecount);
    devstat_end_transaction_buf(&cdp->stats, bp);
    biodone(bp);
    return 0;
}

}  // namespace

void acd_start(atapi_softc* atp) {
    auto* cdp = static_cast<acd_softc*>(atp->driver);
    if (cdp == nullptr || cdp->current != nullptr) return;
    buf* bp = bufq_take_first(&cdp->queue);
    if (bp == nullptr) return;
    const uint32_t count = static_cast<uint32_t>(bp->b_bcount) / CD_SECTOR;
    bp->b_resid = bp->b_bcount - static_cast<long>(count * CD_SECTOR);
    if ((atp->flags & ATAPI_F_MEDIA_CHANGED) || count == 0) {
        bp->b_error = (atp->flags & ATAPI_F_MEDIA_CHANGED) ? EIO : EINVAL;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return;
    }
    const auto lba = static_cast<uint32_t>(bp->b_pblkno);
    uint8_t ccb[16] = {ATAPI_READ_BIG,
                       0,
                       static_cast<uint8_t>(lba >> 24),
                       static_cast<uint8_t>(lba >> 16),
                       static_cast<uint8_t>(lba >> 8),
                       static_cast<uint8_t>(lba),
                       0,
                       static_cast<uint8_t>(count >> 8),
                       static_cast<uint8_t>(count)};
    cdp->current = bp;
    devstat_start_transaction(&cdp->stats);
    if (atapi_queue_cmd(atp, ccb, bp->b_data, count * CD_SECTOR, ATPR_F_READ, 30, acd_done, cdp) != 0) {
        cdp->current = nullptr;
        bp->b_error = ENOMEM;
        bp->b_flags |= B_ERROR;
        bp->b_resid = bp->b_bcount;
        devstat_end_transaction_buf(&cdp->stats, bp);
        biodone(bp);
    }
}

int acdattach(atapi_softc* atp) {
    int lun = 0;
    while (lun < ACD_MAX_LUN && acd_luns[lun] != nullptr) lun++;
    if (lun == ACD_MAX_LUN) return -1;
    auto* cdp = static_cast<acd_softc*>(malloc(sizeof(acd_softc), M_ATAPI, M_NOWAIT | M_ZERO));
    if (cdp == nullptr) {
        printf("acd: out of memory\n");
        return -1;
    }
    new (cdp) acd_softc{};
    cdp->device = atp;
    cdp->lun = lun;
    bufq_init(&cdp->queue);
    atp->driver = cdp;
    snprintf(atp->name, sizeof atp->name, "acd%d", lun);
    acd_luns[lun] = cdp;
    devstat_add_entry(&cdp->stats, "acd", lun, CD_SECTOR, DEVSTAT_NO_ORDERED_TAGS, 0x05, 0x48);
    // Neither an MBR nor a label is looked for on a disc (a hybrid image's MBR is a PC's).
    cdp->dev = disk_create(lun, &cdp->disk, DSO_ONESLICE | DSO_NOLABELS, &acd_cdevsw, &acddisk_cdevsw);
    cdp->dev->si_drv1 = cdp;
    cdp->dev->si_iosize_max = 32 * CD_SECTOR;
    const ata_params* ap = atp->controller->dev_param[ata_dev_index(atp->unit)];
    printf("acd%d: <%.40s> CDROM drive at ata%d as %s using %s\n", lun, ap->model,
           device_get_unit(atp->controller->dev), atp->unit == ATA_MASTER ? "master" : "slave",
           ata_mode2str(atp->controller->mode[ata_dev_index(atp->unit)]));
    return 0;
}

void acddetach(atapi_softc* atp) {
    auto* cdp = static_cast<acd_softc*>(atp->driver);
    if (cdp == nullptr) return;
    disk_invalidate(&cdp->disk);
    disk_destroy(cdp->dev);
    devstat_remove_entry(&cdp->stats);
    acd_luns[cdp->lun] = nullptr;
    atp->driver = nullptr;
    free(cdp, M_ATAPI);
}

namespace {

// "acd0", "acd0c" (and "racd..." the same) made on first lookup: root's, the operator group
// may read them.
specinfo* acd_make_dev(const char* name) {
    const char* rest = name[0] == 'r' ? name + 1 : name;
    if (strncmp(rest, "acd", 3) != 0) return nullptr;
    if (rest[3] == '0' && rest[4] >= '0' && rest[4] <= '9') return nullptr;
    int minor = getdiskminordev(rest + 3);
    if (minor < 0) return nullptr;
    int unit = dkunit_of(minor);
    if (unit >= ACD_MAX_LUN || acd_luns[unit] == nullptr || cdevsw_table[ACD_MAJOR] == nullptr) return nullptr;
    return make_dev(&acddisk_cdevsw, minor, UID_ROOT, GID_OPERATOR, 0640, "%s", name);
}

void acd_devfs_init(void*) {
    dev_maker_add("acd", acd_make_dev);
    dev_maker_add("racd", acd_make_dev);
}
SYSINIT(acddevfs, STARTUP_DRIVERS, STARTUP_ORDER_LAST, acd_devfs_init, nullptr);

}  // namespace

}  // namespace rk
