// I/O requests: a list of memory regions in user or kernel space, consumed by uiomove.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

struct iovec {
    void* iov_base;
    size_t iov_len;
};

enum uio_seg : int { UIO_USERSPACE = 0, UIO_SYSSPACE = 1, UIO_USERISPACE = 2 };
enum uio_rw : int { UIO_READ = 0, UIO_WRITE = 1 };

struct uio {
    iovec* uio_iov;
    int uio_iovcnt;
    off_t uio_offset;
    int uio_resid;
    uio_seg uio_segflg;
    uio_rw uio_rw;
    proc* uio_procp;
};

// Copies between cp and the next n bytes of the request (to the regions for a read, from
// them for a write) and advances it; 0 or the error of the failed copy, which ends the move
// with the request advanced over what was copied. uiomove marks the running process for
// deadlock treatment during the copy; uiomoveco leaves the process flags alone.
[[nodiscard]] int uiomove(void* cp, int n, uio* uio);
[[nodiscard]] int uiomoveco(void* cp, int n, uio* uio);
// Stores one character at the request's next byte; 0 or EFAULT. Panics on a spent request.
[[nodiscard]] int ureadc(int c, uio* uio);
// Gives up the processor once, staying runnable (long copies call it between regions).
void uio_yield();

}  // namespace rk
