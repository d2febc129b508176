// The discipline's write side: background writers, chunks copied from the user and queued
// with output processing, waits for the queue to drain, and the single-character path of
// kernel writers. Queues are touched at spltty; every sleep goes back to the top.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "tty/tty.h"

namespace rk {

constexpr int OBUFSIZ = 100;
constexpr int TTY_KERNEL_SLACK = 200;  // kernel writers may overfill the queue this much
constexpr int TTOUTQ_PRI = 21;

int ttywait(tty* tp) {
    SplGuard g(spltty);
    int error = 0;
    while ((tp->t_outq.c_cc > 0 || (tp->t_state & TS_BUSY)) && (tp->t_state & TS_CONNECTED) &&
           tp->t_oproc != nullptr) {
        tp->t_oproc(tp);
        if ((tp->t_outq.c_cc > 0 || (tp->t_state & TS_BUSY)) && (tp->t_state & TS_CONNECTED)) {
            tp->t_state |= TS_SO_OCOMPLETE;
            error = ttysleep(tp, tsa_ocomplete(tp), TTOPRI | PCATCH, "ttywai", tp->t_timeout);
            if (error != 0) {
                if (error == EWOULDBLOCK) error = EIO;
                break;
            }
        } else {
            break;
        }
    }
    if (error == 0 && (tp->t_outq.c_cc > 0 || (tp->t_state & TS_BUSY))) error = EIO;
    return error;
}

int ttywflush(tty* tp) {
    int error = ttywait(tp);
    if (error == 0) ttyflush(tp, FREAD);
    return error;
}

int tputchar(int c, tty* tp) {
    SplGuard g(spltty);
    if (tp == nullptr || (tp->t_state & (TS_CONNECTED | TS_ISOPEN)) != (TS_CONNECTED | TS_ISOPEN) ||
        tp->t_outq.c_cbreserved == 0)
        return -1;
    if (c == '\n') (void)ttyoutput('\r', tp);
    (void)ttyoutput(c, tp);
    ttstart(tp);
    return 0;
}

int ttycheckoutq(tty* tp, int wait) {
    proc* p = curproc;
    sigset_t oldsig{};
    if (wait && p != nullptr) oldsig = p->p_siglist;
    SplGuard g(spltty);
    int hiwat = tp->t_ohiwat;
    if (tp->t_outq.c_cc > hiwat + TTY_KERNEL_SLACK) {
        while (tp->t_outq.c_cc > hiwat) {
            ttstart(tp);
            if (tp->t_outq.c_cc <= hiwat) break;
            if (!wait || p == nullptr || memcmp(&oldsig, &p->p_siglist, sizeof oldsig) != 0) return 0;
            tp->t_state |= TS_SO_OLOWAT;
            (void)tsleep(tsa_olowat(tp), TTOUTQ_PRI, "ttoutq", hz);
        }
    }
    return 1;
}

namespace {

// "Look at the terminal again" inside a write; not ERESTART, which a sleep interrupted by a
// signal returns and which must leave the kernel (see the read side).
constexpr int LOOK_AGAIN = -100;

// The background-writer rule: 0 to go on, LOOK_AGAIN after the sleep, else the error.
int background_write(tty* tp, proc* p) {
    if (!tty_isbackground(p, tp) || !(tp->t_termios.c_lflag & TOSTOP) || (p->p_flag & P_PARENTWAIT) ||
        sigismember(&p->p_procsig->ps_sigignore, SIGTTOU) || sigismember(&p->p_sigmask, SIGTTOU))
        return 0;
    if (p->p_pgrp->pg_jobc == 0) return EIO;
    pgsignal(p->p_pgrp, SIGTTOU, 1);
    int error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ttybg4", 0);
    return error != 0 ? error : LOOK_AGAIN;
}

// The leading bytes output processing leaves alone.
int plain_run(const tty* tp, const uint8_t* cp, int cc) {
    if (!(tp->t_termios.c_oflag & OPOST)) return cc;
    int n = 0;
    while (n < cc && char_type[cp[n]] == 0) n++;
    return n;
}

struct Chunk {
    uint8_t buf[OBUFSIZ];
    uint8_t* cp = buf;
    int cc = 0;
};

enum class Step { Again, Overflow, Full, Done };

// Queues what it can of the chunk; Full: no room left (slept for or refused), Overflow: the
// queue passed high water.
Step queue_chunk(tty* tp, Chunk& ch, int hiwat, int flag, int& error, uio* uio, int count) {
    while (ch.cc > 0) {
        int ce = plain_run(tp, ch.cp, ch.cc);
        if (ce == 0) {
            tp->t_rocount = 0;
            if (ttyoutput(*ch.cp, tp) >= 0) {
                ttstart(tp);
                if (flag & IO_NDELAY) {
                    error = uio->uio_resid + ch.cc == count ? EWOULDBLOCK : 0;
                    return Step::Done;
                }
                error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybf1", 0);
                return error != 0 ? Step::Done : Step::Full;
            }
            ch.cp++;
            ch.cc--;
        } else {
            tp->t_rocount = 0;
            int left = b_to_q(ch.cp, ce, &tp->t_outq);
            int queued = ce - left;
            tk_nout += queued;
            tp->t_outcc += queued;
            tp->t_column += queued;
            ch.cp += queued;
            ch.cc -= queued;
            if (left > 0) {
                ttstart(tp);
                if (flag & IO_NDELAY) {
                    error = uio->uio_resid + ch.cc == count ? EWOULDBLOCK : 0;
                    return Step::Done;
                }
                error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybf2", 0);
                return error != 0 ? Step::Done : Step::Full;
            }
        }
        if ((tp->t_termios.c_lflag & FLUSHO) || tp->t_outq.c_cc > hiwat) return Step::Overflow;
    }
    ttstart(tp);
    return Step::Again;
}

// Waits for the queue to fall to high water; Done with error set ends the write.
Step wait_room(tty* tp, int hiwat, int flag, int& error, uio* uio, int count, int pending) {
    ttstart(tp);
    SplGuard g(spltty);
    if (tp->t_outq.c_cc <= hiwat) return Step::Again;
    if (flag & IO_NDELAY) {
        error = uio->uio_resid + pending == count ? EWOULDBLOCK : 0;
        return Step::Done;
    }
    tp->t_state |= TS_SO_OLOWAT;
    error = ttysleep(tp, tsa_olowat(tp), TTOPRI | PCATCH, "ttywri", tp->t_timeout);
    if (error == EWOULDBLOCK) error = EIO;
    return error != 0 ? Step::Done : Step::Full;
}

// Connection and background checks: 0 to write, LOOK_AGAIN to look again, else the error.
int write_ready(tty* tp, int flag, uio* uio, int count, bool& stop) {
    SplGuard g(spltty);
    stop = false;
    if (tp->t_state & TS_ZOMBIE) {
        stop = true;
        return uio->uio_resid == count ? EIO : 0;
    }
    if (!(tp->t_state & TS_CONNECTED)) {
        if (flag & IO_NDELAY) return EWOULDBLOCK;
        int error = ttysleep(tp, tsa_carr_on(tp), TTIPRI | PCATCH, "ttydcd", 0);
        return error != 0 ? error : LOOK_AGAIN;
    }
    return background_write(tp, curproc);
}

}  // namespace

int ttwrite(tty* tp, uio* uio, int flag) {
    const int hiwat = tp->t_ohiwat;
    const int count = uio->uio_resid;
    Chunk ch;
    int error = 0;
    for (;;) {
        bool stop;
        error = write_ready(tp, flag, uio, count, stop);
        if (error == LOOK_AGAIN) continue;
        if (error != 0 || stop) break;
        Step st = Step::Again;
        while (st == Step::Again && (uio->uio_resid > 0 || ch.cc > 0)) {
            if (tp->t_termios.c_lflag & FLUSHO) {
                uio->uio_resid = 0;
                return 0;
            }
            if (tp->t_outq.c_cc > hiwat) {
                st = Step::Overflow;
                break;
            }
            if (ch.cc == 0) {
                ch.cc = min(uio->uio_resid, OBUFSIZ);
                ch.cp = ch.buf;
                if ((error = uiomove(ch.buf, ch.cc, uio)) != 0) {
                    ch.cc = 0;
                    st = Step::Done;
                    break;
                }
            }
            st = queue_chunk(tp, ch, hiwat, flag, error, uio, count);
        }
        if (st == Step::Overflow) st = wait_room(tp, hiwat, flag, error, uio, count, ch.cc);
        if (st == Step::Again && uio->uio_resid == 0 && ch.cc == 0) break;
        if (st == Step::Done) break;
    }
    uio->uio_resid += ch.cc;
    return error;
}

}  // namespace rk
