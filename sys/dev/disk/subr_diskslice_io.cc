// Requests on a slice or partition become requests on absolute sectors: bounded by the
// partition, the label sector kept from writes unless allowed, and a label passing through
// the buffer converted between its disk and memory forms. Called from strategy routines at
// any level up to splbio; the buffer comes from a careless or hostile caller.
#include "dev/disk/disk.h"
#include "dev/disk/diskslice.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

// What dscheck pushes on a buffer whose transfer covers the label sector.
struct iodone_chain {
    uint32_t ic_prev_flags;
    void (*ic_prev_iodone)(buf*);
    void* ic_prev_iodone_chain;
    long ic_label_offset;  // bytes into the buffer's data
    diskslice* ic_slice;
};

void dsiodone(buf* bp) {
    auto* ic = static_cast<iodone_chain*>(bp->b_iodone_chain);
    bp->b_flags = (ic->ic_prev_flags & B_CALL) | (bp->b_flags & ~(B_CALL | B_DONE));
    bp->b_iodone = ic->ic_prev_iodone;
    bp->b_iodone_chain = ic->ic_prev_iodone_chain;
    if (!(bp->b_flags & B_READ) || (!(bp->b_flags & B_ERROR) && bp->b_error == 0)) {
        auto* lp = reinterpret_cast<disklabel*>(bp->b_data + ic->ic_label_offset);
        if (const char* msg = fixlabel(nullptr, ic->ic_slice, lp, false); msg != nullptr) printf("%s\n", msg);
    }
    free(ic, M_DEVBUF);
    biodone(bp);
}

int fail(buf* bp, int error) {
    bp->b_error = error;
    bp->b_resid = bp->b_bcount;
    bp->b_flags |= B_ERROR;
    return -1;
}

// Sector number and count of the request, or an error.
int sectors_of(buf* bp, const diskslices* ssp, int64_t* secno, int64_t* nsec) {
    int64_t blkno = bp->b_blkno;
    long bcount = bp->b_bcount;
    int64_t secsize = ssp->dss_secsize, secmult = ssp->dss_secmult;
    if (bcount < 0 || bcount % secsize != 0) {
        printf("dscheck(%s): b_bcount %ld is not on a sector boundary (ssize %d)\n", devtoname(bp->b_dev),
               bcount, ssp->dss_secsize);
        return EINVAL;
    }
    // A raw transfer's byte offset inside a sector would silently start at the sector.
    if ((bp->b_flags & B_PHYS) && bp->b_offset % secsize != 0) {
        printf("dscheck(%s): offset %lld is not on a sector boundary (ssize %d)\n", devtoname(bp->b_dev),
               static_cast<long long>(bp->b_offset), ssp->dss_secsize);
        return EINVAL;
    }
    if (blkno % secmult != 0) {
        printf("dscheck(%s): b_blkno %ld is not on a sector boundary (ssize %d)\n", devtoname(bp->b_dev),
               static_cast<long>(blkno), ssp->dss_secsize);
        return EINVAL;
    }
    *secno = blkno / secmult;
    *nsec = bcount / secsize;
    return 0;
}

}  // namespace

bool dsextent(const diskslices* ssp, int slice, int part, uint64_t* start, uint64_t* size) {
    if (ssp == nullptr || slice < 0 || static_cast<uint32_t>(slice) >= ssp->dss_nslices) return false;
    const diskslice* sp = &ssp->dss_slices[slice];
    const disklabel* lp = sp->ds_label;
    if (lp == nullptr) {
        if (part != RAW_PART) return false;
        *start = sp->ds_offset;
        *size = sp->ds_size;
        return true;
    }
    if (part != RAW_PART && part >= lp->d_npartitions) return false;
    const partition* pp = &lp->d_partitions[part];
    *start = uint64_t{sp->ds_offset} + pp->p_offset;
    *size = pp->p_size;
    return true;
}

int dscheck(buf* bp, diskslices* ssp) {
    if (bp->b_blkno < 0) {
        printf("dscheck(%s): negative b_blkno %ld\n", devtoname(bp->b_dev), static_cast<long>(bp->b_blkno));
        return fail(bp, EINVAL);
    }
    uint32_t slice = static_cast<uint32_t>(dkslice(bp->b_dev));
    int part = dkpart(bp->b_dev);
    if (slice >= ssp->dss_nslices) return fail(bp, ENXIO);
    int64_t secno, nsec;
    if (int error = sectors_of(bp, ssp, &secno, &nsec); error != 0) return fail(bp, error);

    diskslice* sp = &ssp->dss_slices[slice];
    disklabel* lp = sp->ds_label;
    int64_t endsecno;
    uint64_t slicerel;  // unsigned: a hostile block number may not overflow
    if (lp == nullptr) {
        endsecno = sp->ds_size;
        slicerel = static_cast<uint64_t>(secno);
    } else {
        if (lp->d_partitions[RAW_PART].p_offset != 0) {
            printf("labelsect != 0 in dscheck()\n");
            return fail(bp, EINVAL);
        }
        // Entries past the count were never checked against the slice.
        if (part != RAW_PART && part >= lp->d_npartitions) return fail(bp, EINVAL);
        const partition* pp = &lp->d_partitions[part];
        endsecno = pp->p_size;
        slicerel = pp->p_offset + static_cast<uint64_t>(secno);
    }
    bool covers_label = lp != nullptr && slicerel <= LABELSECTOR &&
                        slicerel + static_cast<uint64_t>(nsec) > LABELSECTOR;
    if (covers_label && !(bp->b_flags & B_READ) && !sp->ds_wlabel) return fail(bp, EROFS);

    if (secno > endsecno || nsec > endsecno - secno) {
        // A write cut short would be a silent loss: a cached block (a file system's) is whole
        // or fails, and a raw write at the end has nowhere to go. Raw writes across the end
        // are cut, and the caller sees the short count.
        bool write = !(bp->b_flags & B_READ);
        if (write && (secno >= endsecno || !(bp->b_flags & B_PHYS)))
            return fail(bp, secno > endsecno ? EINVAL : ENOSPC);
        if (secno == endsecno) {
            bp->b_resid = bp->b_bcount;
            return 0;
        }
        nsec = endsecno - secno;
        if (nsec <= 0) return fail(bp, EINVAL);
        bp->b_bcount = static_cast<long>(nsec * ssp->dss_secsize);
    }
    bp->b_pblkno = static_cast<int64_t>(sp->ds_offset + slicerel);

    if (covers_label && sp->ds_offset != 0) {
        auto* ic = static_cast<iodone_chain*>(malloc(sizeof(iodone_chain), M_DEVBUF, M_WAITOK));
        *ic = {bp->b_flags, bp->b_iodone, bp->b_iodone_chain,
               static_cast<long>((LABELSECTOR - slicerel) * static_cast<uint64_t>(ssp->dss_secsize)), sp};
        bp->b_flags |= B_CALL;
        bp->b_iodone = dsiodone;
        bp->b_iodone_chain = ic;
        if (!(bp->b_flags & B_READ)) {
            auto* dlp = reinterpret_cast<disklabel*>(bp->b_data + ic->ic_label_offset);
            if (const char* msg = fixlabel(nullptr, sp, dlp, true); msg != nullptr) {
                printf("dscheck(%s): %s\n", devtoname(bp->b_dev), msg);
                return fail(bp, EROFS);
            }
        }
    }
    return 1;
}

}  // namespace rk
