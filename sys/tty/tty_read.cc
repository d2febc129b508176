// The discipline's read side: the background-reader rule, VMIN/VTIME timing, the transfer of
// lines or raw bytes to the reader, readiness for poll, and the device-switch entries that
// drivers share. Queues are touched at spltty; every sleep goes back to the top.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/event/select.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "tty/tty.h"

namespace rk {

constexpr int IBUFSIZ = 384;

bool tty_isctty(const proc* p, const tty* tp) {
    return p != nullptr && p->p_pgrp != nullptr && proc_session(p) == tp->t_session && (p->p_flag & P_CTTY);
}

bool tty_isbackground(const proc* p, const tty* tp) { return tty_isctty(p, tp) && p->p_pgrp != tp->t_pgrp; }

static bool sig_ignored(const proc* p, int sig) {
    return sigismember(&p->p_procsig->ps_sigignore, sig) || sigismember(&p->p_sigmask, sig);
}

int ttnread(tty* tp) {
    if (tp->t_termios.c_lflag & PENDIN) ttypend(tp);
    int nread = tp->t_canq.c_cc;
    if (!(tp->t_termios.c_lflag & ICANON)) {
        nread += tp->t_rawq.c_cc;
        if (nread < tp->t_termios.c_cc[VMIN] && tp->t_termios.c_cc[VTIME] == 0) nread = 0;
    }
    return nread;
}

namespace {

// "Look at the terminal again" inside a read. Not ERESTART: a sleep interrupted by a signal
// that restarts the call must leave the kernel, or a reader killed while stopped in the
// background sleep would go round here for ever with the signal pending.
constexpr int LOOK_AGAIN = -100;

enum class Wait { Read, Sleep, Eof };

struct ReadTimer {
    bool started = false;
    timeval start{};
    int last_cc = 0;
    int remaining_us = 0;

