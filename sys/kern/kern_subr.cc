// I/O request copies (stand-in until the process Parts land: no hog-yield, no process flags).
#include "kern/systm.h"
#include "kern/uio.h"

namespace rk {

int uiomove(void* cp, int n, uio* uio) {
    auto* p = static_cast<char*>(cp);
    while (n > 0 && uio->uio_resid > 0) {
        iovec* iov = uio->uio_iov;
        if (iov->iov_len == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
            continue;
        }
        size_t cnt = min(iov->iov_len, static_cast<size_t>(n));
        if (uio->uio_segflg == UIO_SYSSPACE) {
            if (uio->uio_rw == UIO_READ)
                bcopy(p, iov->iov_base, cnt);
            else
                bcopy(iov->iov_base, p, cnt);
        } else {
            int error = uio->uio_rw == UIO_READ ? copyout(p, iov->iov_base, cnt)
                                                : copyin(iov->iov_base, p, cnt);
            if (error != 0) return error;
        }
        iov->iov_base = static_cast<char*>(iov->iov_base) + cnt;
        iov->iov_len -= cnt;
        uio->uio_resid -= static_cast<int>(cnt);
        uio->uio_offset += static_cast<off_t>(cnt);
        p += cnt;
        n -= static_cast<int>(cnt);
    }
    return 0;
}

}  // namespace rk
