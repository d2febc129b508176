// The terminal line discipline's receive side: special characters, canonical line editing,
// input flow control, flushing and water marks. ttyinput runs at the terminal's interrupt
// level; process-context callers raise to spltty around queue and state changes.
#include "tty/tty.h"

#include "kern/fd/fcntl.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/sigio.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

int tk_nin, tk_rawcc, tk_cancc, tk_nout;

const cc_t ttydefchars[NCCS] = {4,  VDISABLE, VDISABLE, 127, 23, 21, 18, VDISABLE, 3, 28,
                                26, 25,       17,       19,  22, 15, 1,  0,        20, VDISABLE};

void termioschars(termios* t) { memcpy(t->c_cc, ttydefchars, sizeof t->c_cc); }
void ttychars(tty* tp) { termioschars(&tp->t_termios); }

constexpr int PARMRK_ROOM = TTYHOG - 3;  // a marked character takes three places
constexpr int CBELL = 7;

static bool cceq(cc_t slot, int c) { return slot != VDISABLE && c == slot; }
static int pending(const tty* tp) { return tp->t_rawq.c_cc + tp->t_canq.c_cc; }
static void flushq(clist* q) { ndflush(q, q->c_cc); }

static bool is_erase(const tty* tp, int c) {
    const termios& t = tp->t_termios;
    if (cceq(t.c_cc[VERASE], c)) return true;
    bool bs_or_del = t.c_cc[VERASE] == '\b' || t.c_cc[VERASE] == 127;
    return (t.c_iflag & IBACKDEL) && bs_or_del && (c == '\b' || c == 127);
}

static bool is_line_break(const tty* tp, int c) {
    const termios& t = tp->t_termios;
    return c == '\n' || cceq(t.c_cc[VEOF], c) || cceq(t.c_cc[VEOL], c) ||
           ((t.c_lflag & IEXTEN) && cceq(t.c_cc[VEOL2], c));
}

// Input that arrived before canonical mode was switched on, edited again as lines.
void ttypend(tty* tp) {
    tp->t_termios.c_lflag &= ~PENDIN;
    tp->t_state |= TS_TYPEN;
    // The raw queue keeps its limits and reservation; the detached blocks go back as its
    // reserved ones, and those it had lent from the slush pool go back there.
    clist tq = tp->t_rawq;
    tq.c_cbreserved = min(tq.c_cbcount, tq.c_cbreserved);
    tq.c_cbmax = 0;
    tp->t_rawq.c_cc = tp->t_rawq.c_cbcount = 0;
    tp->t_rawq.c_cf = tp->t_rawq.c_cl = nullptr;
    for (int c; (c = getc(&tq)) != CLIST_NONE;) ttyinput(c, tp);
    tp->t_state &= ~TS_TYPEN;
}

static void word_erase(tty* tp) {
    clist* q = &tp->t_rawq;
    int c;
    while ((c = unputc(q)) == ' ' || c == '\t') ttyrub(c, tp);
    if (c == CLIST_NONE) return;
    ttyrub(c, tp);
    if ((c = unputc(q)) == CLIST_NONE) return;
    if (c == ' ' || c == '\t') {
        (void)putc(c, q);
        return;
    }
    const bool alt = (tp->t_termios.c_lflag & ALTWERASE) != 0;
    const bool word = char_is_word(c);
    do {
        ttyrub(c, tp);
        if ((c = unputc(q)) == CLIST_NONE) return;
    } while (c != ' ' && c != '\t' && (!alt || char_is_word(c) == word));
    (void)putc(c, q);
}

static void kill_line(tty* tp, int c) {
    const tcflag_t lflag = tp->t_termios.c_lflag;
    if ((lflag & ECHOKE) && tp->t_rawq.c_cc == tp->t_rocount && !(lflag & ECHOPRT)) {
        while (tp->t_rawq.c_cc > 0) ttyrub(unputc(&tp->t_rawq), tp);
    } else {
        ttyecho(c, tp);
        if (lflag & (ECHOK | ECHOKE)) ttyecho('\n', tp);
        flushq(&tp->t_rawq);
        tp->t_rocount = 0;
    }
    tp->t_state &= ~TS_LOCAL;
}

