// The ATA RAID arrays as disks: a complete array becomes "ar%d", and its requests are cut into
// pieces on the member disks (stripes, spans, mirrors) which complete the parent together. A
// piece that cannot be allocated fails its share of the parent rather than vanishing.
#include "dev/ata/ata.h"
#include "dev/ata/ata_raid.h"
#include "dev/disk/disk.h"
#include "dev/disk/diskslice.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

ar_world ar_table;

namespace {

constexpr int AR_MAJOR = 157;

struct ar_buf {
    buf b;
    buf* parent;
    ar_softc* array;
    int member;
    ar_buf* partner;  // the mirror's copy of a write
    bool mirror_tried;
    bool partner_done;
};

int aropen(specinfo* dev, int, int, proc*);
int ar_rw(specinfo* dev, uio* uio, int flags) { return physio(dev, uio, flags); }
int no_ioctl(specinfo*, u_long, caddr_t, int, proc*) { return ENOTTY; }
int no_dump(specinfo*) { return ENODEV; }

cdevsw ar_cdevsw = {
    aropen, nullclose, ar_rw, ar_rw, no_ioctl, seltrue, nommap, arstrategy, "ar", AR_MAJOR,
    no_dump, nopsize, D_DISK, -1,
};
cdevsw ardisk_cdevsw;

bool initialised;

uint32_t member_total(ad_softc* adp) { return adp->total_secs; }

uint32_t controller_id(ad_softc* adp) { return adp->controller != nullptr ? adp->controller->chiptype : 0; }

int aropen(specinfo* dev, int, int, proc*) {
    auto* rdp = static_cast<ar_softc*>(dev->si_drv1);
    if (rdp == nullptr) return ENXIO;
    disklabel* lp = &static_cast<disk*>(rdp->disk)->d_label;
    *lp = disklabel{};
    lp->d_secsize = 512;
    lp->d_nsectors = rdp->sectors;
    lp->d_ntracks = rdp->heads;
    lp->d_ncylinders = rdp->cylinders;
    lp->d_secpercyl = static_cast<uint32_t>(rdp->heads) * rdp->sectors;
    lp->d_secperunit = rdp->total_secs;
    return 0;
}

void ar_done(buf* bp);

void ar_send(ar_buf* ab, ad_softc* target) {
    ab->b.b_dev = target->dev;
    ab->b.b_flags &= ~(B_ERROR | B_DONE);
    ab->b.b_flags |= B_CALL;
    ab->b.b_error = 0;
    ab->b.b_resid = ab->b.b_bcount;
    ab->b.b_iodone = ar_done;
    target->disk.d_devsw->d_strategy(&ab->b);
}

// A piece's share of the parent, finished: the parent completes with its last piece.
void ar_finish_piece(buf* parent, long bytes) {
    parent->b_resid -= bytes;
    if (parent->b_resid <= 0) {
        if (parent->b_flags & B_ERROR) parent->b_resid = parent->b_bcount;
        else parent->b_resid = 0;
        biodone(parent);
    }
}

void ar_fail(buf* parent, int error, long bytes) {
    parent->b_flags |= B_ERROR;
    parent->b_error = error;
    ar_finish_piece(parent, bytes);
}

void ar_done(buf* bp) {
    auto* ab = reinterpret_cast<ar_buf*>(bp);
    ar_softc* rdp = ab->array;
    buf* parent = ab->parent;
    SplGuard g(splbio);
    const bool read = (bp->b_flags & B_READ) != 0;
    const bool mirrored = (rdp->flags & AR_F_RAID1) != 0;
    if (bp->b_flags & B_ERROR) {
        printf("ar%d: subdisk error\n", rdp->lun);
        if (!(read && mirrored && !ab->mirror_tried)) {
            parent->b_flags |= B_ERROR;
            parent->b_error = bp->b_error != 0 ? bp->b_error : EIO;
        }
    }
    if (mirrored) {
        if (!read && ab->partner != nullptr && !ab->partner_done) {
            ab->partner->partner_done = true;
            free(ab, M_AR);
            return;
        }
        if (read && (bp->b_flags & B_ERROR) && !ab->mirror_tried) {
            ab->mirror_tried = true;
            // The other side of the member: the mirror when the subdisk failed, and back.
            ad_softc* other = bp->b_dev == rdp->subdisk[ab->member]->dev ? rdp->mirrordisk[ab->member]
                                                                          : rdp->subdisk[ab->member];
            if (other != nullptr) {
                ar_send(ab, other);
                return;
            }
            parent->b_flags |= B_ERROR;
            parent->b_error = bp->b_error != 0 ? bp->b_error : EIO;
        }
    }
    ar_finish_piece(parent, bp->b_bcount);
    free(ab, M_AR);
}

ar_buf* ar_newbuf(ar_softc* rdp, buf* parent, int member, uint32_t lba, caddr_t data, long bytes, bool read) {
    auto* ab = static_cast<ar_buf*>(malloc(sizeof(ar_buf), M_AR, M_NOWAIT | M_ZERO));
    if (ab == nullptr) return nullptr;
    new (ab) ar_buf{};
    ab->parent = parent;
    ab->array = rdp;
    ab->member = member;
    ab->b.b_flags = read ? B_READ : 0;
    ab->b.b_blkno = lba;
    ab->b.b_pblkno = lba;
    ab->b.b_bcount = bytes;
    ab->b.b_bufsize = bytes;
    ab->b.b_data = data;
    return ab;
}

}  // namespace

