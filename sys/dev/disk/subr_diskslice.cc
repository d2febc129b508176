// Slice tables: building one on a disk's first open (MBR slices, then a label per slice),
// the labels each slice keeps, and the open masks that say when the table may be rebuilt.
// Runs in the opening thread under the disk's open lock. Until the device file system lands
// the slices' nodes are device records named with make_dev; dropping a table forgets them.
#include "dev/disk/disk.h"
#include "dev/disk/diskslice.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vm/page/vm_page.h"

namespace rk {

int ds_debug;

namespace {

// Another name for the same slice: slice 0 and the first native slice alias each other.
int ds_alias(const diskslices* ssp, int slice) {
    int native = ssp->dss_first_native;
    if (native == 0) return -1;
    if (slice == COMPATIBILITY_SLICE) return native;
    if (slice == native) return COMPATIBILITY_SLICE;
    return -1;
}

void free_ds_labeldevs(diskslices* ssp, int slice) {
    for (specinfo*& d : ssp->dss_slices[slice].ds_devs) d = nullptr;
}

void set_ds_labeldevs_unaliased(specinfo* dev, diskslices* ssp, int slice) {
    diskslice* sp = &ssp->dss_slices[slice];
    disklabel* lp = sp->ds_label;
    if (sp->ds_size == 0 || lp == nullptr || lp->d_npartitions == 0) return;
    cdevsw* sw = devsw(dev);
    if (sw == nullptr || sw->d_open == nullptr) panic("set_ds_labeldevs_unaliased: bad devsw");
    int unit = dkunit(dev);
    for (int part = 0; part < lp->d_npartitions && part < MAXPARTITIONS; part++) {
        if (lp->d_partitions[part].p_size == 0) continue;
        char partname[2];
        char name[32];
        strlcpy(name, dsname(dev, unit, slice, part, partname), sizeof name);
        if (part == RAW_PART && sp->ds_dev != nullptr) {
            // The whole slice's node serves 'c'; its link is the device file system's.
            sp->ds_devs[part] = sp->ds_dev;
            continue;
        }
        (void)make_dev(sw, dkmakeminor(unit, slice, part), UID_ROOT, GID_OPERATOR, 0640, "r%s%s", name,
                       partname);
        sp->ds_devs[part] = nullptr;
    }
}

// Builds the table of a first open: MBR slices unless one slice is asked for, slice 0 over
// the first native slice (or the whole disk), slice 1's label from the template.
int dsbuild(specinfo* dev, uint32_t flags, diskslices** sspp, disklabel* lp) {
    if (*sspp != nullptr) dsgone(sspp);
    *sspp = dsmakeslicestruct(BASE_SLICE, lp);
    if ((flags & DSO_ONESLICE) == 0) {
        if (ds_debug) printf("dsinit\n");
        if (int error = dsinit(dev, lp, sspp); error != 0) {
            dsgone(sspp);
            return error;
        }
    }
    diskslices* ssp = *sspp;
    ssp->dss_oflags = flags;
    if (ssp->dss_nslices == BASE_SLICE) ssp->dss_slices[COMPATIBILITY_SLICE].ds_size = lp->d_secperunit;
    for (uint32_t slice = BASE_SLICE; slice < ssp->dss_nslices; slice++) {
        const diskslice& s = ssp->dss_slices[slice];
        if (s.ds_type != DOSPTYP_NATIVE) continue;
        ssp->dss_first_native = static_cast<int32_t>(slice);
        diskslice& compat = ssp->dss_slices[COMPATIBILITY_SLICE];
        compat.ds_offset = s.ds_offset;
        compat.ds_size = s.ds_size;
        compat.ds_type = s.ds_type;
        break;
    }
    ssp->dss_slices[WHOLE_DISK_SLICE].ds_label = clone_label(lp);
    ssp->dss_slices[WHOLE_DISK_SLICE].ds_wlabel = 1;
    return 0;
}

// Gives a slice without a label its node and, when one is found and sound, its label.
void dslabel(specinfo* dev, uint32_t flags, diskslices* ssp, int slice, const disklabel* lp) {
    diskslice* sp = &ssp->dss_slices[slice];
    int unit = dkunit(dev);
    char partname[2];
    char sname[32];
    strlcpy(sname, dsname(dev, unit, slice, RAW_PART, partname), sizeof sname);
    int rawminor = dkmakeminor(unit, slice, RAW_PART);
    if (slice != COMPATIBILITY_SLICE && sp->ds_size != 0 && sp->ds_dev == nullptr)
        sp->ds_dev = make_dev(devsw(dev), rawminor, UID_ROOT, GID_OPERATOR, 0640, "r%s", sname);
    set_ds_wlabel(ssp, slice, true);
    disklabel* lp1 = clone_label(lp);
    const char* msg = nullptr;
    if ((flags & DSO_NOLABELS) == 0) {
        if (ds_debug) printf("readdisklabel\n");
        // Slice 0 has no node of its own: a record made just for the read goes again, or every
        // disk's first open would keep one that nothing names.
        specinfo* raw = dev_lookup(major(dev), rawminor);
        bool made = raw == nullptr;
        if (made) raw = makedev(major(dev), rawminor);
        msg = readdisklabel(raw, lp1);
        if (made) dev_release_unnamed(raw);
        if (msg != nullptr && (flags & DSO_COMPATLABEL)) msg = nullptr;
    }
    if (msg == nullptr) msg = fixlabel(sname, sp, lp1, false);
    if (msg == nullptr && lp1->d_secsize != static_cast<uint32_t>(ssp->dss_secsize))
        msg = "inconsistent sector size";
    if (msg != nullptr) {
        if (sp->ds_type == DOSPTYP_NATIVE) log(LOG_WARNING, "%s: cannot find label (%s)\n", sname, msg);
        free(lp1, M_DISK);
        return;
    }
    if (lp1->d_flags & D_BADSECT) {
        log(LOG_ERR, "%s: bad sector table not supported\n", sname);
        free(lp1, M_DISK);
        return;
    }
    set_ds_label(ssp, slice, lp1);
    set_ds_labeldevs(dev, ssp, slice);
    set_ds_wlabel(ssp, slice, false);
}

}  // namespace

void set_ds_label(diskslices* ssp, int slice, disklabel* lp) {
    ssp->dss_slices[slice].ds_label = lp;
    if (int alias = ds_alias(ssp, slice); alias >= 0) ssp->dss_slices[alias].ds_label = lp;
}

void set_ds_wlabel(diskslices* ssp, int slice, bool wlabel) {
    ssp->dss_slices[slice].ds_wlabel = wlabel;
    if (int alias = ds_alias(ssp, slice); alias >= 0) ssp->dss_slices[alias].ds_wlabel = wlabel;
}

void free_ds_label(diskslices* ssp, int slice) {
    disklabel* lp = ssp->dss_slices[slice].ds_label;
    if (lp == nullptr) return;
    free_ds_labeldevs(ssp, slice);
    if (int alias = ds_alias(ssp, slice); alias >= 0) free_ds_labeldevs(ssp, alias);
    free(lp, M_DISK);
    set_ds_label(ssp, slice, nullptr);
}

void set_ds_labeldevs(specinfo* dev, diskslices* ssp, int slice) {
    set_ds_labeldevs_unaliased(dev, ssp, slice);
    if (int alias = ds_alias(ssp, slice); alias >= 0) set_ds_labeldevs_unaliased(dev, ssp, alias);
}

specinfo* dkmodpart_whole(specinfo* dev) {
    return makedev(major(dev), dkmakeminor(dkunit(dev), WHOLE_DISK_SLICE, RAW_PART));
}

diskslices* dsmakeslicestruct(int nslices, const disklabel* lp) {
    auto* ssp = static_cast<diskslices*>(malloc(dss_bytes(nslices), M_DISK, M_WAITOK | M_ZERO));
    ssp->dss_nslices = static_cast<uint32_t>(nslices);
    ssp->dss_secmult = static_cast<int32_t>(lp->d_secsize / DEV_BSIZE);
    ssp->dss_secshift = -1;
    for (int shift = 0; shift < 31; shift++)
        if (ssp->dss_secmult == 1 << shift) ssp->dss_secshift = shift;
    ssp->dss_secsize = static_cast<int32_t>(lp->d_secsize);
    diskslice* sp = &ssp->dss_slices[WHOLE_DISK_SLICE];
    sp->ds_size = lp->d_secperunit;
    return ssp;
}

namespace {

struct MbrReader {
    specinfo* whole;
    int secmult;
};

int mbr_sector_read(void* priv, uint32_t sector, u_char* data) {
    auto* r = static_cast<MbrReader*>(priv);
    uint32_t secsize = static_cast<uint32_t>(r->secmult) * DEV_BSIZE;
    return disk_sector_io(r->whole, int64_t{sector} * r->secmult, data, secsize, true);
}

}  // namespace

int dsinit(specinfo* dev, disklabel* lp, diskslices** sspp) {
    specinfo* whole = dkmodpart_whole(dev);
    char partname[2];
    char name[32];
    strlcpy(name, dsname(dev, dkunit(dev), WHOLE_DISK_SLICE, RAW_PART, partname), sizeof name);
    MbrReader reader{whole, (*sspp)->dss_secmult};
    mbr_disk disk{name, lp->d_secsize, lp->d_secperunit, mbr_sector_read, &reader};
    mbr_slices found{};
    mbr_geometry geom{};
    int error = mbr_read(&disk, &found, &geom);
    if (error == EINVAL) return 0;  // no usable table: the two slices stand
    if (error != 0) return error;
    if (geom.secpercyl != 0) {
        lp->d_nsectors = geom.secpertrack;
        lp->d_ntracks = geom.ntracks;
        lp->d_secpercyl = geom.secpercyl;
        lp->d_ncylinders = geom.ncylinders;
    }
    diskslices* ssp = dsmakeslicestruct(MAX_SLICES, lp);
    for (int i = BASE_SLICE; i < found.dss_nslices && i < MAX_SLICES; i++) {
        ssp->dss_slices[i].ds_offset = found.dss_slices[i].ds_offset;
        ssp->dss_slices[i].ds_size = found.dss_slices[i].ds_size;
        ssp->dss_slices[i].ds_type = found.dss_slices[i].ds_type;
    }
    ssp->dss_nslices = static_cast<uint32_t>(found.dss_nslices);
    dsgone(sspp);
    *sspp = ssp;
    return 0;
}

int dsopen(specinfo* dev, int mode, uint32_t flags, diskslices** sspp, disklabel* lp) {
    dev->si_un.disk.si_bsize_phys = static_cast<int>(lp->d_secsize);
    // A zero size would divide by zero in every later check.
    if (lp->d_secsize == 0 || lp->d_secsize % DEV_BSIZE != 0) {
        printf("%s: invalid sector size %lu\n", devtoname(dev), u_long{lp->d_secsize});
        return EINVAL;
    }
    if (*sspp == nullptr || !dsisopen(*sspp)) {
        if (int error = dsbuild(dev, flags, sspp, lp); error != 0) return error;
    }
    diskslices* ssp = *sspp;
    for (uint32_t slice = 0; slice < ssp->dss_nslices; slice++)
        if (ssp->dss_slices[slice].ds_label == nullptr) dslabel(dev, flags, ssp, static_cast<int>(slice), lp);

    uint32_t slice = static_cast<uint32_t>(dkslice(dev));
    if (slice >= ssp->dss_nslices) return ENXIO;
    diskslice* sp = &ssp->dss_slices[slice];
    int part = dkpart(dev);
    if (part != RAW_PART && (sp->ds_label == nullptr || part >= sp->ds_label->d_npartitions)) return EINVAL;
    sp->ds_openmask = static_cast<uint8_t>(sp->ds_openmask | 1 << part);
    return 0;
}

void dsclose(specinfo* dev, int mode, diskslices* ssp) {
    uint32_t slice = static_cast<uint32_t>(dkslice(dev));
    if (ssp == nullptr || slice >= ssp->dss_nslices) return;
    diskslice* sp = &ssp->dss_slices[slice];
    sp->ds_openmask = static_cast<uint8_t>(sp->ds_openmask & ~(1 << dkpart(dev)));
}

void dsgone(diskslices** sspp) {
    diskslices* ssp = *sspp;
    if (ssp == nullptr) return;
    for (uint32_t slice = 0; slice < ssp->dss_nslices; slice++) {
        ssp->dss_slices[slice].ds_dev = nullptr;
        free_ds_label(ssp, static_cast<int>(slice));
    }
    free(ssp, M_DISK);
    *sspp = nullptr;
}

bool dsisopen(const diskslices* ssp) {
    if (ssp == nullptr) return false;
    for (uint32_t slice = 0; slice < ssp->dss_nslices; slice++)
        if (ssp->dss_slices[slice].ds_openmask != 0) return true;
    return false;
}

int dssize(specinfo* dev, diskslices** sspp) {
    uint32_t slice = static_cast<uint32_t>(dkslice(dev));
    int part = dkpart(dev);
    diskslices* ssp = *sspp;
    if (ssp == nullptr || slice >= ssp->dss_nslices || !(ssp->dss_slices[slice].ds_openmask & (1 << part))) {
        cdevsw* sw = devsw(dev);
        if (sw == nullptr || sw->d_open(dev, FREAD, DEVTYPE_CHR, nullptr) != 0) return -1;
        (void)sw->d_close(dev, FREAD, DEVTYPE_CHR, nullptr);
        ssp = *sspp;
        if (ssp == nullptr || slice >= ssp->dss_nslices) return -1;
    }
    const disklabel* lp = ssp->dss_slices[slice].ds_label;
    if (lp == nullptr) return -1;
    return static_cast<int>(lp->d_partitions[part].p_size);
}

char* dsname(specinfo* dev, int unit, int slice, int part, char* partname) {
    static char name[32];
    const char* dname = devsw(dev) != nullptr ? devsw(dev)->d_name : nullptr;
    if (dname == nullptr || strlen(dname) > 16) dname = "nametoolong";
    snprintf(name, sizeof name, "%s%d", dname, unit);
    partname[0] = '\0';
    if (slice != WHOLE_DISK_SLICE || part != RAW_PART) {
        partname[0] = static_cast<char>('a' + part);
        partname[1] = '\0';
        if (slice != COMPATIBILITY_SLICE) {
            size_t len = strlen(name);
            snprintf(name + len, sizeof name - len, "s%d", slice - 1);
        }
    }
    return name;
}

}  // namespace rk