// Line editing characters; true when c was one of them.
static bool canonical_edit(tty* tp, int c) {
    const termios& t = tp->t_termios;
    const bool ext = (t.c_lflag & IEXTEN) != 0;
    if (is_erase(tp, c)) {
        if (tp->t_rawq.c_cc > 0) ttyrub(unputc(&tp->t_rawq), tp);
    } else if (cceq(t.c_cc[VKILL], c)) {
        kill_line(tp, c);
    } else if (ext && cceq(t.c_cc[VWERASE], c)) {
        word_erase(tp);
    } else if (ext && cceq(t.c_cc[VREPRINT], c)) {
        ttyretype(tp);
    } else if (ext && cceq(t.c_cc[VSTATUS], c)) {
        if (t.c_lflag & ISIG) pgsignal(tp->t_pgrp, SIGINFO, 1);
        if (!(t.c_lflag & NOKERNINFO)) ttyinfo(tp);
    } else {
        return false;
    }
    return true;
}

static void ring_bell(tty* tp) {
    if ((tp->t_termios.c_iflag & IMAXBEL) && tp->t_outq.c_cc < tp->t_ohiwat) (void)ttyoutput(CBELL, tp);
}

// Queues c on the raw queue and echoes it; a line break hands the line to readers.
static void queue_input(tty* tp, int c) {
    const termios& t = tp->t_termios;
    if (c == 0xff && (t.c_iflag & PARMRK) && !(t.c_iflag & ISTRIP) &&
        (t.c_iflag & (IGNBRK | IGNPAR)) != (IGNBRK | IGNPAR))
        (void)putc(0xff | TTY_QUOTE, &tp->t_rawq);
    if (putc(c, &tp->t_rawq) != 0) return;
    if (!(t.c_lflag & ICANON)) {
        ttwakeup(tp);
        ttyecho(c, tp);
        return;
    }
    if (is_line_break(tp, c)) {
        tp->t_rocount = 0;
        catq(&tp->t_rawq, &tp->t_canq);
        ttwakeup(tp);
    } else if (tp->t_rocount++ == 0) {
        tp->t_rocol = tp->t_column;
    }
    if (tp->t_state & TS_ERASE) {
        tp->t_state &= ~TS_ERASE;
        (void)ttyoutput('/', tp);
    }
    int col = tp->t_column;
    ttyecho(c, tp);
    if (cceq(t.c_cc[VEOF], c) && (t.c_lflag & ECHO)) {
        // Leave the cursor where the end-of-file echo started.
        for (int back = min(2, tp->t_column - col); back > 0; back--) (void)ttyoutput('\b', tp);
    }
}

enum class Next { Endcase, Restart, Start, Done, Queue };

// Receive errors: what becomes of the character (possibly changed through c).
static Next input_error(tty* tp, int err, int& c) {
    const tcflag_t iflag = tp->t_termios.c_iflag;
    bool mark = false;
    if (err & TTY_BI) {
        if (iflag & IGNBRK) return Next::Done;
        if (iflag & BRKINT) {
            ttyflush(tp, FREAD | FWRITE);
            pgsignal(tp->t_pgrp, SIGINT, 1);
            return Next::Endcase;
        }
        mark = (iflag & PARMRK) != 0;
    } else if (((err & TTY_PE) && (iflag & INPCK)) || (err & TTY_FE)) {
        if (iflag & IGNPAR) return Next::Done;
        if (iflag & PARMRK)
            mark = true;
        else
            c = 0;
    }
    if (!mark) return Next::Queue;
    if (pending(tp) > PARMRK_ROOM) {
        ring_bell(tp);
        return Next::Endcase;
    }
    (void)putc(0xff | TTY_QUOTE, &tp->t_rawq);
    (void)putc(0 | TTY_QUOTE, &tp->t_rawq);
    (void)putc(c | TTY_QUOTE, &tp->t_rawq);
    return Next::Endcase;
}

