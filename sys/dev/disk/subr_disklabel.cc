// Disk labels on the media: the checksum, finding a label in sector 1, replacing the label of
// a disk with open partitions, and writing a label back. A label read from a disk is outside
// input: its partition count is checked before the checksum walks the table.
#include "dev/disk/disk.h"
#include "dev/disk/disklabel.h"
#include "dev/disk/diskslice.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

// 16-bit words before the partition table, and per partition.
constexpr size_t kHeadWords = offsetof(disklabel, d_partitions) / 2;
constexpr size_t kPartWords = sizeof(partition) / 2;

bool magics_ok(const disklabel* lp) { return lp->d_magic == DISKMAGIC && lp->d_magic2 == DISKMAGIC; }

// Runs f(label, offset) at every 4-byte step of a sector where a whole label fits; f returns
// true to stop. The candidate is a copy: the sector gives no alignment.
template <typename F>
void scan_sector(const uint8_t* data, uint32_t secsize, F f) {
    if (secsize < sizeof(disklabel)) return;
    for (uint32_t off = 0; off <= secsize - sizeof(disklabel); off += 4) {
        disklabel dl;
        memcpy(&dl, data + off, sizeof dl);
        if (f(dl, off)) return;
    }
}

}  // namespace

uint16_t dkcksum(const disklabel* lp) {
    // A count beyond the table would walk past the record: the label is refused for it anyway.
    size_t nparts = lp->d_npartitions <= MAXPARTITIONS ? lp->d_npartitions : MAXPARTITIONS;
    const auto* bytes = reinterpret_cast<const uint8_t*>(lp);
    uint16_t sum = 0;
    for (size_t i = 0; i < kHeadWords + kPartWords * nparts; i++)
        sum ^= static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return sum;
}

bool disklabel_is_valid(const disklabel* lp) {
    return magics_ok(lp) && lp->d_npartitions <= MAXPARTITIONS && dkcksum(lp) == 0;
}

void disklabel_sum(disklabel* lp) {
    lp->d_checksum = 0;
    lp->d_checksum = dkcksum(lp);
}

int disk_sector_io(specinfo* dev, int64_t blkno, void* data, long len, bool read) {
    void* mem = malloc(sizeof(buf), M_DEVBUF, M_WAITOK | M_ZERO);
    auto* bp = new (mem) buf{};
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_bcount = len;
    bp->b_bufsize = len;
    bp->b_data = static_cast<caddr_t>(data);
    bp->b_flags = read ? B_READ : 0;
    devsw(dev)->d_strategy(bp);
    {
        SplGuard g(splbio);
        while ((bp->b_flags & B_DONE) == 0) (void)tsleep(bp, PRIBIO, "biowait", 0);
    }
    int error = 0;
    if (bp->b_flags & B_ERROR) error = bp->b_error != 0 ? bp->b_error : EIO;
    free(mem, M_DEVBUF);
    return error;
}

const char* readdisklabel(specinfo* dev, disklabel* lp) {
    uint32_t secsize = lp->d_secsize;
    auto* data = static_cast<uint8_t*>(malloc(secsize, M_DEVBUF, M_WAITOK | M_ZERO));
    const char* msg = nullptr;
    if (disk_sector_io(dev, LABELSECTOR * (secsize / DEV_BSIZE), data, secsize, true) != 0) {
        msg = "I/O error";
    } else {
        msg = "no disk label";  // unless a corrupted one is seen
        scan_sector(data, secsize, [&](const disklabel& dl, uint32_t) {
            if (!magics_ok(&dl)) return false;
            if (dl.d_npartitions > MAXPARTITIONS || dkcksum(&dl) != 0) {
                msg = "disk label corrupted";
                return false;
            }
            *lp = dl;
            msg = nullptr;
            return true;
        });
    }
    free(data, M_DEVBUF);
    return msg;
}

int setdisklabel(disklabel* olp, disklabel* nlp, u_long openmask) {
    if (!disklabel_is_valid(nlp)) return EINVAL;
    for (int i = 0; openmask != 0; i++, openmask >>= 1) {
        if ((openmask & 1) == 0) continue;
        if (i >= MAXPARTITIONS || i >= nlp->d_npartitions) return EBUSY;
        partition* npp = &nlp->d_partitions[i];
        const partition* opp = &olp->d_partitions[i];
        if (npp->p_offset != opp->p_offset || npp->p_size < opp->p_size) return EBUSY;
        // A partition in use keeps its file system's parameters when the new label omits them.
        if (npp->p_fstype == 0 && opp->p_fstype != 0) {
            npp->p_fstype = opp->p_fstype;
            npp->p_fsize = opp->p_fsize;
            npp->p_frag = opp->p_frag;
            npp->p_cpg = opp->p_cpg;
        }
    }
    disklabel_sum(nlp);
    *olp = *nlp;
    return 0;
}

int writedisklabel(specinfo* dev, disklabel* lp) {
    if (lp->d_partitions[RAW_PART].p_offset != 0) return EXDEV;
    uint32_t secsize = lp->d_secsize;
    if (secsize < sizeof(disklabel)) return EINVAL;
    specinfo* raw = makedev(major(dev), (minor(dev) & ~7) | RAW_PART);
    int64_t blkno = LABELSECTOR * (secsize / DEV_BSIZE);
    auto* data = static_cast<uint8_t*>(malloc(secsize, M_DEVBUF, M_WAITOK | M_ZERO));
    int error = disk_sector_io(raw, blkno, data, secsize, true);
    if (error == 0) {
        error = ESRCH;
        scan_sector(data, secsize, [&](const disklabel& dl, uint32_t off) {
            if (!disklabel_is_valid(&dl)) return false;
            memcpy(data + off, lp, sizeof *lp);
            error = disk_sector_io(raw, blkno, data, secsize, false);
            return true;
        });
    }
    free(data, M_DEVBUF);
    return error;
}

void diskerr(buf* bp, const char* what, int blkdone, const disklabel* lp) {
    int unit = dkunit(bp->b_dev), slice = dkslice(bp->b_dev), part = dkpart(bp->b_dev);
    char partname[2];
    char* sname = dsname(bp->b_dev, unit, slice, part, partname);
    printf("%s%s: %s %sing fsbn ", sname, partname, what, (bp->b_flags & B_READ) ? "read" : "writ");
    long sn = static_cast<long>(bp->b_blkno);
    if (bp->b_bcount <= DEV_BSIZE) {
        printf("%ld", sn);
    } else {
        if (blkdone >= 0) {
            sn += blkdone;
            printf("%ld of ", sn);
        }
        printf("%ld-%ld", static_cast<long>(bp->b_blkno),
               static_cast<long>(bp->b_blkno + (bp->b_bcount - 1) / DEV_BSIZE));
    }
    if (lp != nullptr && (blkdone >= 0 || bp->b_bcount <= static_cast<long>(lp->d_secsize))) {
        sn += lp->d_partitions[part].p_offset;
        printf(" (%s bn %ld; cn %ld", sname, sn, lp->d_secpercyl != 0 ? sn / static_cast<long>(lp->d_secpercyl) : 0L);
        long rem = lp->d_secpercyl != 0 ? sn % static_cast<long>(lp->d_secpercyl) : sn;
        long nsect = lp->d_nsectors != 0 ? static_cast<long>(lp->d_nsectors) : 1;
        printf(" tn %ld sn %ld)", rem / nsect, rem % nsect);
    }
}

}  // namespace rk
