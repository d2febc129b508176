// Terminal ioctls: the job-control rule for commands that change the terminal, termios
// settings with their drains and canonical-mode switches, the controlling terminal, the
// foreground group and the console redirection. Unknown commands go to the old interface.
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/sigio.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "tty/cons.h"
#include "tty/tty.h"
#include "tty/ttycom.h"

namespace rk {

namespace {

bool is_background_cmd(u_long cmd) {
    switch (cmd) {
    case TIOCHPCL: case TIOCEXCL: case TIOCNXCL: case TIOCFLUSH: case TIOCSETA: case TIOCSETAW:
    case TIOCSETAF: case TIOCSETD: case TIOCSDRAINWAIT: case TIOCDRAIN: case TIOCSCTTY:
    case TIOCCONS: case TIOCSTAT: case TIOCSTART: case TIOCSTOP: case TIOCSTI: case TIOCSPGRP:
    case TIOCSWINSZ: case OTIOCSETD: case TIOCSETP: case TIOCSETN: case TIOCSETC: case TIOCSLTC:
    case TIOCLSET: case TIOCLBIC: case TIOCLBIS: case TIOCCBRK: case TIOCSBRK:
        return true;
    default:
        return false;
    }
}

// A background process changing its terminal is stopped by SIGTTOU unless it opted out.
int background_ioctl(tty* tp, proc* p) {
    while (tty_isbackground(p, tp) && !(p->p_flag & P_PARENTWAIT) &&
           !sigismember(&p->p_procsig->ps_sigignore, SIGTTOU) && !sigismember(&p->p_sigmask, SIGTTOU)) {
        if (p->p_pgrp->pg_jobc == 0) return EIO;
        pgsignal(p->p_pgrp, SIGTTOU, 1);
        if (int error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybg1", 0); error != 0) return error;
    }
    return 0;
}

// Canonical mode switched: pending input is edited again, or lines become raw input.
void switch_canonical(tty* tp, const termios& t, u_long cmd) {
    if (((t.c_lflag ^ tp->t_termios.c_lflag) & ICANON) == 0 || cmd == TIOCSETAF) return;
    if (t.c_lflag & ICANON) {
        tp->t_termios.c_lflag |= PENDIN;
    } else {
        if (tp->t_rawq.c_cbreserved > 0 && tp->t_canq.c_cbreserved > 0) {
            catq(&tp->t_rawq, &tp->t_canq);
            catq(&tp->t_canq, &tp->t_rawq);
        }
        tp->t_termios.c_lflag &= ~PENDIN;
    }
    ttwakeup(tp);
}

int set_termios(tty* tp, u_long cmd, const termios* tin) {
    termios t = *tin;
    if (t.c_ispeed == 0) t.c_ispeed = t.c_ospeed;
    if (t.c_ispeed == 0) t.c_ispeed = tp->t_termios.c_ospeed;
    if (t.c_ispeed == 0) return EINVAL;
    SplGuard g(spltty);
    if (cmd == TIOCSETAW || cmd == TIOCSETAF) {
        if (int error = ttywait(tp); error != 0) return error;
        if (cmd == TIOCSETAF) ttyflush(tp, FREAD);
    }
    if (!(t.c_cflag & CIGNORE)) {
        if (tp->t_param != nullptr)
            if (int error = tp->t_param(tp, &t); error != 0) return error;
        if ((t.c_cflag & CLOCAL) && !(tp->t_termios.c_cflag & CLOCAL)) {
            tp->t_state &= ~TS_ZOMBIE;
            wakeup(tsa_carr_on(tp));
            ttwakeup(tp);
            ttwwakeup(tp);
        }
        if (((tp->t_state & TS_CARR_ON) || (t.c_cflag & CLOCAL)) && !(tp->t_state & TS_ZOMBIE))
            tp->t_state |= TS_CONNECTED;
        else
            tp->t_state &= ~TS_CONNECTED;
        tp->t_termios.c_cflag = t.c_cflag;
        tp->t_termios.c_ispeed = t.c_ispeed;
        if (t.c_ospeed != 0) tp->t_termios.c_ospeed = t.c_ospeed;
        ttsetwater(tp);
    }
    switch_canonical(tp, t, cmd);
    tp->t_termios.c_iflag = t.c_iflag;
    tp->t_termios.c_oflag = t.c_oflag;
    t.c_lflag = (t.c_lflag & ~EXTPROC) | (tp->t_termios.c_lflag & EXTPROC);
    tp->t_termios.c_lflag = t.c_lflag | (tp->t_termios.c_lflag & PENDIN);
    if (t.c_cc[VMIN] != tp->t_termios.c_cc[VMIN] || t.c_cc[VTIME] != tp->t_termios.c_cc[VTIME]) ttwakeup(tp);
    memcpy(tp->t_termios.c_cc, t.c_cc, sizeof t.c_cc);
    return 0;
}

int set_ctty(tty* tp, proc* p) {
    session* s = proc_session(p);
    if (s->s_leader != p || ((s->s_ttyvp != nullptr || tp->t_session != nullptr) && tp->t_session != s))
        return EPERM;
    tp->t_session = s;
    tp->t_pgrp = p->p_pgrp;
    s->s_ttyp = tp;
    p->p_flag |= P_CTTY;
    return 0;
}

int set_console(tty* tp, int on, proc* p) {
    if (on) {
        // Taking every console message is the superuser's to decide.
        if (int error = suser(p); error != 0) return error;
        if (constty != nullptr && constty != tp &&
            (constty->t_state & (TS_CONNECTED | TS_ISOPEN)) == (TS_CONNECTED | TS_ISOPEN))
            return EBUSY;
        constty = tp;
    } else if (tp == constty) {
        constty = nullptr;
    }
    return 0;
}

int set_pgrp(tty* tp, proc* p, pid_t id) {
    if (!tty_isctty(p, tp)) return ENOTTY;
    pgrp* pg = pgfind(id);
    if (pg == nullptr || pg->pg_session != tp->t_session) return EPERM;
    tp->t_pgrp = pg;
    return 0;
}

int set_discipline(tty* tp, int t, int flag) {
    if (static_cast<unsigned>(t) >= static_cast<unsigned>(nlinesw)) return ENXIO;
    if (t == tp->t_line) return 0;
    specinfo* dev = udev2dev(tp->t_dev, UDEV_CHR);
    SplGuard g(spltty);
    (void)linesw[tp->t_line].l_close(tp, flag);
    if (int error = linesw[t].l_open(dev, tp); error != 0) {
        (void)linesw[tp->t_line].l_open(dev, tp);
        return error;
    }
    tp->t_line = t;
    return 0;
}

int simulate_input(tty* tp, proc* p, int flag, uint8_t c) {
    if (!(flag & FREAD) && suser(p) != 0) return EPERM;
    if (!tty_isctty(p, tp) && suser(p) != 0) return EACCES;
    SplGuard g(spltty);
    (void)linesw[tp->t_line].l_rint(c, tp);
    return 0;
}

// The commands that only read the terminal or set bits; ENOIOCTL when not one of them.
int simple_ioctl(tty* tp, u_long cmd, void* data, proc* p) {
    int* ip = static_cast<int*>(data);
    switch (cmd) {
    case FIOASYNC: {
        SplGuard g(spltty);
        if (*ip) tp->t_state |= TS_ASYNC; else tp->t_state &= ~TS_ASYNC;
        return 0;
    }
    case FIONBIO: return 0;
    case FIONREAD: {
        SplGuard g(spltty);
        *ip = ttnread(tp);
        return 0;
    }
    case FIOSETOWN:
        if (tp->t_session != nullptr && !tty_isctty(p, tp)) return ENOTTY;
        return fsetown(*ip, &tp->t_sigio);
    case FIOGETOWN:
        if (tp->t_session != nullptr && !tty_isctty(p, tp)) return ENOTTY;
        *ip = fgetown(tp->t_sigio);
        return 0;
    case TIOCGETA: memcpy(data, &tp->t_termios, sizeof(termios)); return 0;
    case TIOCGETD: *ip = tp->t_line; return 0;
    case TIOCGDRAINWAIT: *ip = tp->t_timeout / hz; return 0;
    case TIOCOUTQ: *ip = tp->t_outq.c_cc; return 0;
    case TIOCGPGRP:
        if (!tty_isctty(p, tp)) return ENOTTY;
        *ip = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : TTY_NOPGRP;
        return 0;
    case TIOCGWINSZ: memcpy(data, &tp->t_winsize, sizeof(winsize)); return 0;
    default: return ENOIOCTL;
    }
}

}  // namespace

int ttioctl(tty* tp, u_long cmd, void* data, int flag) {
    proc* p = curproc;
    if (int error = simple_ioctl(tp, cmd, data, p); error != ENOIOCTL) return error;
    if (is_background_cmd(cmd))
        if (int error = background_ioctl(tp, p); error != 0) return error;
    int* ip = static_cast<int*>(data);
    switch (cmd) {
    case TIOCHPCL: {
        SplGuard g(spltty);
        tp->t_termios.c_cflag |= HUPCL;
        return 0;
    }
    case TIOCEXCL: tp->t_state |= TS_XCLUDE; return 0;
    case TIOCNXCL: tp->t_state &= ~TS_XCLUDE; return 0;
    case TIOCFLUSH: {
        int rw = *ip == 0 ? FREAD | FWRITE : *ip & (FREAD | FWRITE);
        ttyflush(tp, rw);
        return 0;
    }
    case TIOCSETA: case TIOCSETAW: case TIOCSETAF: return set_termios(tp, cmd, static_cast<termios*>(data));
    case TIOCSETD: return set_discipline(tp, *ip, flag);
    case TIOCSDRAINWAIT:
        if (int error = suser(p); error != 0) return error;
        if (*ip < 0 || *ip > INT32_MAX / hz) return EINVAL;
        tp->t_timeout = *ip * hz;
        wakeup(tsa_ocomplete(tp));
        wakeup(tsa_olowat(tp));
        return 0;
    case TIOCDRAIN: return ttywait(tp);
    case TIOCSCTTY: return set_ctty(tp, p);
    case TIOCCONS: return set_console(tp, *ip, p);
    case TIOCSTAT: {
        SplGuard g(spltty);
        ttyinfo(tp);
        return 0;
    }
    case TIOCSTART: {
        SplGuard g(spltty);
        if ((tp->t_state & TS_TTSTOP) || (tp->t_termios.c_lflag & FLUSHO)) {
            tp->t_state &= ~TS_TTSTOP;
            tp->t_termios.c_lflag &= ~FLUSHO;
            ttstart(tp);
        }
        return 0;
    }
    case TIOCSTOP: {
        SplGuard g(spltty);
        if (!(tp->t_state & TS_TTSTOP)) {
            tp->t_state |= TS_TTSTOP;
            if (tp->t_stop != nullptr) tp->t_stop(tp, 0);
        }
        return 0;
    }
    case TIOCSTI: return simulate_input(tp, p, flag, *static_cast<uint8_t*>(data));
    case TIOCSPGRP: return set_pgrp(tp, p, *ip);
    case TIOCSWINSZ:
        if (memcmp(&tp->t_winsize, data, sizeof(winsize)) != 0) {
            memcpy(&tp->t_winsize, data, sizeof(winsize));
            pgsignal(tp->t_pgrp, SIGWINCH, 1);
        }
        return 0;
    default: return ttcompat(tp, cmd, static_cast<caddr_t>(data), flag);
    }
}

}  // namespace rk