void arstrategy(buf* bp) {
    auto* rdp = static_cast<ar_softc*>(bp->b_dev->si_drv1);
    if (bp->b_bcount == 0) {
        bp->b_resid = 0;
        biodone(bp);
        return;
    }
    SplGuard g(splbio);
    bp->b_resid = bp->b_bcount;
    const bool read = (bp->b_flags & B_READ) != 0;
    auto lba = static_cast<uint32_t>(bp->b_pblkno);
    uint32_t sectors = static_cast<uint32_t>((bp->b_bcount + 511) / 512);
    caddr_t data = bp->b_data;
    long left = bp->b_bcount;
    // Each piece's bytes are counted off the parent when it ends; a piece never sent is
    // counted off at once, failed. The parent's residual holds the pieces still running, so
    // it must not reach zero before the last one is sent: one extra byte until then.
    bp->b_resid = left + 1;
    while (sectors > 0 && left > 0) {
        ar_piece p;
        if (rdp == nullptr || !ar_split(rdp, lba, sectors, read, member_total, &p)) {
            ar_fail(bp, EIO, left);
            break;
        }
        long bytes = static_cast<long>(p.count) * 512;
        if (bytes > left) bytes = left;
        ad_softc* target = p.side == 1 ? rdp->mirrordisk[p.member] : rdp->subdisk[p.member];
        ar_buf* ab = ar_newbuf(rdp, bp, p.member, p.lba, data, bytes, read);
        ar_buf* copy = nullptr;
        const bool mirror_write = !read && (rdp->flags & AR_F_RAID1) && rdp->mirrordisk[p.member] != nullptr;
        if (ab != nullptr && mirror_write) {
            copy = ar_newbuf(rdp, bp, p.member, p.lba, data, bytes, read);
            if (copy == nullptr) {
                free(ab, M_AR);
                ab = nullptr;
            }
        }
        if (ab == nullptr) {
            printf("ar%d: out of memory in arstrategy\n", rdp->lun);
            ar_fail(bp, ENOMEM, left);
            break;
        }
        if (copy != nullptr) {
            ab->partner = copy;
            copy->partner = ab;
            ar_send(copy, rdp->mirrordisk[p.member]);
        }
        ar_send(ab, target);
        lba += p.count;
        sectors -= p.count;
        data += bytes;
        left -= bytes;
    }
    ar_finish_piece(bp, 1);
}

