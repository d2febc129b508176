// I/O request copies: uiomove and its relatives, and the voluntary yield of long copies.
// Runs in process context; user-segment copies may fault and sleep.
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/support/lock.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "machine/globaldata.h"

namespace rk {

// Steps the request past cnt bytes of its current region.
static void uio_advance(uio* uio, size_t cnt) {
    iovec* iov = uio->uio_iov;
    iov->iov_base = static_cast<char*>(iov->iov_base) + cnt;
    iov->iov_len -= cnt;
    uio->uio_resid -= static_cast<int>(cnt);
    uio->uio_offset += static_cast<off_t>(cnt);
}

static void uio_skip_region(uio* uio) {
    uio->uio_iov++;
    uio->uio_iovcnt--;
}

// One piece of a move: user segments go through the fault-safe copies, after a yield when
// the copy has hogged the processor; kernel segments are a plain copy.
static int uio_copy(char* cp, void* base, size_t cnt, const uio* uio) {
    if (uio->uio_segflg == UIO_SYSSPACE) {
        if (uio->uio_rw == UIO_READ)
            bcopy(cp, base, cnt);
        else
            bcopy(base, cp, cnt);
        return 0;
    }
    if (ticks - switchticks >= hogticks) uio_yield();
    return uio->uio_rw == UIO_READ ? copyout(cp, base, cnt) : copyin(base, cp, cnt);
}

int uiomoveco(void* cp, int n, uio* uio) {
    auto* p = static_cast<char*>(cp);
    while (n > 0 && uio->uio_resid > 0) {
        iovec* iov = uio->uio_iov;
        if (iov->iov_len == 0) {
            uio_skip_region(uio);
            continue;
        }
        size_t cnt = min(iov->iov_len, static_cast<size_t>(n));
        if (int error = uio_copy(p, iov->iov_base, cnt, uio)) return error;
        uio_advance(uio, cnt);
        p += cnt;
        n -= static_cast<int>(cnt);
    }
    return 0;
}

// Shared lock requests of the copying process wait only for exclusive holders, so a copy
// that faults on a mapped file cannot deadlock behind a waiting writer.
int uiomove(void* cp, int n, uio* uio) {
    proc* p = curproc;
    uint32_t saved = 0;
    if (p != nullptr) {
        saved = p->p_flag & P_DEADLKTREAT;
        p->p_flag |= P_DEADLKTREAT;
    }
    int error = uiomoveco(cp, n, uio);
    if (p != nullptr) p->p_flag = (p->p_flag & ~P_DEADLKTREAT) | saved;
    return error;
}

int ureadc(int c, uio* uio) {
    while (uio->uio_iovcnt > 0 && uio->uio_resid > 0 && uio->uio_iov->iov_len == 0) uio_skip_region(uio);
    if (uio->uio_iovcnt <= 0 || uio->uio_resid <= 0) panic("ureadc");
    iovec* iov = uio->uio_iov;
    if (uio->uio_segflg == UIO_SYSSPACE) {
        *static_cast<char*>(iov->iov_base) = static_cast<char>(c);
    } else if (subyte(iov->iov_base, c) < 0) {
        return EFAULT;
    }
    uio_advance(uio, 1);
    return 0;
}

void uio_yield() {
    proc* p = curproc;
    if (p == nullptr) return;
    SplGuard g(splhigh);
    p->p_priority = p->p_usrpri;
    setrunqueue(p);
    if (p->p_stats != nullptr) p->p_stats->p_ru.ru_nivcsw++;
    mi_switch();
}

}  // namespace rk
