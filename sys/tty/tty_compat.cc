// The old terminal interface: its mode word, character tables and speed codes translated onto
// a copy of the termios state, which ttioctl then applies with all its checks.
#include "tty/tty_compat.h"

#include "kern/errno.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "tty/tty.h"
#include "tty/ttycom.h"

namespace rk {

int ttydebug;
SYSCTL_INT(_debug, OID_AUTO, ttydebug, CTLFLAG_RW, &ttydebug, 0);

const int compatspcodes[NSPCODES] = {0,    50,   75,   110,  134,  150,   200,   300,   600,
                                     1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

namespace {

struct speedtab {
    int sp_speed;
    int sp_code;
};
constexpr speedtab compatspeeds[] = {
    {115200, 17}, {57600, 16}, {38400, 15}, {19200, 14}, {9600, 13}, {4800, 12}, {2400, 11},
    {1800, 10},   {1200, 9},   {600, 8},    {300, 7},    {200, 6},   {150, 5},   {134, 4},
    {110, 3},     {75, 2},     {50, 1},     {0, 0},      {-1, -1},
};

constexpr tcflag_t LOCAL_COPIED = ECHO | TOSTOP | FLUSHO | PENDIN | NOFLSH;

// Size, parity stripping and post-processing from pass8, literal output and raw.
void set_size_and_post(termios* t, int flags) {
    t->c_oflag |= OPOST;
    t->c_iflag |= ISTRIP;
    if (flags & (OLD_PASS8 | OLD_LITOUT | OLD_RAW)) {
        bool exact_pass8_anyp = (flags & (OLD_PASS8 | OLD_ANYP | OLD_RAW)) == (OLD_PASS8 | OLD_ANYP);
        if ((flags & (OLD_PASS8 | OLD_RAW)) && !exact_pass8_anyp) t->c_iflag &= ~ISTRIP;
        t->c_cflag = (t->c_cflag & ~(CSIZE | PARENB)) | CS8;
        if (flags & (OLD_LITOUT | OLD_RAW)) t->c_oflag &= ~OPOST;
    } else {
        t->c_cflag = (t->c_cflag & ~CSIZE) | CS7 | PARENB;
    }
}

}  // namespace

int ttcompatspeedtab(int speed) {
    if (speed == 0) return 0;
    for (const speedtab* sp = compatspeeds; sp->sp_speed != -1; sp++)
        if (sp->sp_speed <= speed) return sp->sp_code;
    return 1;
}

int ttcompatgetflags(const termios* t) {
    const tcflag_t iflag = t->c_iflag, lflag = t->c_lflag, oflag = t->c_oflag, cflag = t->c_cflag;
    int flags = 0;
    if (iflag & IXOFF) flags |= OLD_TANDEM;
    if ((iflag & ICRNL) || (oflag & ONLCR)) flags |= OLD_CRMOD;
    const bool eight_none = (cflag & CSIZE) == CS8 && !(cflag & PARENB);
    if ((cflag & CSIZE) == CS8) {
        flags |= OLD_PASS8;
        if (iflag & ISTRIP) flags |= OLD_ANYP;
    } else if (cflag & PARENB) {
        if (!(iflag & INPCK)) flags |= OLD_ANYP;
        else flags |= (cflag & PARODD) ? OLD_ODDP : OLD_EVENP;
    }
    if (!(lflag & ICANON)) {
        if ((iflag & (IXON | ISTRIP | INPCK)) || (lflag & (ISIG | IEXTEN)) || !eight_none)
            flags |= OLD_CBREAK;
        else
            flags |= OLD_RAW;
    }
    if (!(flags & OLD_RAW) && !(oflag & OPOST) && eight_none) flags |= OLD_LITOUT;
    if (cflag & MDMBUF) flags |= OLD_MDMBUF;
    if (!(cflag & HUPCL)) flags |= OLD_NOHANG;
    if (oflag & OXTABS) flags |= OLD_XTABS;
    if (lflag & ECHOE) flags |= OLD_CRTERA | OLD_CRTBS;
    if (lflag & ECHOKE) flags |= OLD_CRTKIL | OLD_CRTBS;
    if (lflag & ECHOPRT) flags |= OLD_PRTERA;
    if (lflag & ECHOCTL) flags |= OLD_CTLECH;
    if (!(iflag & IXANY)) flags |= OLD_DECCTQ;
    flags |= static_cast<int>(lflag & LOCAL_COPIED);
    if (ttydebug) printf("getflags: %x\n", flags);
    return flags;
}

void ttcompatsetflags(int flags, termios* t) {
    if (flags & OLD_RAW) {
        t->c_iflag = IGNBRK;
        t->c_lflag &= ~(ECHOCTL | ISIG | ICANON | IEXTEN);
    } else {
        if (flags & OLD_XTABS) t->c_oflag |= OXTABS; else t->c_oflag &= ~OXTABS;
        t->c_iflag &= ~(PARMRK | IGNPAR | IGNCR | INLCR);
        t->c_iflag |= BRKINT | IXON | IMAXBEL;
        t->c_lflag |= ISIG | IEXTEN | ECHOCTL;
        if (flags & OLD_CBREAK) t->c_lflag &= ~ICANON; else t->c_lflag |= ICANON;
        if (flags & OLD_CRMOD) {
            t->c_oflag |= ONLCR;
            t->c_iflag |= ICRNL;
        } else {
            t->c_oflag &= ~ONLCR;
            t->c_iflag &= ~ICRNL;
        }
    }
    set_size_and_post(t, flags);
    switch (flags & OLD_ANYP) {
    case OLD_EVENP: t->c_iflag |= INPCK; t->c_cflag &= ~PARODD; break;
    case OLD_ODDP: t->c_iflag |= INPCK; t->c_cflag |= PARODD; break;
    default: t->c_iflag &= ~INPCK; break;
    }
    if (flags & OLD_TANDEM) t->c_iflag |= IXOFF; else t->c_iflag &= ~IXOFF;
    if (flags & OLD_DECCTQ) t->c_iflag &= ~IXANY; else t->c_iflag |= IXANY;
    if (flags & OLD_ECHO) t->c_lflag |= ECHO; else t->c_lflag &= ~ECHO;
}

void ttcompatsetlflags(int flags, termios* t) {
    if (flags & OLD_CRTERA) t->c_lflag |= ECHOE; else t->c_lflag &= ~ECHOE;
    t->c_iflag &= ~(IXOFF | INLCR | IGNCR | PARMRK | IGNPAR);
    if (flags & OLD_TANDEM) t->c_iflag |= IXOFF;
    if (flags & OLD_DECCTQ) t->c_iflag &= ~IXANY; else t->c_iflag |= IXANY;
    if (flags & OLD_MDMBUF) t->c_cflag |= MDMBUF; else t->c_cflag &= ~MDMBUF;
    if (flags & OLD_CRTKIL) t->c_lflag |= ECHOKE; else t->c_lflag &= ~ECHOKE;
    if (flags & OLD_PRTERA) t->c_lflag |= ECHOPRT; else t->c_lflag &= ~ECHOPRT;
    if (flags & OLD_CTLECH) t->c_lflag |= ECHOCTL; else t->c_lflag &= ~ECHOCTL;
    t->c_lflag = (t->c_lflag & ~(TOSTOP | FLUSHO | PENDIN | NOFLSH)) |
                 (static_cast<tcflag_t>(flags) & (TOSTOP | FLUSHO | PENDIN | NOFLSH));
    if (flags & OLD_NOHANG) t->c_cflag &= ~HUPCL; else t->c_cflag |= HUPCL;
    set_size_and_post(t, flags);
}

namespace {

int speed_of(int code, speed_t current) {
    return ttcompatspeedtab(static_cast<int>(current)) == code ? static_cast<int>(current) : compatspcodes[code];
}

int setp(tty* tp, const sgttyb* sg, termios* t) {
    if (sg->sg_ispeed < 0 || sg->sg_ispeed >= NSPCODES || sg->sg_ospeed < 0 || sg->sg_ospeed >= NSPCODES)
        return EINVAL;
    t->c_ispeed = static_cast<speed_t>(speed_of(sg->sg_ispeed, tp->t_termios.c_ispeed));
    t->c_ospeed = static_cast<speed_t>(speed_of(sg->sg_ospeed, tp->t_termios.c_ospeed));
    t->c_cc[VERASE] = static_cast<cc_t>(sg->sg_erase);
    t->c_cc[VKILL] = static_cast<cc_t>(sg->sg_kill);
    tp->t_flags = (tp->t_flags & ~0xffff) | (sg->sg_flags & 0xffff);
    ttcompatsetflags(tp->t_flags, t);
    return 0;
}

void getp(tty* tp, sgttyb* sg) {
    const termios& t = tp->t_termios;
    int ocode = ttcompatspeedtab(static_cast<int>(t.c_ospeed));
    sg->sg_ospeed = static_cast<int8_t>(ocode);
    sg->sg_ispeed = static_cast<int8_t>(t.c_ispeed == 0 ? ocode : ttcompatspeedtab(static_cast<int>(t.c_ispeed)));
    sg->sg_erase = static_cast<int8_t>(t.c_cc[VERASE]);
    sg->sg_kill = static_cast<int8_t>(t.c_cc[VKILL]);
    tp->t_flags = ttcompatgetflags(&t);
    sg->sg_flags = static_cast<int16_t>(tp->t_flags);
}

// Commands that read or change the local word, then apply it.
int local_word(tty* tp, u_long cmd, int* ip, termios* t) {
    switch (cmd) {
    case TIOCLSET: tp->t_flags = (tp->t_flags & 0xffff) | (*ip << 16); break;
    case TIOCLBIC:
    case TIOCLBIS: {
        tp->t_flags = (ttcompatgetflags(&tp->t_termios) & ~0xffff) | (tp->t_flags & 0xffff);
        if (cmd == TIOCLBIS) tp->t_flags |= *ip << 16; else tp->t_flags &= ~(*ip << 16);
        break;
    }
    default: return ENOIOCTL;
    }
    ttcompatsetlflags(tp->t_flags, t);
    return ttioctl(tp, TIOCSETA, t, 0);
}

}  // namespace

int ttcompat(tty* tp, u_long cmd, caddr_t data, int flag) {
    termios t = tp->t_termios;
    int* ip = reinterpret_cast<int*>(data);
    cc_t* cc = t.c_cc;
    switch (cmd) {
    case TIOCGETP: getp(tp, reinterpret_cast<sgttyb*>(data)); return 0;
    case TIOCSETP:
    case TIOCSETN: {
        if (int error = setp(tp, reinterpret_cast<sgttyb*>(data), &t); error != 0) return error;
        return ttioctl(tp, cmd == TIOCSETP ? TIOCSETAF : TIOCSETA, &t, flag);
    }
    case TIOCGETC: {
        auto* tc = reinterpret_cast<tchars*>(data);
        const cc_t* c = tp->t_termios.c_cc;
        *tc = {static_cast<int8_t>(c[VINTR]), static_cast<int8_t>(c[VQUIT]), static_cast<int8_t>(c[VSTART]),
               static_cast<int8_t>(c[VSTOP]), static_cast<int8_t>(c[VEOF]), static_cast<int8_t>(c[VEOL])};
        return 0;
    }
    case TIOCSETC: {
        auto* tc = reinterpret_cast<tchars*>(data);
        cc[VINTR] = static_cast<cc_t>(tc->t_intrc);
        cc[VQUIT] = static_cast<cc_t>(tc->t_quitc);
        cc[VSTART] = static_cast<cc_t>(tc->t_startc);
        cc[VSTOP] = static_cast<cc_t>(tc->t_stopc);
        cc[VEOF] = static_cast<cc_t>(tc->t_eofc);
        cc[VEOL] = static_cast<cc_t>(tc->t_brkc);
        if (static_cast<cc_t>(tc->t_brkc) == VDISABLE) cc[VEOL2] = VDISABLE;
        return ttioctl(tp, TIOCSETA, &t, flag);
    }
    case TIOCGLTC: {
        auto* lt = reinterpret_cast<ltchars*>(data);
        const cc_t* c = tp->t_termios.c_cc;
        *lt = {static_cast<int8_t>(c[VSUSP]), static_cast<int8_t>(c[VDSUSP]), static_cast<int8_t>(c[VREPRINT]),
               static_cast<int8_t>(c[VDISCARD]), static_cast<int8_t>(c[VWERASE]), static_cast<int8_t>(c[VLNEXT])};
        return 0;
    }
    case TIOCSLTC: {
        auto* lt = reinterpret_cast<ltchars*>(data);
        cc[VSUSP] = static_cast<cc_t>(lt->t_suspc);
        cc[VDSUSP] = static_cast<cc_t>(lt->t_dsuspc);
        cc[VREPRINT] = static_cast<cc_t>(lt->t_rprntc);
        cc[VDISCARD] = static_cast<cc_t>(lt->t_flushc);
        cc[VWERASE] = static_cast<cc_t>(lt->t_werasc);
        cc[VLNEXT] = static_cast<cc_t>(lt->t_lnextc);
        return ttioctl(tp, TIOCSETA, &t, flag);
    }
    case TIOCLGET:
        tp->t_flags = (ttcompatgetflags(&tp->t_termios) & ~0xffff) | (tp->t_flags & 0xffff);
        *ip = static_cast<int>(static_cast<unsigned>(tp->t_flags) >> 16);
        if (ttydebug) printf("CLGET: returning %x\n", *ip);
        return 0;
    case TIOCLSET:
    case TIOCLBIC:
    case TIOCLBIS: return local_word(tp, cmd, ip, &t);
    case OTIOCGETD: *ip = tp->t_line != 0 ? tp->t_line : 2; return 0;
    case OTIOCSETD: {
        int ldisc = *ip == 2 ? 0 : *ip;
        return ttioctl(tp, TIOCSETD, &ldisc, flag);
    }
    case OTIOCCONS: {
        int on = 1;
        return ttioctl(tp, TIOCCONS, &on, flag);
    }
    default: return ENOIOCTL;
    }
}

}  // namespace rk