void ar_attach(ar_softc* rdp) {
    printf("ar%d: %luMB <ATA ", rdp->lun, static_cast<u_long>(rdp->total_secs / 2048));
    switch (rdp->flags & (AR_F_RAID0 | AR_F_RAID1 | AR_F_SPAN)) {
    case AR_F_RAID1: printf("RAID1 "); break;
    case AR_F_RAID0: printf("RAID0 "); break;
    case AR_F_RAID0 | AR_F_RAID1: printf("RAID0+1 "); break;
    case AR_F_SPAN: printf("SPAN "); break;
    default:
        printf("unknown array 0x%x ", rdp->flags);
        return;
    }
    printf("array> [%d/%d/%d] subdisks:\n", static_cast<int>(rdp->cylinders), rdp->heads, rdp->sectors);
    for (int side = 0; side < 2; side++) {
        ad_softc* const* disks = side == 0 ? rdp->subdisk : rdp->mirrordisk;
        for (int i = 0; i < AR_MAX_DISKS; i++) {
            ad_softc* adp = disks[i];
            if (adp == nullptr) continue;
            const ata_softc* sc = adp->controller;
            const ata_params* ap = sc != nullptr ? sc->dev_param[ata_dev_index(adp->unit)] : nullptr;
            const int per_cyl = adp->heads * adp->sectors;
            printf("  ad%d: %luMB <%.40s> [%d/%d/%d] at ata%d-%s %s%s\n", adp->lun,
                   static_cast<u_long>(adp->total_secs / 2048), ap != nullptr ? ap->model : "",
                   per_cyl != 0 ? static_cast<int>(adp->total_secs / static_cast<uint32_t>(per_cyl)) : 0, adp->heads,
                   adp->sectors, sc != nullptr ? device_get_unit(sc->dev) : -1,
                   adp->unit == ATA_MASTER ? "master" : "slave", side == 0 ? "" : "mirror",
                   side == 0 ? "" : "");
        }
    }
    auto* dp = static_cast<disk*>(malloc(sizeof(disk), M_AR, M_NOWAIT | M_ZERO));
    if (dp == nullptr) {
        printf("ar%d: no memory for the disk\n", rdp->lun);
        return;
    }
    new (dp) disk{};
    rdp->disk = dp;
    specinfo* dev = disk_create(rdp->lun, dp, 0, &ar_cdevsw, &ardisk_cdevsw);
    dev->si_drv1 = rdp;
    dev->si_iosize_max = 131072;
    rdp->dev = dev;
}

int ar_read(ad_softc* adp, uint32_t lba, uint32_t count, void* data) {
    ata_softc* sc = adp->controller;
    const auto sectors = static_cast<uint8_t>(count / 512);
    const uint8_t cmd = count > 512 ? ATA_C_READ_MUL : ATA_C_READ;
    if (ata_command(sc, adp->unit, cmd, static_cast<uint16_t>(lba >> 8), static_cast<uint8_t>(((lba >> 24) & 0x0f) | ATA_D_LBA),
                    static_cast<uint8_t>(lba), sectors, 0, ATA_WAIT_INTR) != 0) {
        printf("RAID read config failed\n");
        return 1;
    }
    if (ata_wait(sc, adp->unit, ATA_S_READY | ATA_S_DSC | ATA_S_DRQ) != 0) {
        printf("RAID read config timeout\n");
        return 1;
    }
    ata_read_data(sc, data, count);
    (void)ata_inb(sc, ATA_STATUS);
    return 0;
}

int ar_probe(ad_softc* adp) {
    if (!initialised) {
        ar_table = ar_world{};
        ar_table.read = ar_read;
        ar_table.chip_id = controller_id;
        ar_table.attach = ar_attach;
        initialised = true;
    }
    switch (controller_id(adp)) {
    case 0x4d30105a:
    case 0x0d30105a:
    case 0x4d33105a:
    case 0x4d38105a:
        return ar_promise_conf(&ar_table, adp, adp->heads, adp->sectors, adp->total_secs);
    case 0x00041103: return ar_highpoint_conf(&ar_table, adp);
    default: return 1;
    }
}

}  // namespace rk