    int elapsed_us() const {
        timeval now;
        getmicrouptime(&now);
        return static_cast<int>((now.tv_sec - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec));
    }
    void restart() {
        getmicrouptime(&start);
        started = true;
    }
};

// What a non-canonical reader does with cc characters queued; sets the sleep's ticks.
Wait noncanonical_wait(const tty* tp, int cc, ReadTimer& tm, int& timo) {
    const int m = tp->t_termios.c_cc[VMIN];
    const int t = tp->t_termios.c_cc[VTIME] * 100000;
    timo = 0;
    if (t == 0) {
        if (cc >= max(m, 1)) return Wait::Read;
        return m == 0 ? Wait::Eof : Wait::Sleep;
    }
    if (m > 0) {
        if (cc == 0) return Wait::Sleep;
        if (cc >= m) return Wait::Read;
        if (!tm.started || cc != tm.last_cc) {
            tm.restart();
            tm.remaining_us = t;
        } else {
            tm.remaining_us = t - tm.elapsed_us();
            if (tm.remaining_us <= 0) return Wait::Read;
        }
        tm.last_cc = cc;
    } else {
        if (cc > 0) return Wait::Read;
        if (!tm.started) {
            tm.restart();
            tm.remaining_us = t;
        } else {
            tm.remaining_us = t - tm.elapsed_us();
            if (tm.remaining_us <= 0) return Wait::Eof;
        }
    }
    timo = static_cast<int>((static_cast<int64_t>(tm.remaining_us) * hz + 999999) / 1000000);
    return Wait::Sleep;
}

// The background-reader rule: 0 to go on, LOOK_AGAIN after the sleep, else the error.
int background_read(tty* tp, proc* p) {
    if (!tty_isbackground(p, tp)) return 0;
    if (sig_ignored(p, SIGTTIN) || (p->p_flag & P_PARENTWAIT) || p->p_pgrp->pg_jobc == 0) return EIO;
    pgsignal(p->p_pgrp, SIGTTIN, 1);
    int error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ttybg2", 0);
    return error != 0 ? error : LOOK_AGAIN;
}

bool is_break(const tty* tp, int c) {
    const termios& t = tp->t_termios;
    auto eq = [](cc_t slot, int ch) { return slot != VDISABLE && slot == ch; };
    return c == '\n' || eq(t.c_cc[VEOF], c) || eq(t.c_cc[VEOL], c) || ((t.c_lflag & IEXTEN) && eq(t.c_cc[VEOL2], c));
}

// Raw bytes in runs; LOOK_AGAIN when the queue was empty on the first pass.
int transfer_raw(tty* tp, clist* qp, uio* uio) {
    bool first = true;
    while (uio->uio_resid > 0) {
        uint8_t ibuf[IBUFSIZ];
        int n = q_to_b(qp, ibuf, min(uio->uio_resid, IBUFSIZ));
        if (n <= 0) return first ? LOOK_AGAIN : 0;
        if (int error = uiomove(ibuf, n, uio); error != 0) return error;
        first = false;
    }
    (void)tp;
    return 0;
}

// Character by character, honouring VDSUSP, VEOF and line ends.
int transfer_cooked(tty* tp, clist* qp, uio* uio, proc* p) {
    const termios& t = tp->t_termios;
    bool first = true;
    int c;
    while ((c = getc(qp)) != CLIST_NONE) {
        if ((t.c_lflag & (IEXTEN | ISIG)) == (IEXTEN | ISIG) && t.c_cc[VDSUSP] != VDISABLE && c == t.c_cc[VDSUSP]) {
            pgsignal(tp->t_pgrp, SIGTSTP, 1);
            if (first) {
                int error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ttybg3", 0);
                return error != 0 ? error : LOOK_AGAIN;
            }
            break;
        }
        if ((t.c_lflag & ICANON) && t.c_cc[VEOF] != VDISABLE && (c & TTY_CHARMASK) == t.c_cc[VEOF] &&
            !(c & TTY_QUOTE))
            break;
        if (int error = ureadc(c & TTY_CHARMASK, uio); error != 0) return error;
        if (uio->uio_resid == 0) break;
        if ((t.c_lflag & ICANON) && !(c & TTY_QUOTE) && is_break(tp, c & TTY_CHARMASK)) break;
        first = false;
    }
    (void)p;
    return 0;
}

}  // namespace

int ttread(tty* tp, uio* uio, int flag) {
    proc* p = curproc;
    ReadTimer tm;
    for (;;) {
        intrmask_t s = spltty();
        if (tp->t_termios.c_lflag & PENDIN) (void)ttnread(tp);
        splx(s);
        if (int error = background_read(tp, p); error != 0) {
            if (error == LOOK_AGAIN) continue;
            return error;
        }
        s = spltty();
        if (tp->t_state & TS_ZOMBIE) {
            splx(s);
            return 0;
        }
        const bool canon = (tp->t_termios.c_lflag & ICANON) != 0;
        clist* qp = canon ? &tp->t_canq : &tp->t_rawq;
        Wait w;
        int timo = 0;
        if (flag & IO_NDELAY) {
            w = qp->c_cc > 0 ? Wait::Read : (!canon && tp->t_termios.c_cc[VMIN] == 0) ? Wait::Eof : Wait::Sleep;
            if (w == Wait::Sleep) {
                splx(s);
                return EWOULDBLOCK;
            }
        } else if (canon) {
            w = qp->c_cc > 0 ? Wait::Read : Wait::Sleep;
        } else {
            w = noncanonical_wait(tp, qp->c_cc, tm, timo);
        }
        if (w == Wait::Eof) {
            splx(s);
            return 0;
        }
        if (w == Wait::Sleep) {
            const char* msg = (tp->t_state & TS_CONNECTED) ? "ttyin" : "ttyhup";
            int error = ttysleep(tp, tsa_hup_or_input(tp), TTIPRI | PCATCH, msg, timo);
            splx(s);
            if (error == EWOULDBLOCK) error = 0;
            if (error != 0) return error;
            continue;
        }
        splx(s);
        int error = !(tp->t_termios.c_lflag & (ICANON | ISIG)) ? transfer_raw(tp, qp, uio)
                                                                : transfer_cooked(tp, qp, uio, p);
        if (error == LOOK_AGAIN) continue;
        SplGuard g(spltty);
        if ((tp->t_state & TS_TBLOCK) && tp->t_rawq.c_cc + tp->t_canq.c_cc <= tp->t_ilowat) ttyunblock(tp);
        return error;
    }
}

int ttypoll(specinfo* dev, int events, proc* p) {
    tty* tp = dev->si_un.tty.si_tty;
    if (tp == nullptr) return (events & (POLLIN | POLLOUT | POLLRDNORM)) | POLLHUP;
    int revents = 0;
    SplGuard g(spltty);
    if (events & (POLLIN | POLLRDNORM)) {
        if (ttnread(tp) > 0 || (tp->t_state & TS_ZOMBIE))
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(p, &tp->t_rsel);
    }
    if (events & POLLOUT) {
        if ((tp->t_outq.c_cc <= tp->t_olowat && (tp->t_state & TS_CONNECTED)) || (tp->t_state & TS_ZOMBIE))
            revents |= POLLOUT;
        else
            selrecord(p, &tp->t_wsel);
    }
    return revents;
}

int ttyread(specinfo* dev, uio* uio, int flag) {
    tty* tp = dev->si_un.tty.si_tty;
    if (tp == nullptr) return ENODEV;
    return linesw[tp->t_line].l_read(tp, uio, flag);
}

int ttywrite(specinfo* dev, uio* uio, int flag) {
    tty* tp = dev->si_un.tty.si_tty;
    if (tp == nullptr) return ENODEV;
    return linesw[tp->t_line].l_write(tp, uio, flag);
}

}  // namespace rk