// Literal next, discard, signals, flow control and CR/NL mapping.
static Next input_special(tty* tp, int& c) {
    termios& t = tp->t_termios;
    if (tp->t_state & TS_LNCH) {
        c |= TTY_QUOTE;
        tp->t_state &= ~TS_LNCH;
    }
    if (t.c_lflag & IEXTEN) {
        if (cceq(t.c_cc[VLNEXT], c)) {
            if ((t.c_lflag & (ECHO | ECHOE)) == (ECHO | ECHOE)) {
                (void)ttyoutput('^', tp);
                (void)ttyoutput('\b', tp);
            } else {
                ttyecho(c, tp);
            }
            tp->t_state |= TS_LNCH;
            return Next::Endcase;
        }
        if (cceq(t.c_cc[VDISCARD], c)) {
            if (t.c_lflag & FLUSHO) {
                t.c_lflag &= ~FLUSHO;
            } else {
                ttyflush(tp, FWRITE);
                ttyecho(c, tp);
                if (pending(tp) != 0) ttyretype(tp);
                t.c_lflag |= FLUSHO;
            }
            return Next::Start;
        }
    }
    if (t.c_lflag & ISIG) {
        if (cceq(t.c_cc[VINTR], c) || cceq(t.c_cc[VQUIT], c)) {
            if (!(t.c_lflag & NOFLSH)) ttyflush(tp, FREAD | FWRITE);
            ttyecho(c, tp);
            pgsignal(tp->t_pgrp, cceq(t.c_cc[VINTR], c) ? SIGINT : SIGQUIT, 1);
            return Next::Endcase;
        }
        if (cceq(t.c_cc[VSUSP], c)) {
            if (!(t.c_lflag & NOFLSH)) ttyflush(tp, FREAD);
            ttyecho(c, tp);
            pgsignal(tp->t_pgrp, SIGTSTP, 1);
            return Next::Endcase;
        }
    }
    if (t.c_iflag & IXON) {
        if (cceq(t.c_cc[VSTOP], c)) {
            if (!(tp->t_state & TS_TTSTOP)) {
                tp->t_state |= TS_TTSTOP;
                if (tp->t_stop != nullptr) tp->t_stop(tp, 0);
                return Next::Done;
            }
            return cceq(t.c_cc[VSTART], c) ? Next::Endcase : Next::Done;
        }
        if (cceq(t.c_cc[VSTART], c)) return Next::Restart;
    }
    if (c == '\r') {
        if (t.c_iflag & IGNCR) return Next::Done;
        if (t.c_iflag & ICRNL) c = '\n';
    } else if (c == '\n' && (t.c_iflag & INLCR)) {
        c = '\r';
    }
    return Next::Queue;
}

static void count_input(tty* tp) {
    if (tp->t_termios.c_lflag & ICANON) {
        tk_cancc++;
        tp->t_cancc++;
    } else {
        tk_rawcc++;
        tp->t_rawcc++;
    }
    tk_nin++;
}

static Next receive(int& c, tty* tp) {
    const termios& t = tp->t_termios;
    if (pending(tp) > tp->t_ihiwat - 3 && (!(t.c_lflag & ICANON) || tp->t_canq.c_cc != 0) &&
        ((t.c_cflag & CRTS_IFLOW) || (t.c_iflag & IXOFF)) && !(tp->t_state & TS_TBLOCK))
        ttyblock(tp);
    if (int err = c & TTY_ERRORMASK) {
        c &= ~TTY_ERRORMASK;
        Next n = input_error(tp, err, c);
        if (n != Next::Queue) return n;
    }
    if ((t.c_iflag & ISTRIP) && !(tp->t_state & TS_TYPEN)) c &= ~0x80;
    if (!(t.c_lflag & EXTPROC)) {
        Next n = input_special(tp, c);
        if (n != Next::Queue) return n;
        if ((t.c_lflag & ICANON) && canonical_edit(tp, c)) return Next::Endcase;
    }
    if (pending(tp) >= TTYHOG) {
        ring_bell(tp);
        return Next::Endcase;
    }
    queue_input(tp, c);
    return Next::Endcase;
}

int ttyinput(int c, tty* tp) {
    if (tp->t_termios.c_lflag & PENDIN) ttypend(tp);
    count_input(tp);
    switch (receive(c, tp)) {
    case Next::Done: return 0;
    case Next::Start: return ttstart(tp);
    case Next::Endcase: {
        const termios& t = tp->t_termios;
        if ((tp->t_state & TS_TTSTOP) && !(t.c_iflag & IXANY) && t.c_cc[VSTART] != t.c_cc[VSTOP]) return 0;
        break;
    }
    default: break;
    }
    tp->t_termios.c_lflag &= ~FLUSHO;
    tp->t_state &= ~TS_TTSTOP;
    return ttstart(tp);
}

int ttstart(tty* tp) {
    if (tp->t_oproc != nullptr) tp->t_oproc(tp);
    return 0;
}

static void sigio_progress(tty* tp) {
    if ((tp->t_state & TS_ASYNC) && tp->t_sigio != nullptr) pgsigio(tp->t_sigio, SIGIO, tp->t_session != nullptr);
}

void ttwakeup(tty* tp) {
    if (tp->t_rsel.sel_pid != 0) selwakeup(&tp->t_rsel);
    sigio_progress(tp);
    wakeup(tsa_hup_or_input(tp));
}

