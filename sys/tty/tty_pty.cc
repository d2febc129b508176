// Pseudo-terminals: a master node (ptyXX) and a slave node (ttyXX) sharing one terminal. What
// the master writes is the slave's input; what the slave's programs print the master reads,
// optionally behind a status byte (packet mode). Closing the master hangs the slave up.
// Pairs live for the system's life. Process context; queues at spltty through the discipline.
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/event/select.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "tty/tty.h"
#include "tty/ttycom.h"

namespace rk {

namespace {

constexpr int PTS_CDEV_MAJOR = 5, PTC_CDEV_MAJOR = 6;
constexpr int NPTY = 256;       // pairs that can exist
constexpr int NPTY_BOOT = 32;  // pairs made at start-up
constexpr int PTY_CHUNK = 100;
constexpr int PTY_INPUT_ROOM = TTYHOG - 2;  // raw + canonical the master may fill
constexpr int PTY_REMOTE_ROOM = TTYHOG - 1;
constexpr int PTY_SIG_MAX = 31;  // TIOCSIG sends only the classic signals
constexpr char ptyletters[] = "pqrsPQRS";
constexpr char ptynames[] = "0123456789abcdefghijklmnopqrstuv";
constexpr tcflag_t PTS_IFLAG = BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IBACKDEL;
constexpr tcflag_t PTS_OFLAG = OPOST | ONLCR;
constexpr tcflag_t PTS_LFLAG = ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN;
constexpr tcflag_t PTS_CFLAG = CREAD | CS8 | HUPCL;
constexpr speed_t PTS_SPEED = 9600;

// Mode flags.
constexpr int PF_PKT = 0x8, PF_STOPPED = 0x10, PF_REMOTE = 0x20, PF_NOSTOP = 0x40, PF_UCNTL = 0x80;

struct pt_ioctl {
    int pt_flags;
    select_info pt_selr;
    select_info pt_selw;
    uint8_t pt_send;
    uint8_t pt_ucntl;
    tty pt_tty;
    specinfo* devs;
    specinfo* devc;
    prison* pt_prison;
    uid_t pt_uid;  // who opened the master: beside the terminal's session, the user the slave admits
};

pt_ioctl* ptys[NPTY];

// Wait channels beside the discipline's.
const void* tsa_ptc_read(tty* tp) { return &tp->t_outq.c_cf; }
const void* tsa_ptc_write(tty* tp) { return &tp->t_rawq.c_cf; }
const void* tsa_pts_read(tty* tp) { return &tp->t_canq; }

pt_ioctl* pty_of(specinfo* dev) { return static_cast<pt_ioctl*>(dev->si_drv1); }
bool master_open(const tty* tp) { return tp->t_oproc != nullptr; }

extern cdevsw pts_cdevsw;
extern cdevsw ptc_cdevsw;

void ptcwakeup(tty* tp, int flag) {
    pt_ioctl* pti = static_cast<pt_ioctl*>(tp->t_sc);
    if (flag & FREAD) {
        selwakeup(&pti->pt_selr);
        wakeup(tsa_ptc_read(tp));
    }
    if (flag & FWRITE) {
        selwakeup(&pti->pt_selw);
        wakeup(tsa_ptc_write(tp));
    }
}

void ptsstart(tty* tp) {
    pt_ioctl* pti = static_cast<pt_ioctl*>(tp->t_sc);
    if (tp->t_state & TS_TTSTOP) return;
    if (pti->pt_flags & PF_STOPPED) {
        pti->pt_flags &= ~PF_STOPPED;
        pti->pt_send = TIOCPKT_START;
    }
    ptcwakeup(tp, FREAD);
}

void ptsstop(tty* tp, int flush) {
    pt_ioctl* pti = static_cast<pt_ioctl*>(tp->t_sc);
    int flag;
    if (flush == 0) {
        flush = TIOCPKT_STOP;
        pti->pt_flags |= PF_STOPPED;
    } else {
        pti->pt_flags &= ~PF_STOPPED;
    }
    pti->pt_send |= static_cast<uint8_t>(flush);
    // A read flush makes room for the master's writes; a write flush or a stop is news for its reads.
    flag = 0;
    if (flush & FREAD) flag |= FWRITE;
    if (flush & (FWRITE | TIOCPKT_STOP)) flag |= FREAD;
    ptcwakeup(tp, flag);
}

specinfo* ptyinit(int n) {
    if (n < 0 || n >= NPTY) return nullptr;
    if (ptys[n] != nullptr) return ptys[n]->devs;
    auto* pt = static_cast<pt_ioctl*>(malloc(sizeof(pt_ioctl), M_PTY, M_WAITOK | M_ZERO));
    const char l = ptyletters[n / 32], c = ptynames[n % 32];
    pt->devs = make_dev(&pts_cdevsw, n, UID_ROOT, GID_WHEEL, 0666, "tty%c%c", l, c);
    pt->devc = make_dev(&ptc_cdevsw, n, UID_ROOT, GID_WHEEL, 0666, "pty%c%c", l, c);
    pt->devs->si_drv1 = pt->devc->si_drv1 = pt;
    pt->devs->si_un.tty.si_tty = pt->devc->si_un.tty.si_tty = &pt->pt_tty;
    pt->pt_tty.t_sc = pt;
    ttyregister(&pt->pt_tty);
    ptys[n] = pt;
    return pt->devs;
}

// --- the slave

void pts_defaults(tty* tp) {
    ttychars(tp);
    tp->t_termios.c_iflag = PTS_IFLAG;
    tp->t_termios.c_oflag = PTS_OFLAG;
    tp->t_termios.c_lflag = PTS_LFLAG;
    tp->t_termios.c_cflag = PTS_CFLAG;
    tp->t_termios.c_ispeed = tp->t_termios.c_ospeed = PTS_SPEED;
}

// A slave belongs to whoever opened the master and to the session whose controlling terminal
// it is: a login daemon (root) opens the master, its child takes the slave as its terminal and
// becomes the user, who must still reach it through /dev/tty or its name. Nobody else but the
// superuser gets in.
int pts_access(const pt_ioctl* pti, proc* p) {
    cred* cr = proc_ucred(p);
    if (cr == nullptr || cr->cr_uid == 0) return 0;
    if (!master_open(&pti->pt_tty)) return EACCES;
    if (static_cast<uid_t>(cr->cr_uid) == pti->pt_uid) return 0;
    if (p->p_pgrp != nullptr && proc_session(p)->s_ttyp == &pti->pt_tty) return 0;
    return EACCES;
}

int ptsopen(specinfo* dev, int flag, int, proc* p) {
    pt_ioctl* pti = pty_of(dev);
    if (pti == nullptr) return ENXIO;
    tty* tp = &pti->pt_tty;
    if (int error = pts_access(pti, p); error != 0) return error;
    if (!(tp->t_state & TS_ISOPEN)) {
        pts_defaults(tp);
    } else if (((tp->t_state & TS_XCLUDE) && suser(p) != 0) || pti->pt_prison != p->p_prison) {
        return EBUSY;
    }
    if (master_open(tp)) (void)linesw[tp->t_line].l_modem(tp, 1);
    while (!(tp->t_state & TS_CARR_ON)) {
        if (flag & FNONBLOCK) break;
        if (int error = ttysleep(tp, tsa_carr_on(tp), TTIPRI | PCATCH, "ptsopn", 0); error != 0) return error;
    }
    int error = linesw[tp->t_line].l_open(dev, tp);
    if (error == 0) ptcwakeup(tp, FREAD | FWRITE);
    return error;
}

int ptsclose(specinfo* dev, int flag, int, proc*) {
    tty* tp = dev->si_un.tty.si_tty;
    int error = linesw[tp->t_line].l_close(tp, flag);
    ptsstop(tp, FREAD | FWRITE);
    (void)ttyclose(tp);
    return error;
}

int ptsread(specinfo* dev, uio* uio, int flag) {
    pt_ioctl* pti = pty_of(dev);
    tty* tp = &pti->pt_tty;
    if (!(pti->pt_flags & PF_REMOTE)) {
        int error = master_open(tp) ? linesw[tp->t_line].l_read(tp, uio, flag) : 0;
        ptcwakeup(tp, FWRITE);
        return error;
    }
    proc* p = curproc;
    while (tty_isbackground(p, tp)) {
        if (sigismember(&p->p_procsig->ps_sigignore, SIGTTIN) || sigismember(&p->p_sigmask, SIGTTIN) ||
            p->p_pgrp->pg_jobc == 0 || (p->p_flag & P_PARENTWAIT))
            return EIO;
        pgsignal(p->p_pgrp, SIGTTIN, 1);
        if (int error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ptsbg", 0); error != 0) return error;
    }
    while (tp->t_canq.c_cc == 0) {
        if (flag & IO_NDELAY) return EWOULDBLOCK;
        if (int error = ttysleep(tp, tsa_pts_read(tp), TTIPRI | PCATCH, "ptsin", 0); error != 0) return error;
    }
    while (tp->t_canq.c_cc > 1 && uio->uio_resid > 0)
        if (ureadc(getc(&tp->t_canq) & TTY_CHARMASK, uio) != 0) return EFAULT;
    if (tp->t_canq.c_cc == 1) (void)getc(&tp->t_canq);
    if (tp->t_canq.c_cc == 0) ptcwakeup(tp, FWRITE);
    return 0;
}

int ptswrite(specinfo* dev, uio* uio, int flag) {
    tty* tp = dev->si_un.tty.si_tty;
    if (!master_open(tp)) return EIO;
    return linesw[tp->t_line].l_write(tp, uio, flag);
}

// --- the master

int ptcopen(specinfo* dev, int, int, proc* p) {
    pt_ioctl* pti = pty_of(dev);
    if (pti == nullptr) return ENXIO;
    tty* tp = &pti->pt_tty;
    if (master_open(tp)) return EIO;
    tp->t_oproc = ptsstart;
    tp->t_stop = ptsstop;
    (void)linesw[tp->t_line].l_modem(tp, 1);
    tp->t_termios.c_lflag &= ~EXTPROC;
    pti->pt_prison = p->p_prison;
    cred* cr = proc_ucred(p);
    pti->pt_uid = cr != nullptr ? static_cast<uid_t>(cr->cr_uid) : UID_ROOT;
    pti->pt_flags = 0;
    pti->pt_send = 0;
    pti->pt_ucntl = 0;
    return 0;
}

int ptcclose(specinfo* dev, int, int, proc*) {
    tty* tp = dev->si_un.tty.si_tty;
    (void)linesw[tp->t_line].l_modem(tp, 0);
    if (tp->t_state & TS_ISOPEN) {
        tp->t_state &= ~(TS_CARR_ON | TS_CONNECTED);
        tp->t_state |= TS_ZOMBIE;
        ttyflush(tp, FREAD | FWRITE);
    }
    tp->t_oproc = nullptr;
    return 0;
}

// A status or control byte for the reader; 0 when there was none, ENOIOCTL to go on.
int ptc_pending_byte(pt_ioctl* pti, tty* tp, uio* uio) {
    if ((pti->pt_flags & PF_PKT) && pti->pt_send != 0) {
        if (int error = ureadc(pti->pt_send, uio); error != 0) return error;
        if (pti->pt_send & TIOCPKT_IOCTL) {
            int cc = min(uio->uio_resid, static_cast<int>(sizeof(termios)));
            if (int error = uiomove(&tp->t_termios, cc, uio); error != 0) return error;
        }
        pti->pt_send = 0;
        return 0;
    }
    if ((pti->pt_flags & PF_UCNTL) && pti->pt_ucntl != 0) {
        if (int error = ureadc(pti->pt_ucntl, uio); error != 0) return error;
        pti->pt_ucntl = 0;
        return 0;
    }
    return ENOIOCTL;
}

int ptcread(specinfo* dev, uio* uio, int flag) {
    pt_ioctl* pti = pty_of(dev);
    tty* tp = &pti->pt_tty;
    for (;;) {
        if (tp->t_state & TS_ISOPEN) {
            if (int error = ptc_pending_byte(pti, tp, uio); error != ENOIOCTL) return error;
            if (tp->t_outq.c_cc > 0 && !(tp->t_state & TS_TTSTOP)) break;
        }
        if (!(tp->t_state & TS_CONNECTED)) return 0;
        if (flag & IO_NDELAY) return EWOULDBLOCK;
        if (int error = tsleep(tsa_ptc_read(tp), TTIPRI | PCATCH, "ptcin", 0); error != 0) return error;
    }
    int error = 0;
    if (pti->pt_flags & (PF_PKT | PF_UCNTL)) error = ureadc(0, uio);
    while (uio->uio_resid > 0 && error == 0) {
        uint8_t buf[PTY_CHUNK];
        int cc = q_to_b(&tp->t_outq, buf, min(uio->uio_resid, PTY_CHUNK));
        if (cc <= 0) break;
        error = uiomove(buf, cc, uio);
    }
    ttwwakeup(tp);
    return error;
}

bool input_full(const tty* tp) {
    return tp->t_rawq.c_cc + tp->t_canq.c_cc >= PTY_INPUT_ROOM &&
           (tp->t_canq.c_cc > 0 || !(tp->t_termios.c_iflag & ICRNL));
}

// Remote mode: whole lines straight onto the canonical queue behind a terminator.
// Returns ENOIOCTL when the master must wait.
int ptc_write_remote(tty* tp, uio* uio, uint8_t* buf, int& cc) {
    if (tp->t_canq.c_cc > 0) return ENOIOCTL;
    while ((uio->uio_resid > 0 || cc > 0) && tp->t_canq.c_cc < PTY_REMOTE_ROOM) {
        if (cc == 0) {
            cc = min(min(uio->uio_resid, PTY_CHUNK), PTY_REMOTE_ROOM - tp->t_canq.c_cc);
            if (int error = uiomove(buf, cc, uio); error != 0) {
                cc = 0;
                return error;
            }
            if (!(tp->t_state & TS_ISOPEN)) {
                uio->uio_resid += cc;
                cc = 0;
                return EIO;
            }
        }
        int left = b_to_q(buf, cc, &tp->t_canq);
        if (left > 0) memmove(buf, buf + (cc - left), left);
        cc = left;
        if (left > 0) break;
    }
    (void)putc(0, &tp->t_canq);
    ttwakeup(tp);
    wakeup(tsa_pts_read(tp));
    return 0;
}

int ptcwrite(specinfo* dev, uio* uio, int flag) {
    pt_ioctl* pti = pty_of(dev);
    tty* tp = &pti->pt_tty;
    uint8_t buf[PTY_CHUNK];
    uint8_t* cp = buf;
    int cc = 0, cnt = 0, error = 0;
    for (;;) {
        bool block = !(tp->t_state & TS_ISOPEN);
        if (!block && (pti->pt_flags & PF_REMOTE)) {
            error = ptc_write_remote(tp, uio, buf, cc);
            if (error != ENOIOCTL) break;
            block = true;
            error = 0;
        }
        while (!block && (uio->uio_resid > 0 || cc > 0)) {
            if (cc == 0) {
                cc = min(uio->uio_resid, PTY_CHUNK);
                cp = buf;
                if ((error = uiomove(cp, cc, uio)) != 0) {
                    cc = 0;
                    break;
                }
                if (!(tp->t_state & TS_ISOPEN)) {
                    error = EIO;
                    break;
                }
            }
            while (cc > 0) {
                if (input_full(tp)) {
                    wakeup(tsa_hup_or_input(tp));
                    block = true;
                    break;
                }
                (void)linesw[tp->t_line].l_rint(*cp++, tp);
                cnt++;
                cc--;
            }
        }
        if (!block || error != 0) break;
        if (!(tp->t_state & TS_CONNECTED)) {
            error = EIO;
            break;
        }
        if (flag & IO_NDELAY) {
            if (cnt == 0) error = EWOULDBLOCK;
            break;
        }
        if ((error = tsleep(tsa_ptc_write(tp), TTOPRI | PCATCH, "ptcout", 0)) != 0) break;
    }
    uio->uio_resid += cc;
    return error;
}

int ptcpoll(specinfo* dev, int events, proc* p) {
    pt_ioctl* pti = pty_of(dev);
    tty* tp = &pti->pt_tty;
    if (!(tp->t_state & TS_CONNECTED)) return seltrue(dev, events, p) | POLLHUP;
    SplGuard g(spltty);
    int revents = 0;
    const bool open = (tp->t_state & TS_ISOPEN) != 0;
    if ((events & (POLLIN | POLLRDNORM)) && open &&
        ((tp->t_outq.c_cc > 0 && !(tp->t_state & TS_TTSTOP)) || ((pti->pt_flags & PF_PKT) && pti->pt_send) ||
         ((pti->pt_flags & PF_UCNTL) && pti->pt_ucntl)))
        revents |= events & (POLLIN | POLLRDNORM);
    if ((events & POLLOUT) && open) {
        if (pti->pt_flags & PF_REMOTE) {
            if (tp->t_canq.c_cc == 0) revents |= POLLOUT;
        } else if (tp->t_rawq.c_cc + tp->t_canq.c_cc < PTY_INPUT_ROOM ||
                   (tp->t_canq.c_cc == 0 && (tp->t_termios.c_iflag & ICRNL))) {
            revents |= POLLOUT;
        }
    }
    if (!(tp->t_state & TS_CARR_ON)) revents |= POLLHUP;
    if (revents == 0) {
        if (events & (POLLIN | POLLRDNORM)) selrecord(p, &pti->pt_selr);
        if (events & POLLOUT) selrecord(p, &pti->pt_selw);
    }
    return revents;
}

// --- ioctls on either side

bool sets_modes(u_long cmd) {
    switch (cmd) {
    case TIOCSETA: case TIOCSETAW: case TIOCSETAF: case TIOCSETP: case TIOCSETN: case TIOCSETC:
    case TIOCSLTC: case TIOCLBIS: case TIOCLBIC: case TIOCLSET:
        return true;
    default:
        return false;
    }
}

int ptc_only_ioctl(pt_ioctl* pti, tty* tp, u_long cmd, caddr_t data) {
    int on = *reinterpret_cast<int*>(data);
    switch (cmd) {
    case TIOCGPGRP:
        *reinterpret_cast<int*>(data) = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : 0;
        return 0;
    case TIOCPKT:
        if (on) {
            if (pti->pt_flags & PF_UCNTL) return EINVAL;
            pti->pt_flags |= PF_PKT;
        } else {
            pti->pt_flags &= ~PF_PKT;
        }
        return 0;
    case TIOCUCNTL:
        if (on) {
            if (pti->pt_flags & PF_PKT) return EINVAL;
            pti->pt_flags |= PF_UCNTL;
        } else {
            pti->pt_flags &= ~PF_UCNTL;
        }
        return 0;
    case TIOCREMOTE:
        if (on) pti->pt_flags |= PF_REMOTE; else pti->pt_flags &= ~PF_REMOTE;
        ttyflush(tp, FREAD | FWRITE);
        return 0;
    default: break;
    }
    if (!(tp->t_state & TS_ISOPEN)) return EAGAIN;
    if (cmd == TIOCSETD || cmd == TIOCSETA || cmd == TIOCSETAW || cmd == TIOCSETAF || cmd == TIOCSETP ||
        cmd == TIOCSETN)
        ndflush(&tp->t_outq, tp->t_outq.c_cc);
    if (cmd == TIOCSIG) {
        if (on <= 0 || on > PTY_SIG_MAX) return EINVAL;
        if (!(tp->t_termios.c_lflag & NOFLSH)) ttyflush(tp, FREAD | FWRITE);
        pgsignal(tp->t_pgrp, on, 1);
        if (on == SIGINFO && !(tp->t_termios.c_lflag & NOKERNINFO)) ttyinfo(tp);
        return 0;
    }
    return ENOIOCTL;
}

void report_flow_control(pt_ioctl* pti, tty* tp) {
    const termios& t = tp->t_termios;
    const bool stop = (t.c_iflag & IXON) && t.c_cc[VSTOP] == 19 && t.c_cc[VSTART] == 17;
    if ((pti->pt_flags & PF_NOSTOP) && stop) {
        pti->pt_send = static_cast<uint8_t>((pti->pt_send & ~TIOCPKT_NOSTOP) | TIOCPKT_DOSTOP);
        pti->pt_flags &= ~PF_NOSTOP;
        ptcwakeup(tp, FREAD);
    } else if (!(pti->pt_flags & PF_NOSTOP) && !stop) {
        pti->pt_send = static_cast<uint8_t>((pti->pt_send & ~TIOCPKT_DOSTOP) | TIOCPKT_NOSTOP);
        pti->pt_flags |= PF_NOSTOP;
        ptcwakeup(tp, FREAD);
    }
}

int ptyioctl(specinfo* dev, u_long cmd, caddr_t data, int flag, proc* p) {
    pt_ioctl* pti = pty_of(dev);
    tty* tp = &pti->pt_tty;
    if (major(dev) == PTC_CDEV_MAJOR)
        if (int error = ptc_only_ioctl(pti, tp, cmd, data); error != ENOIOCTL) return error;
    if (cmd == TIOCEXT) {
        bool on = *reinterpret_cast<int*>(data) != 0;
        bool was = (tp->t_termios.c_lflag & EXTPROC) != 0;
        if ((pti->pt_flags & PF_PKT) && (on || was)) {
            pti->pt_send |= TIOCPKT_IOCTL;
            ptcwakeup(tp, FREAD);
        }
        if (on) tp->t_termios.c_lflag |= EXTPROC; else tp->t_termios.c_lflag &= ~EXTPROC;
        return 0;
    }
    int error = linesw[tp->t_line].l_ioctl(tp, cmd, data, flag, p);
    if (error == ENOIOCTL) error = ttioctl(tp, cmd, data, flag);
    if (error == ENOIOCTL) {
        if ((pti->pt_flags & PF_UCNTL) && tioc_is_ucntl(cmd)) {
            if (cmd & 0xff) {
                pti->pt_ucntl = static_cast<uint8_t>(cmd & 0xff);
                ptcwakeup(tp, FREAD);
            }
            return 0;
        }
        error = ENOTTY;
    }
    if ((tp->t_termios.c_lflag & EXTPROC) && (pti->pt_flags & PF_PKT) && sets_modes(cmd)) {
        pti->pt_send |= TIOCPKT_IOCTL;
        ptcwakeup(tp, FREAD);
    }
    report_flow_control(pti, tp);
    return error;
}

cdevsw pts_cdevsw = {
    ptsopen, ptsclose, ptsread, ptswrite, ptyioctl, ttypoll, nommap, nostrategy,
    "pts", PTS_CDEV_MAJOR, nodump, nopsize, D_TTY, -1,
};
cdevsw ptc_cdevsw = {
    ptcopen, ptcclose, ptcread, ptcwrite, ptyioctl, ptcpoll, nommap, nostrategy,
    "ptc", PTC_CDEV_MAJOR, nodump, nopsize, D_TTY, -1,
};

// The pair a five-character name "ptyXY" or "ttyXY" stands for, or -1.
int pty_name_unit(const char* name) {
    if ((strncmp(name, "pty", 3) != 0 && strncmp(name, "tty", 3) != 0) || name[3] == '\0' || name[4] == '\0' ||
        name[5] != '\0')
        return -1;
    const char* l = strchr(ptyletters, name[3]);
    const char* c = strchr(ptynames, name[4]);
    if (l == nullptr || c == nullptr) return -1;
    return static_cast<int>(l - ptyletters) * 32 + static_cast<int>(c - ptynames);
}

// Pairs past the boot set appear on the first lookup of either name.
specinfo* pty_make_dev(const char* name) {
    int n = pty_name_unit(name);
    return n < 0 ? nullptr : ptyinit(n);
}

void ptc_drvinit(void*) {
    if (cdevsw_add(&pts_cdevsw) != 0 || cdevsw_add(&ptc_cdevsw) != 0) {
        printf("pty: no device switch\n");
        return;
    }
    for (int n = 0; n < NPTY_BOOT; n++) (void)ptyinit(n);
    dev_maker_add("pty", pty_make_dev);
    dev_maker_add("tty", pty_make_dev);
}
SYSINIT(ptcdev, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + PTC_CDEV_MAJOR, ptc_drvinit, nullptr);

}  // namespace

}  // namespace rk
