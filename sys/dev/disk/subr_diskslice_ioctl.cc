// The label ioctls of group 'd' on a slice table: reading, setting and writing a slice's
// label, the write guard of the label sector, the slice table itself and its rebuild. The
// data is the ioctl's kernel copy of the user's argument: a label in it is outside input.
#include "dev/disk/disk.h"
#include "dev/disk/diskslice.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

// A fresh label for the slice, from the whole disk's.
void virgin_label(const diskslices* ssp, const diskslice* sp, disklabel* lp) {
    if (const disklabel* whole = ssp->dss_slices[WHOLE_DISK_SLICE].ds_label; whole != nullptr) *lp = *whole;
    else *lp = disklabel{};
    lp->d_magic = DISKMAGIC;
    lp->d_magic2 = DISKMAGIC;
    lp->d_partitions[RAW_PART].p_offset = 0;
    lp->d_partitions[RAW_PART].p_size = sp->ds_size;
    lp->d_npartitions = MAXPARTITIONS;
    if (lp->d_interleave == 0) lp->d_interleave = 1;
    if (lp->d_rpm == 0) lp->d_rpm = 3600;
    if (lp->d_nsectors == 0) lp->d_nsectors = 32;
    if (lp->d_ntracks == 0) lp->d_ntracks = 64;
    lp->d_bbsize = BBSIZE;
    lp->d_sbsize = SBSIZE;
    lp->d_secpercyl = lp->d_nsectors * lp->d_ntracks;
    lp->d_ncylinders = sp->ds_size / lp->d_secpercyl;
    lp->d_secperunit = sp->ds_size;
    disklabel_sum(lp);
}

// DIOCSDINFO and DIOCWDINFO: the new label replaces the slice's unless an open partition
// would move or shrink, or the label does not fit the slice.
int set_label(specinfo* dev, u_long cmd, const disklabel* nlp, int flags, diskslices* ssp, int slice) {
    if (slice == WHOLE_DISK_SLICE) return ENODEV;
    if (!(flags & FWRITE)) return EBADF;
    diskslice* sp = &ssp->dss_slices[slice];
    auto* lp = static_cast<disklabel*>(malloc(sizeof(disklabel), M_DISK, M_WAITOK | M_ZERO));
    if (sp->ds_label != nullptr) *lp = *sp->ds_label;
    u_long openmask = sp->ds_openmask;
    int native = ssp->dss_first_native;
    if (native != 0 && slice == COMPATIBILITY_SLICE) openmask |= ssp->dss_slices[native].ds_openmask;
    if (native != 0 && slice == native) openmask |= ssp->dss_slices[COMPATIBILITY_SLICE].ds_openmask;
    disklabel copy = *nlp;
    int error = setdisklabel(lp, &copy, openmask);
    if (error == 0 && lp->d_partitions[RAW_PART].p_offset != 0) error = EXDEV;
    if (error == 0) {
        if (lp->d_secperunit > sp->ds_size) error = ENOSPC;
        for (int part = 0; part < lp->d_npartitions; part++)
            if (lp->d_partitions[part].p_size > sp->ds_size) error = ENOSPC;
    }
    if (error != 0) {
        free(lp, M_DISK);
        return error;
    }
    free_ds_label(ssp, slice);
    set_ds_label(ssp, slice, lp);
    set_ds_labeldevs(dev, ssp, slice);
    if (cmd == DIOCSDINFO) return 0;
    bool old_wlabel = sp->ds_wlabel != 0;
    set_ds_wlabel(ssp, slice, true);
    error = writedisklabel(dev, lp);
    set_ds_wlabel(ssp, slice, old_wlabel);
    return error;
}

// DIOCSYNCSLICEINFO: rebuilds the table and opens again what was open in the old one.
int resync(specinfo* dev, int force, diskslices** sspp) {
    diskslices* ssp = *sspp;
    if (dkslice(dev) != WHOLE_DISK_SLICE || dkpart(dev) != RAW_PART) return EINVAL;
    if (!force) {
        for (uint32_t slice = 0; slice < ssp->dss_nslices; slice++) {
            uint8_t mask = ssp->dss_slices[slice].ds_openmask;
            if (mask != 0 && (slice != WHOLE_DISK_SLICE || (mask & ~(1 << RAW_PART)) != 0)) return EBUSY;
        }
    }
    auto* lp = static_cast<disklabel*>(malloc(sizeof(disklabel), M_DEVBUF, M_WAITOK));
    *lp = *ssp->dss_slices[WHOLE_DISK_SLICE].ds_label;
    *sspp = nullptr;
    int error = dsopen(dev, DEVTYPE_CHR, ssp->dss_oflags, sspp, lp);
    if (error != 0) {
        free(lp, M_DEVBUF);
        *sspp = ssp;
        return error;
    }
    int unit = dkunit(dev);
    for (uint32_t slice = 0; slice < ssp->dss_nslices; slice++) {
        for (int part = 0; part < MAXPARTITIONS; part++) {
            if (!(ssp->dss_slices[slice].ds_openmask & (1 << part))) continue;
            specinfo* dev1 = makedev(major(dev), dkmakeminor(unit, static_cast<int>(slice), part));
            if (dsopen(dev1, DEVTYPE_CHR, ssp->dss_oflags, sspp, lp) != 0) {
                free(lp, M_DEVBUF);
                dsgone(sspp);
                *sspp = ssp;
                return EBUSY;
            }
        }
    }
    free(lp, M_DEVBUF);
    dsgone(&ssp);
    return 0;
}

}  // namespace

int dsioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, diskslices** sspp) {
    diskslices* ssp = *sspp;
    if (ssp == nullptr) return EINVAL;
    uint32_t slice = static_cast<uint32_t>(dkslice(dev));
    if (slice >= ssp->dss_nslices) return ENXIO;
    diskslice* sp = &ssp->dss_slices[slice];
    disklabel* lp = sp->ds_label;
    int part = dkpart(dev);
    switch (cmd) {
    case DIOCGDINFO:
        if (lp == nullptr) return EINVAL;
        memcpy(data, lp, sizeof *lp);
        return 0;
    case DIOCGPART: {
        if (lp == nullptr) return EINVAL;
        partinfo pi{lp, &lp->d_partitions[part]};
        memcpy(data, &pi, sizeof pi);
        return 0;
    }
    case DIOCGDVIRGIN: {
        disklabel virgin;
        virgin_label(ssp, sp, &virgin);
        memcpy(data, &virgin, sizeof virgin);
        return 0;
    }
    case DIOCGSLICEINFO:
        memcpy(data, ssp, dss_bytes(static_cast<int>(ssp->dss_nslices)));
        return 0;
    case DIOCSDINFO:
    case DIOCWDINFO: {
        disklabel nl;
        memcpy(&nl, data, sizeof nl);
        return set_label(dev, cmd, &nl, flags, ssp, static_cast<int>(slice));
    }
    case DIOCWLABEL: {
        if (slice == WHOLE_DISK_SLICE) return ENODEV;
        if (!(flags & FWRITE)) return EBADF;
        int on;
        memcpy(&on, data, sizeof on);
        set_ds_wlabel(ssp, static_cast<int>(slice), on != 0);
        return 0;
    }
    case DIOCSYNCSLICEINFO: {
        int force;
        memcpy(&force, data, sizeof force);
        return resync(dev, force, sspp);
    }
    default:
        return ENOIOCTL;
    }
}

}  // namespace rk
