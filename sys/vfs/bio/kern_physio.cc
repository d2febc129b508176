// Raw device I/O: transfers between a character device and the regions of a request through a
// borrowed physical buffer, one device-sized piece at a time. Runs in process context; the
// completion runs at splbio.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_pager_buf.h"

namespace rk {

constexpr int kPhysioPri = 16;            // sleep priority of a waiting transfer
constexpr int kDefaultPhysMax = 65536;    // transfer size of a device that names none
constexpr int kDevBlockShift = 9;         // device blocks are 512 bytes

void physwakeup(buf* bp) { wakeup(bp); }

// Sizes one piece of the transfer: the region, cut to the device's maximum and to what the
// buffer's window can map from the data's page offset.
static void physio_size(buf* bp, const specinfo* dev, size_t len) {
    long count = static_cast<long>(min(len, static_cast<size_t>(dev->si_iosize_max)));
    long pgoff = static_cast<long>(reinterpret_cast<vm_offset_t>(bp->b_data) & PAGE_MASK);
    if (count + pgoff > bp->b_kvasize) {
        count = bp->b_kvasize;
        if (pgoff != 0) count -= static_cast<long>(PAGE_SIZE);
    }
    bp->b_bcount = count;
    bp->b_bufsize = count;
}

// Runs one piece and waits for it; the bytes done, or -1 with *error set.
static long physio_piece(specinfo* dev, uio* uio, iovec* iov, buf* bp, uint32_t rwflag, int* error) {
    bp->b_flags = B_PHYS | B_CALL | rwflag;
    bp->b_dev = dev;
    bp->b_iodone = physwakeup;
    bp->b_data = static_cast<caddr_t>(iov->iov_base);
    bp->b_offset = uio->uio_offset;
    physio_size(bp, dev, iov->iov_len);
    int64_t blkno = bp->b_offset >> kDevBlockShift;
    if (blkno != static_cast<int32_t>(blkno)) {
        *error = EINVAL;
        return -1;
    }
    bp->b_blkno = blkno;
    bool user = uio->uio_segflg == UIO_USERSPACE;
    if (user) {
        vm_prot_t prot = (rwflag & B_READ) != 0 ? VM_PROT_WRITE : VM_PROT_READ;
        if (!useracc(bp->b_data, static_cast<int>(bp->b_bufsize), prot)) {
            *error = EFAULT;
            return -1;
        }
        vmapbuf(bp);
    }
    devsw(dev)->d_strategy(bp);
    {
        SplGuard g(splbio);
        while ((bp->b_flags & B_DONE) == 0) tsleep(bp, kPhysioPri, "physstr", 0);
    }
    if (user) vunmapbuf(bp);
    return bp->b_bcount - bp->b_resid;
}

// Moves every region through the buffer; stops at the end of the medium (a write there fails
// with ENOSPC unless it moved something first) or the first error.
// The region array stays where it was; each region is advanced over what was moved.
static int physio_regions(specinfo* dev, uio* uio, buf* bp) {
    uint32_t rwflag = uio->uio_rw == UIO_READ ? B_READ : 0;
    const int resid = uio->uio_resid;
    for (int i = 0; i < uio->uio_iovcnt; i++) {
        iovec* iov = &uio->uio_iov[i];
        while (iov->iov_len > 0) {
            int error = 0;
            long done = physio_piece(dev, uio, iov, bp, rwflag, &error);
            if (done < 0) return error;
            if (done == 0 && (bp->b_flags & B_ERROR) == 0) return 0;  // end of the medium
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= static_cast<size_t>(done);
            uio->uio_resid -= static_cast<int>(done);
            uio->uio_offset += done;
            if ((bp->b_flags & B_ERROR) != 0) {
                // A write that moved data and then met the medium's end ends short, as a read does.
                if (bp->b_error == ENOSPC && done == 0 && uio->uio_resid != resid) return 0;
                return bp->b_error;
            }
        }
    }
    return 0;
}

int physio(specinfo* dev, uio* uio, int) {
    proc* p = curproc;
    if (p != nullptr) p->p_lock++;  // held in memory for the transfer
    buf* bp = getpbuf(nullptr);
    caddr_t window = bp->b_data;
    if (dev->si_iosize_max < static_cast<int>(PAGE_SIZE)) {
        printf("WARNING: %s si_iosize_max=%d, using DFLTPHYS.\n", dev->si_name, dev->si_iosize_max);
        dev->si_iosize_max = kDefaultPhysMax;
    }
    int error = physio_regions(dev, uio, bp);
    bp->b_data = window;
    relpbuf(bp, nullptr);
    if (p != nullptr) p->p_lock--;
    return error;
}

}  // namespace rk
