// Terminal records and their life: allocation and the global list, the discipline's open and
// close, carrier changes, the generation-checked sleep, the line-discipline switch and the
// kern.ttys listing. Records live as long as their device. Queue and state changes run at spltty.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/pgrp.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/sigio.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "tty/cons.h"
#include "tty/tty.h"

namespace rk {

tty* tty_list;

tty* ttymalloc(tty* tp) {
    if (tp != nullptr) return tp;
    tp = static_cast<tty*>(malloc(sizeof(tty), M_TTYS, M_WAITOK | M_ZERO));
    ttyregister(tp);
    return tp;
}

void ttyregister(tty* tp) {
    tp->t_list = tty_list;
    tty_list = tp;
}

void ttyfree(tty* tp) {
    for (tty** pp = &tty_list; *pp != nullptr; pp = &(*pp)->t_list) {
        if (*pp == tp) {
            *pp = tp->t_list;
            break;
        }
    }
    sessions_forget_tty(tp);
    free(tp, M_TTYS);
}

int ttyopen(specinfo* dev, tty* tp) {
    SplGuard g(spltty);
    tp->t_dev = dev2udev(dev);
    if (!(tp->t_state & TS_ISOPEN)) {
        tp->t_state |= TS_ISOPEN;
        if (tp->t_termios.c_cflag & CLOCAL) tp->t_state |= TS_CONNECTED;
        tp->t_winsize = winsize{};
    }
    ttsetwater(tp);
    return 0;
}

int ttylclose(tty* tp, int flag) {
    if ((flag & FNONBLOCK) || ttywflush(tp) != 0) ttyflush(tp, FREAD | FWRITE);
    return 0;
}

int ttyclose(tty* tp) {
    funsetown(tp->t_sigio);
    SplGuard g(spltty);
    if (constty == tp) constty = nullptr;
    ttyflush(tp, FREAD | FWRITE);
    clist_free_cblocks(&tp->t_canq);
    clist_free_cblocks(&tp->t_outq);
    clist_free_cblocks(&tp->t_rawq);
    tp->t_gen++;
    tp->t_line = 0;
    tp->t_pgrp = nullptr;
    tp->t_session = nullptr;
    tp->t_state = 0;
    return 0;
}

int ttymodem(tty* tp, int flag) {
    if ((tp->t_state & TS_CARR_ON) && (tp->t_termios.c_cflag & MDMBUF)) {
        // Carrier is output flow control.
        if (flag != 0) {
            tp->t_state &= ~(TS_CAR_OFLOW | TS_TTSTOP);
            ttstart(tp);
        } else if (!(tp->t_state & TS_CAR_OFLOW)) {
            tp->t_state |= TS_CAR_OFLOW | TS_TTSTOP;
            if (tp->t_stop != nullptr) tp->t_stop(tp, 0);
        }
        return 1;
    }
    if (flag == 0) {
        tp->t_state &= ~TS_CARR_ON;
        if ((tp->t_state & TS_ISOPEN) && !(tp->t_termios.c_cflag & CLOCAL)) {
            tp->t_state |= TS_ZOMBIE;
            tp->t_state &= ~TS_CONNECTED;
            if (tp->t_session != nullptr && tp->t_session->s_leader != nullptr)
                psignal(tp->t_session->s_leader, SIGHUP);
            ttyflush(tp, FREAD | FWRITE);
            return 0;
        }
        return 1;
    }
    tp->t_state |= TS_CARR_ON;
    if (!(tp->t_state & TS_ZOMBIE)) tp->t_state |= TS_CONNECTED;
    wakeup(tsa_carr_on(tp));
    ttwakeup(tp);
    ttwwakeup(tp);
    return 1;
}

int ttysleep(tty* tp, const void* chan, int pri, const char* wmesg, int timo) {
    int gen = tp->t_gen;
    if (int error = tsleep(chan, pri, wmesg, timo); error != 0) return error;
    return tp->t_gen == gen ? 0 : ERESTART;
}

void nottystop(tty*, int) {}

// --- the line-discipline switch

namespace {

int l_noopen(specinfo*, tty*) { return ENODEV; }
int l_noclose(tty*, int) { return ENODEV; }
int l_norw(tty*, uio*, int) { return ENODEV; }
int l_nullioctl(tty*, u_long, caddr_t, int, proc*) { return ENOIOCTL; }
int l_norint(int, tty*) { return ENODEV; }
int l_nostart(tty*) { return ENODEV; }

constexpr linesw_entry termios_disc = {ttyopen, ttylclose, ttread, ttwrite, l_nullioctl,
                                       ttyinput, ttstart, ttymodem, 0};
constexpr linesw_entry nodisc = {l_noopen, l_noclose, l_norw, l_norw, l_nullioctl,
                                 l_norint, l_nostart, ttymodem, 0};
constexpr int FIRST_LOADABLE_SLOT = 7;

bool is_nodisc(const linesw_entry& e) {
    return e.l_open == nodisc.l_open && e.l_close == nodisc.l_close && e.l_read == nodisc.l_read &&
           e.l_write == nodisc.l_write && e.l_ioctl == nodisc.l_ioctl && e.l_rint == nodisc.l_rint &&
           e.l_start == nodisc.l_start && e.l_modem == nodisc.l_modem && e.l_hotchar == nodisc.l_hotchar;
}

}  // namespace

linesw_entry linesw[NLINESW] = {termios_disc, nodisc, termios_disc, nodisc, nodisc,
                                nodisc,       nodisc, nodisc,       nodisc};
const int nlinesw = NLINESW;

int ldisc_register(int slot, const linesw_entry* entry) {
    if (slot == -1) {
        for (int i = FIRST_LOADABLE_SLOT; i < NLINESW; i++)
            if (is_nodisc(linesw[i])) slot = i;
        if (slot == -1) return -1;
    } else if (static_cast<unsigned>(slot) >= NLINESW) {
        return -1;
    }
    if (entry != nullptr) linesw[slot] = *entry;
    return slot;
}

void ldisc_deregister(int slot) {
    if (static_cast<unsigned>(slot) < NLINESW) linesw[slot] = nodisc;
}

// --- kern.ttys

namespace {

constexpr int KERN_TTYS = 35;

// The record as readers see it: counts, modes and flags, but no kernel address. The queue
// pointers, links, hooks and owners stay behind.
tty exported(const tty* tp) {
    tty t = *tp;
    clist* queues[] = {&t.t_rawq, &t.t_canq, &t.t_outq};
    for (clist* q : queues) q->c_cf = q->c_cl = nullptr;
    t.t_pgrp = nullptr;
    t.t_session = nullptr;
    t.t_sigio = nullptr;
    t.t_rsel = select_info{};
    t.t_wsel = select_info{};
    t.t_oproc = nullptr;
    t.t_stop = nullptr;
    t.t_param = nullptr;
    t.t_sc = nullptr;
    t.t_list = nullptr;
    return t;
}

int sysctl_kern_ttys(SYSCTL_HANDLER_ARGS) {
    for (tty* tp = tty_list; tp != nullptr; tp = tp->t_list) {
        tty t = exported(tp);
        if (int error = SYSCTL_OUT(req, &t, sizeof t); error != 0) return error;
    }
    return 0;
}

}  // namespace

SYSCTL_PROC(_kern, KERN_TTYS, ttys, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_ttys, "S,tty");

}  // namespace rk
