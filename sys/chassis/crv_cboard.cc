// The control boards' node dispatch, window range check and event-signal lists. Every write
// and every command that changes a board is the superuser's, whoever holds the descriptor;
// the window's reads too, since reading some registers starts bus transfers.
#include "chassis/crv_cboard.h"

#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t WINDOW_CHUNK = 256;

[[nodiscard]] int sub_of(const crv_cboard* b, specinfo* dev, const cb_subdev** sw) {
    int m = minor(dev);
    if (m < 0 || m >= b->nminors) return ENODEV;
    *sw = b->sw[m];
    return 0;
}

proc* caller(uio* uio) { return uio->uio_procp != nullptr ? uio->uio_procp : curproc; }

}  // namespace

int crv_cboard_open(const crv_cboard* b, specinfo* dev, proc* p) {
    const cb_subdev* sw;
    if (int e = sub_of(b, dev, &sw); e != 0) return e;
    if (minor(dev) == 0) {
        if (b->window_opened != nullptr) b->window_opened();
        return 0;
    }
    return sw != nullptr ? sw->open(p) : ENXIO;
}

int crv_cboard_close(const crv_cboard* b, specinfo* dev) {
    const cb_subdev* sw;
    if (int e = sub_of(b, dev, &sw); e != 0) return e;
    return sw != nullptr ? sw->close() : 0;
}

int crv_cboard_rw(const crv_cboard* b, specinfo* dev, uio* uio) {
    const cb_subdev* sw;
    if (int e = sub_of(b, dev, &sw); e != 0) return e;
    proc* p = caller(uio);
    if ((uio->uio_rw == UIO_WRITE || minor(dev) == 0) && suser(p) != 0) return EPERM;
    if (minor(dev) == 0) return b->window_rw(uio);
    return sw != nullptr ? sw->rw(uio, p) : ENXIO;
}

int crv_cboard_ioctl(const crv_cboard* b, specinfo* dev, u_long cmd, caddr_t data, proc* p) {
    const cb_subdev* sw;
    if (int e = sub_of(b, dev, &sw); e != 0) return e;
    bool reads = b->parent_reads_only(cmd) ||
                 (minor(dev) == 0 ? b->window_reads_only(cmd) : sw != nullptr && sw->reads_only(cmd));
    if (!reads && suser(p) != 0) return EPERM;
    if (int e = b->parent_ioctl(cmd, data, p); e != ENOTTY) return e;
    if (minor(dev) == 0) return b->window_ioctl(cmd, data);
    return sw != nullptr ? sw->ioctl(cmd, data, p) : ENXIO;
}

void crv_cboard_attach_subdevs(const crv_cboard* b) {
    for (int m = 0; m < b->nminors; m++)
        if (b->sw[m] != nullptr) (void)b->sw[m]->attach();
}

int crv_window_rw(uio* uio, uint32_t end, uint32_t align, uint8_t (*rd)(uint32_t), void (*wr)(uint32_t, uint8_t)) {
    off_t off = uio->uio_offset;
    if (off < 0 || off > static_cast<off_t>(end) + 4 || off + uio->uio_resid - 4 > end || off % align != 0) return EIO;
    uint8_t buf[WINDOW_CHUNK];
    while (uio->uio_resid > 0) {
        auto at = static_cast<uint32_t>(uio->uio_offset);
        int n = uio->uio_resid < static_cast<int>(WINDOW_CHUNK) ? uio->uio_resid : static_cast<int>(WINDOW_CHUNK);
        if (uio->uio_rw == UIO_READ) {
            for (int i = 0; i < n; i++) buf[i] = rd(at + static_cast<uint32_t>(i));
            if (int e = uiomove(buf, n, uio); e != 0) return e;
        } else {
            if (int e = uiomove(buf, n, uio); e != 0) return e;
            for (int i = 0; i < n; i++) wr(at + static_cast<uint32_t>(i), buf[i]);
        }
    }
    return 0;
}

void crv_sel_read(crv_sel* s, const crv_sel_regs* r, uint32_t (*rd)(uint32_t, int)) {
    if (s->flags & 2) s->half_a = static_cast<uint16_t>(rd(r->half_a, 2));
    if (s->flags & 4) s->half_b = static_cast<uint16_t>(rd(r->half_b, 2));
    if (s->flags & 8) s->byte_a = static_cast<uint8_t>(rd(r->byte_a, 1));
    if (s->flags & 1) s->word = rd(r->word, 4);
    if (s->flags & 0x10) s->byte_b = static_cast<uint8_t>(rd(r->byte_b, 1));
}

void crv_sel_write(const crv_sel* s, const crv_sel_regs* r, void (*wr)(uint32_t, int, uint32_t)) {
    if (s->flags & 2) wr(r->half_a, 2, s->half_a);
    if (s->flags & 4) wr(r->half_b, 2, s->half_b);
    if (s->flags & 8) wr(r->byte_a, 1, s->byte_a);
}

namespace {

void unlink(cb_sigp** head, proc* p) {
    for (cb_sigp** pp = head; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->p == p) {
            cb_sigp* dead = *pp;
            *pp = dead->next;
            free(dead, M_DEVBUF);
            return;
        }
    }
}

}  // namespace

int crv_sigp_register(cb_sigp** head, proc* p, int mask, int signo) {
    // Signal delivery stops the system on a number outside 1..NSIG.
    if (signo < 1 || signo > NSIG) return EINVAL;
    auto* r = static_cast<cb_sigp*>(malloc(sizeof(cb_sigp), M_DEVBUF, M_NOWAIT));
    if (r == nullptr) return ENOMEM;
    SplGuard g(splimp);
    unlink(head, p);
    *r = {p, mask, signo, *head};
    *head = r;
    return 0;
}

void crv_sigp_remove(cb_sigp** head, proc* p) {
    SplGuard g(splimp);
    unlink(head, p);
}

void crv_sigp_signal(cb_sigp* head, int events) {
    for (cb_sigp* r = head; r != nullptr; r = r->next)
        if ((r->mask & events) != 0 && r->p->p_stat != PSTATE_ZOMBIE) psignal(r->p, r->signo);
}

void crv_sigp_clear(cb_sigp** head) {
    SplGuard g(splimp);
    while (*head != nullptr) unlink(head, (*head)->p);
}

}  // namespace rk
