// A slice's label: checking one against its slice and converting its partition starts between
// the disk's absolute form and memory's slice-relative form, and the fictitious label made
// from a driver's template. Labels come from disks and from user space: counts are checked
// before anything is indexed by them.
#include "dev/disk/diskslice.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

void slice_info(const char* sname, const diskslice* sp) {
    printf("%s: start %lu, end %lu, size %lu\n", sname, u_long{sp->ds_offset},
           u_long{sp->ds_offset + sp->ds_size - 1}, u_long{sp->ds_size});
}

void partition_info(const char* sname, int part, const partition* pp) {
    printf("%s%c: start %lu, end %lu, size %lu\n", sname, 'a' + part, u_long{pp->p_offset},
           u_long{pp->p_offset + pp->p_size - 1}, u_long{pp->p_size});
}

// Clears the partitions that lie outside [start, end] and moves the others by delta.
void fix_partitions(const char* sname, const diskslice* sp, disklabel* lp, uint32_t start, uint32_t end,
                    uint32_t delta) {
    bool warned = false;
    for (int part = 0; part < lp->d_npartitions; part++) {
        partition* pp = &lp->d_partitions[part];
        if (pp->p_offset == 0 && pp->p_size == 0) continue;
        uint32_t pend = pp->p_offset + pp->p_size;
        if (pp->p_offset < start || pend > end || pend < pp->p_offset) {
            if (sname != nullptr) {
                printf("%s: rejecting partition in disk label: it isn't entirely within the slice\n", sname);
                if (!warned) slice_info(sname, sp);
                warned = true;
                partition_info(sname, part, pp);
            }
            *pp = partition{};
            continue;
        }
        pp->p_offset += delta;
    }
}

}  // namespace

const char* fixlabel(const char* sname, diskslice* sp, disklabel* lp, bool writeflag) {
    if (lp->d_magic != DISKMAGIC || lp->d_magic2 != DISKMAGIC) return "fixlabel: invalid magic";
    if (dkcksum(lp) != 0) return "fixlabel: invalid checksum";
    if (lp->d_npartitions > MAXPARTITIONS) return "fixlabel: too many partitions";
    partition* pp = &lp->d_partitions[RAW_PART];
    uint32_t start = writeflag ? 0 : sp->ds_offset;
    uint32_t delta = writeflag ? sp->ds_offset : 0u - sp->ds_offset;
    if (pp->p_offset != start) {
        if (sname != nullptr) {
            printf("%s: rejecting disk label: raw partition offset != slice offset\n", sname);
            slice_info(sname, sp);
            partition_info(sname, RAW_PART, pp);
        }
        return "fixlabel: raw partition offset != slice offset";
    }
    if (pp->p_size != sp->ds_size) {
        if (sname != nullptr) {
            printf("%s: raw partition size != slice size\n", sname);
            slice_info(sname, sp);
            partition_info(sname, RAW_PART, pp);
        }
        if (pp->p_size > sp->ds_size) {
            if (sname == nullptr) return "fixlabel: raw partition size > slice size";
            printf("%s: truncating raw partition\n", sname);
            pp->p_size = sp->ds_size;
        }
    }
    uint32_t end = start + sp->ds_size;
    if (end < start) return "fixlabel: slice wraps";
    if (lp->d_secpercyl == 0) return "fixlabel: d_secpercyl <= 0";
    fix_partitions(sname, sp, lp, start, end, delta);
    lp->d_ncylinders = sp->ds_size / lp->d_secpercyl;
    lp->d_secperunit = sp->ds_size;
    disklabel_sum(lp);
    return nullptr;
}

disklabel* clone_label(const disklabel* lp) {
    auto* lp1 = static_cast<disklabel*>(malloc(sizeof(disklabel), M_DISK, M_WAITOK));
    *lp1 = *lp;
    if (lp1->d_typename[0] == '\0') strncpy(lp1->d_typename, "amnesiac", sizeof lp1->d_typename);
    if (lp1->d_packname[0] == '\0') strncpy(lp1->d_packname, "fictitious", sizeof lp1->d_packname);
    if (lp1->d_nsectors == 0) lp1->d_nsectors = 32;
    if (lp1->d_ntracks == 0) lp1->d_ntracks = 64;
    lp1->d_secpercyl = lp1->d_nsectors * lp1->d_ntracks;
    lp1->d_ncylinders = lp1->d_secpercyl != 0 ? lp1->d_secperunit / lp1->d_secpercyl : 0;
    if (lp1->d_rpm == 0) lp1->d_rpm = 3600;
    if (lp1->d_interleave == 0) lp1->d_interleave = 1;
    if (lp1->d_npartitions <= RAW_PART || lp1->d_npartitions > MAXPARTITIONS) lp1->d_npartitions = MAXPARTITIONS;
    if (lp1->d_bbsize == 0) lp1->d_bbsize = BBSIZE;
    if (lp1->d_sbsize == 0) lp1->d_sbsize = SBSIZE;
    lp1->d_partitions[RAW_PART].p_size = lp1->d_secperunit;
    lp1->d_magic = DISKMAGIC;
    lp1->d_magic2 = DISKMAGIC;
    disklabel_sum(lp1);
    return lp1;
}

}  // namespace rk
