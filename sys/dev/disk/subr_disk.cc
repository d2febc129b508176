// Disks: what disk_create gives a driver (the raw whole-disk device and a proto switch whose
// open, close, strategy, ioctl and size go through the slice table) and the crash-dump check.
// Opens and closes of one disk are serialised by its lock flag, with sleep and wakeup.
#include "dev/disk/disk.h"
#include "dev/disk/diskslice.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vm/page/vm_page.h"

namespace rk {

SYSCTL_NODE(_debug, OID_AUTO, sizeof, CTLFLAG_RW, nullptr);
SYSCTL_INT(_debug_sizeof, OID_AUTO, disk, CTLFLAG_RD, nullptr, sizeof(disk));
SYSCTL_INT(_debug_sizeof, OID_AUTO, diskslices, CTLFLAG_RD, nullptr, sizeof(diskslices));
SYSCTL_INT(_debug_sizeof, OID_AUTO, disklabel, CTLFLAG_RD, nullptr, sizeof(disklabel));

namespace {

disk* disk_of(specinfo* dev) { return dev->si_un.disk.si_disk; }

// A partition's record takes the whole disk's driver data and transfer sizes.
void inherit_raw(specinfo* pdev, specinfo* dev) {
    dev->si_drv1 = pdev->si_drv1;
    dev->si_drv2 = pdev->si_drv2;
    dev->si_iosize_max = pdev->si_iosize_max;
    dev->si_un.disk.si_disk = pdev->si_un.disk.si_disk;
    dev->si_un.disk.si_bsize_phys = pdev->si_un.disk.si_bsize_phys;
    dev->si_un.disk.si_bsize_best = pdev->si_un.disk.si_bsize_best;
}

void disk_unlock(disk* dp) {
    dp->d_flags &= ~DISKFLAG_LOCK;
    if (dp->d_flags & DISKFLAG_WANTED) {
        dp->d_flags &= ~DISKFLAG_WANTED;
        wakeup(dp);
    }
}

}  // namespace

namespace {

// Only open partitions can carry a mount, so the slice table's open masks name every
// candidate; each node's record exists while it is open.
mount* mounted_overlap(specinfo* dev) {
    cdevsw* sw = devsw(dev);
    if (sw == nullptr || sw->d_open != diskopen) return nullptr;
    disk* dp = disk_of(dkmodpart_whole(dev));
    if (dp == nullptr || dp->d_slice == nullptr) return nullptr;
    diskslices* ssp = dp->d_slice;
    uint64_t start, size;
    if (!dsextent(ssp, dkslice(dev), dkpart(dev), &start, &size)) return nullptr;
    mount* found = nullptr;
    for (uint32_t s = 0; s < ssp->dss_nslices; s++) {
        for (int part = 0; part < MAXPARTITIONS; part++) {
            if (!(ssp->dss_slices[s].ds_openmask & (1u << part))) continue;
            specinfo* other = makedev(major(dev), dkmakeminor(dkunit(dev), static_cast<int>(s), part));
            if (other == dev || other->si_un.disk.si_mountpoint == nullptr) continue;
            uint64_t ostart, osize;
            if (!dsextent(ssp, static_cast<int>(s), part, &ostart, &osize)) continue;
            if (start >= ostart + osize || ostart >= start + size) continue;
            found = other->si_un.disk.si_mountpoint;
            if ((found->mnt_flag & MNT_RDONLY) == 0) return found;
        }
    }
    return found;
}

}  // namespace

specinfo* disk_create(int unit, disk* dp, uint32_t flags, cdevsw* sw, cdevsw* proto) {
    *dp = disk{};
    if (static_cast<u_int>(sw->d_maj) < NUMCDEVSW && cdevsw_table[sw->d_maj] == nullptr) {
        *proto = *sw;
        proto->d_open = diskopen;
        proto->d_close = diskclose;
        proto->d_ioctl = diskioctl;
        proto->d_strategy = diskstrategy;
        proto->d_psize = diskpsize;
        if (cdevsw_add(proto) != 0) printf("disk_create: cannot register %s\n", sw->d_name);
    }
    if (bootverbose) printf("Creating DISK %s%d\n", sw->d_name, unit);
    specinfo* dev = make_dev(proto, dkmakeminor(unit, WHOLE_DISK_SLICE, RAW_PART), UID_ROOT, GID_WHEEL, 0,
                             "r%s%d", sw->d_name, unit);
    dev->si_un.disk.si_disk = dp;
    vfs_disk_overlap = mounted_overlap;
    dp->d_dev = dev;
    dp->d_dsflags = flags;
    dp->d_devsw = sw;
    return dev;
}

void disk_invalidate(disk* dp) {
    if (dp->d_slice != nullptr) dsgone(&dp->d_slice);
}

void disk_destroy(specinfo* dev) {
    dev->si_un.disk.si_disk = nullptr;
    destroy_dev(dev);
}

int disk_dumpcheck(specinfo* dev, u_int* count, u_int* blkno, u_int* secsize) {
    disk* dp = disk_of(dev);
    if (dp == nullptr || dp->d_slice == nullptr) return ENXIO;
    uint32_t slice = static_cast<uint32_t>(dkslice(dev));
    if (slice >= dp->d_slice->dss_nslices) return ENXIO;
    const diskslice* sp = &dp->d_slice->dss_slices[slice];
    const disklabel* lp = sp->ds_label;
    if (lp == nullptr || lp->d_secsize == 0) return ENXIO;
    uint64_t pages = dump_all == 0 && dump_psize != 0 ? dumpsize : Maxmem;
    uint64_t n = pages * 4096 / lp->d_secsize;
    const partition* pp = &lp->d_partitions[dkpart(dev)];
    if (dumplo < 0 || static_cast<uint64_t>(dumplo) + n > pp->p_size) return EINVAL;
    *count = static_cast<u_int>(n);
    *blkno = static_cast<u_int>(pp->p_offset + sp->ds_offset + static_cast<u_long>(dumplo));
    *secsize = lp->d_secsize;
    return 0;
}

int diskopen(specinfo* dev, int oflags, int devtype, proc* p) {
    specinfo* pdev = dkmodpart_whole(dev);
    disk* dp = disk_of(pdev);
    if (dp == nullptr) return ENXIO;
    while (dp->d_flags & DISKFLAG_LOCK) {
        dp->d_flags |= DISKFLAG_WANTED;
        if (int error = tsleep(dp, PRIBIO | PCATCH, "diskopen", hz); error != 0) return error;
    }
    dp->d_flags |= DISKFLAG_LOCK;
    int error = 0;
    if (!dsisopen(dp->d_slice)) {
        if (pdev->si_iosize_max == 0) pdev->si_iosize_max = dev->si_iosize_max;
        error = dp->d_devsw->d_open(pdev, oflags, devtype, p);
    }
    inherit_raw(pdev, dev);
    if (error == 0) {
        error = dsopen(dev, devtype, dp->d_dsflags, &dp->d_slice, &dp->d_label);
        if (!dsisopen(dp->d_slice)) (void)dp->d_devsw->d_close(pdev, oflags, devtype, p);
    }
    disk_unlock(dp);
    return error;
}

int diskclose(specinfo* dev, int fflag, int devtype, proc* p) {
    disk* dp = disk_of(dev);
    if (dp == nullptr) return ENXIO;
    dsclose(dev, devtype, dp->d_slice);
    if (!dsisopen(dp->d_slice)) return dp->d_devsw->d_close(dp->d_dev, fflag, devtype, p);
    return 0;
}

void diskstrategy(buf* bp) {
    specinfo* pdev = dkmodpart_whole(bp->b_dev);
    disk* dp = disk_of(pdev);
    if (dp != disk_of(bp->b_dev)) inherit_raw(pdev, bp->b_dev);
    // A request on a disk never opened has no table to be checked against.
    if (dp == nullptr || dp->d_slice == nullptr) {
        bp->b_error = ENXIO;
        bp->b_flags |= B_ERROR;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    if (dscheck(bp, dp->d_slice) <= 0) {
        biodone(bp);
        return;
    }
    dp->d_devsw->d_strategy(bp);
}

int diskioctl(specinfo* dev, u_long cmd, caddr_t data, int fflag, proc* p) {
    disk* dp = disk_of(dev);
    if (dp == nullptr) return ENXIO;
    int error = dsioctl(dev, cmd, data, fflag, &dp->d_slice);
    if (error == ENOIOCTL) error = dp->d_devsw->d_ioctl(dev, cmd, data, fflag, p);
    return error;
}

int diskpsize(specinfo* dev) {
    specinfo* pdev = dkmodpart_whole(dev);
    disk* dp = disk_of(pdev);
    if (dp == nullptr) return -1;
    if (dp != disk_of(dev)) {
        dev->si_drv1 = pdev->si_drv1;
        dev->si_drv2 = pdev->si_drv2;
    }
    return dssize(dev, &dp->d_slice);
}

}  // namespace rk
