// Root-device names from the boot-device word, and the disk-label bounds check.
#include "dev/disk/disklabel.h"
#include "dev/disk/diskslice.h"
#include "i386/autoconf/autoconf.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/support/diskmbr.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/page/vm_page.h"

namespace rk {

const char* rootdevnames[2];

namespace {

constexpr size_t ROOT_PREFIX_EXTRA = 6;  // "ufs:", the partition letter and the NUL

// "ufs:" + name + letter in a new allocation, null (with a message) when none is free.
char* root_name(int majdev, int unit, int slice, int part) {
    int mindev = majdev == FD_BMAJOR ? (unit << FDUNITSHIFT) + part : dkmakeminor(unit, slice, part);
    specinfo* dev = makebdev(majdev, mindev);
    char partname[2];
    const char* name = dsname(dev, unit, slice, part, partname);
    size_t len = strlen(name) + ROOT_PREFIX_EXTRA;
    auto* buf = static_cast<char*>(malloc(len, M_DEVBUF, M_NOWAIT));
    if (buf == nullptr) {
        printf("setroot: no memory for the root device name\n");
        return nullptr;
    }
    snprintf(buf, len, "ufs:%s%s", name, partname);
    return buf;
}

}  // namespace

void setroot(uint32_t bootdev) {
    if ((bootdev & B_MAGICMASK) != B_DEVMAGIC) {
        printf("no B_DEVMAGIC (bootdev=%#lx)\n", static_cast<u_long>(bootdev));
        return;
    }
    int majdev = static_cast<int>(bootdev & 0xff);
    if (devsw(makebdev(majdev, 0)) == nullptr) {
        printf("no devsw (majdev=%d bootdev=%#lx)\n", majdev, static_cast<u_long>(bootdev));
        return;
    }
    int slice = static_cast<int>((bootdev >> B_SLICESHIFT) & 0xff);
    int unit = static_cast<int>((bootdev >> B_UNITSHIFT) & 0xf);
    int part = static_cast<int>((bootdev >> B_PARTITIONSHIFT) & 0xff);
    if (slice == WHOLE_DISK_SLICE) slice = COMPATIBILITY_SLICE;
    if (slice > 31) {
        printf("bad slice\n");
        return;
    }
    if (majdev == FD_BMAJOR) {
        slice = COMPATIBILITY_SLICE;
        part = RAW_PART;
    }
    rootdevnames[0] = root_name(majdev, unit, slice, part);
    if (slice != COMPATIBILITY_SLICE) rootdevnames[1] = root_name(majdev, unit, COMPATIBILITY_SLICE, part);
}

int bounds_check_with_label(buf* bp, disklabel* lp, int wlabel) {
    const partition* p = &lp->d_partitions[minor(bp->b_dev) & 7];
    int64_t labelsect = LABELSECTOR + lp->d_partitions[0].p_offset;
    int64_t maxsz = p->p_size;
    int64_t sz = (bp->b_bcount + DEV_BSIZE - 1) / DEV_BSIZE;
    int error = 0;
    int64_t start = bp->b_blkno + p->p_offset;
    if ((bp->b_flags & B_READ) == 0 && wlabel == 0 && start <= labelsect && start + sz > labelsect) {
        error = EROFS;
    } else if (bp->b_blkno < 0) {
        error = EINVAL;
    } else if (bp->b_blkno + sz > maxsz) {
        if (bp->b_blkno == maxsz) {
            bp->b_resid = bp->b_bcount;
            return 0;
        }
        sz = maxsz - bp->b_blkno;
        if (sz <= 0) error = EINVAL;
        else bp->b_bcount = static_cast<long>(sz * DEV_BSIZE);
    }
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
        return -1;
    }
    bp->b_pblkno = bp->b_blkno + p->p_offset;
    return 1;
}

}  // namespace rk