void ttwwakeup(tty* tp) {
    const bool low = tp->t_outq.c_cc <= tp->t_olowat;
    if (tp->t_wsel.sel_pid != 0 && low) selwakeup(&tp->t_wsel);
    sigio_progress(tp);
    if ((tp->t_state & (TS_SO_OCOMPLETE | TS_BUSY)) == TS_SO_OCOMPLETE && tp->t_outq.c_cc == 0) {
        tp->t_state &= ~TS_SO_OCOMPLETE;
        wakeup(tsa_ocomplete(tp));
    }
    if ((tp->t_state & TS_SO_OLOWAT) && low) {
        tp->t_state &= ~TS_SO_OLOWAT;
        wakeup(tsa_olowat(tp));
    }
}

void ttyflush(tty* tp, int rw) {
    SplGuard g(spltty);
    if (rw & FWRITE) {
        flushq(&tp->t_outq);
        tp->t_state &= ~TS_TTSTOP;
    }
    if (tp->t_stop != nullptr) tp->t_stop(tp, rw);
    if (rw & FREAD) {
        flushq(&tp->t_canq);
        flushq(&tp->t_rawq);
        tp->t_termios.c_lflag &= ~PENDIN;
        tp->t_rocount = 0;
        tp->t_rocol = 0;
        tp->t_state &= ~TS_LOCAL;
        ttwakeup(tp);
        if (tp->t_state & TS_TBLOCK) {
            if (rw & FWRITE) flushq(&tp->t_outq);
            ttyunblock(tp);
            tp->t_state &= ~TS_TBLOCK;
        }
    }
    if (rw & FWRITE) {
        flushq(&tp->t_outq);
        ttwwakeup(tp);
    }
}

void ttyblock(tty* tp) {
    tp->t_state |= TS_TBLOCK;
    const termios& t = tp->t_termios;
    if ((t.c_iflag & IXOFF) && t.c_cc[VSTOP] != VDISABLE && putc(t.c_cc[VSTOP], &tp->t_outq) != 0)
        tp->t_state &= ~TS_TBLOCK;  // no room: tried again with the next character
    ttstart(tp);
}

void ttyunblock(tty* tp) {
    tp->t_state &= ~TS_TBLOCK;
    const termios& t = tp->t_termios;
    if ((t.c_iflag & IXOFF) && t.c_cc[VSTART] != VDISABLE && putc(t.c_cc[VSTART], &tp->t_outq) != 0)
        tp->t_state |= TS_TBLOCK;
    ttstart(tp);
}

constexpr int TTMINLOWAT = 32, TTMAXLOWAT = 256, TTMINHIWAT = CBSIZE, TTMAXHIWAT = 2052;
constexpr int TTY_OUTQ_SLACK = 200;

static int speed_rate(speed_t water_speed, speed_t line_speed) {
    return static_cast<int>((water_speed == TTY_WATER_FROM_SPEED ? line_speed : water_speed) / 10);
}

void ttsetwater(tty* tp) {
    clist_alloc_cblocks(&tp->t_canq, TTYHOG, TTY_CANQ_RESERVE);

    int cps;
    if (tp->t_ispeedwat == 0) {
        cps = 512;
        tp->t_ififosize = 512;
    } else {
        cps = speed_rate(tp->t_ispeedwat, tp->t_termios.c_ispeed);
    }
    tp->t_ihiwat = cps;
    tp->t_ilowat = cps * 7 / 8;
    int x = cps + tp->t_ififosize;
    clist_alloc_cblocks(&tp->t_rawq, x, x);

    int ceiling = TTMAXHIWAT;
    if (tp->t_ospeedwat == 0) {
        cps = static_cast<int>(tp->t_termios.c_ospeed / 10);
    } else {
        cps = speed_rate(tp->t_ospeedwat, tp->t_termios.c_ospeed);
        ceiling = tp->t_ospeedwat == TTY_WATER_FROM_SPEED ? 2 * TTMAXHIWAT : 8 * TTMAXHIWAT;
    }
    tp->t_olowat = x = max(TTMINLOWAT, min(cps / 2, TTMAXLOWAT));
    x = max(TTMINHIWAT, min(x + cps, ceiling));
    tp->t_ohiwat = x = (x + CBSIZE - 1) / CBSIZE * CBSIZE;
    x = max(x, TTMAXHIWAT) + TTY_OUTQ_SLACK;
    clist_alloc_cblocks(&tp->t_outq, x, x);
}

}  // namespace rk
