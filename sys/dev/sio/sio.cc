// Serial ports: 8250/16450/16550 UARTs on the ISA bus, PC cards and PCI modems, each a
// terminal with dial-in ("ttyd") and call-out ("cuaa") nodes plus initial-state and lock-state
// nodes. The interrupt routine only moves bytes between the chip and per-port buffers, with
// interrupts off; the tty software interrupt hands input to the line discipline and restarts
// output. A port without an interrupt, or one that loses transmit interrupts, is polled.
#include "ddb/ddb.h"
#include "dev/bus/bus.h"
#include "dev/bus/rman.h"
#include "dev/sio/sio_cons.h"
#include "dev/sio/siovar.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/swi.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kern/time/timepps.h"
#include "kern/time/timetc.h"
#include "tty/cons.h"
#include "tty/tty.h"
#include "tty/ttycom.h"

namespace rk {

int comconsole = -1;
int comdefaultrate = 9600;
sio_port_ops sio_ports;

namespace {

constexpr int COM_DATA = 0, COM_IER = 1, COM_IIR = 2, COM_FCR = 2, COM_LCR = 3, COM_MCR = 4, COM_LSR = 5,
              COM_MSR = 6, COM_SCR = 7;
constexpr uint8_t IER_ALL = 0x0f, IIR_NOPEND = 0x01, IIR_IMASK = 0x0f, IIR_TXRDY = 0x02, IIR_FIFO_MASK = 0xc0;
constexpr uint8_t LSR_RXRDY = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                  LSR_TXRDY = 0x20, LSR_TSRE = 0x40, LSR_RCV_MASK = 0x1f;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_IENABLE = 0x08, MCR_LOOPBACK = 0x10;
constexpr uint8_t MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80, MSR_TERI = 0x04;
constexpr uint8_t LCR_DLAB = 0x80, LCR_SBREAK = 0x40, LCR_8BITS = 0x03, LCR_PENAB = 0x08, LCR_PEVEN = 0x10,
                  LCR_STOPB = 0x04;
constexpr uint8_t FIFO_ENABLE = 0x01, FIFO_RCV_RST = 0x02, FIFO_XMT_RST = 0x04, FIFO_RX_HIGH = 0xc0;

constexpr int MINOR_CALLOUT = 0x80, MINOR_INIT_STATE = 0x20, MINOR_LOCK_STATE = 0x40;
constexpr int OBUFSIZE = SIO_OBUFSIZE;
constexpr int IO_COMSIZE = 8;
constexpr uint8_t IER_ETXRDY = 0x02;
constexpr int INTR_TYPE_TTY = 1, INTR_TYPE_FAST = 0x80;
constexpr int EVENTS_NOTICE = 64;

// Modem-control ioctls and bits.
constexpr u_long TIOCSDTR = 0x20007479, TIOCCDTR = 0x20007478, TIOCMSET = 0x8004746d, TIOCMBIS = 0x8004746c,
                 TIOCMBIC = 0x8004746b, TIOCMGET = 0x4004746a, TIOCMSDTRWAIT = 0x8004745b,
                 TIOCMGDTRWAIT = 0x4004745a, TIOCTIMESTAMP = 0x40087459, TIOCDCDTIMESTAMP = 0x40087458;
constexpr int TIOCM_LE = 0x1, TIOCM_DTR = 0x2, TIOCM_RTS = 0x4, TIOCM_CTS = 0x20, TIOCM_CAR = 0x40,
              TIOCM_RI = 0x80, TIOCM_DSR = 0x100;
enum { DMSET, DMBIS, DMBIC, DMGET };

struct speedtab {
    int speed, divisor;
};
constexpr speedtab comspeedtab[] = {{0, 0},       {50, 2304},   {75, 1536},  {110, 1047}, {134, 859},
                                    {150, 768},   {200, 576},   {300, 384},  {600, 192},  {1200, 96},
                                    {1800, 64},   {2400, 48},   {4800, 24},  {9600, 12},  {19200, 6},
                                    {38400, 3},   {57600, 2},   {115200, 1}};

int ttspeedtab(int speed) {
    for (const speedtab& s : comspeedtab)
        if (s.speed == speed) return s.divisor;
    return -1;
}

com_s* com_ports[SIO_MAX_UNITS];

// Interrupts off for the guard's scope; the state before comes back on exit.
class IntrDisabled {
public:
    IntrDisabled() : saved_(sio_ports.intr_off()) {}
    ~IntrDisabled() { sio_ports.intr_restore(saved_); }
    IntrDisabled(const IntrDisabled&) = delete;
    IntrDisabled& operator=(const IntrDisabled&) = delete;

private:
    uint32_t saved_;
};

int com_events;  // work for the software interrupt; changed with interrupts off
int break_state;  // the console's CR ^B ~ sequence
bool swi_registered;

uint8_t in(const com_s* com, int off) { return sio_ports.in8(static_cast<u_int>(com->base + off)); }
void out(const com_s* com, int off, uint8_t v) { sio_ports.out8(static_cast<u_int>(com->base + off), v); }

// The port a node reaches: its record carries it from attach until the node is destroyed, so a
// descriptor left open on a removed port reaches nothing of a port attached later as the unit.
com_s* com_of(specinfo* dev) { return static_cast<com_s*>(dev->si_drv1); }

// --- interrupt level

// The console's break-in sequence; true when the byte completes it.
bool console_break_in(int c) {
    constexpr int seq[] = {'\r', 2, '~'};
    if (c == seq[break_state]) {
        if (++break_state == 3) {
            break_state = 0;
            return true;
        }
    } else {
        break_state = c == '\r' ? 1 : 0;
    }
    return false;
}

// A chip whose interrupt id never shows transmit-ready interrupts only while there is output.
void tx_intr_follow(com_s* com) {
    if (!(com->flags & SIO_FLAG_NO_IIR_TXRDY) || com->tp == nullptr || !(com->tp->t_state & TS_ISOPEN)) return;
    out(com, COM_IER, com->transmitting ? IER_ALL : IER_ALL & static_cast<uint8_t>(~IER_ETXRDY));
}

void start_tx(com_s* com) {
    if (!com->transmitting) return;
    int n = com->tx_fifo_size;
    while (n-- > 0) {
        int b = com->ocur;
        if (com->opos[b] >= com->olen[b]) {
            com->olen[b] = com->opos[b] = 0;
            com->ocur = b ^ 1;
            if (com->olen[com->ocur] == 0) {
                com->transmitting = false;
                // One notice until the software interrupt takes it: the count must come back
                // to 0, or its passes would repeat for work that is not there.
                if (!com->output_done) {
                    com->output_done = true;
                    com_events += EVENTS_NOTICE;
                }
                setsofttty();
                tx_intr_follow(com);
                return;
            }
            b = com->ocur;
        }
        out(com, COM_DATA, com->obuf[b][com->opos[b]++]);
        com->bytes_out++;
    }
}

void siointr1(com_s* com) {
    while (!com->gone) {
        uint8_t lsr = in(com, COM_LSR);
        while (lsr & LSR_RCV_MASK) {
            uint8_t c = (lsr & LSR_RXRDY) ? in(com, COM_DATA) : 0;
            if (com->unit == comconsole) {
                // A break on the console line enters the debugger; its NUL byte is dropped.
                if ((lsr & LSR_BI) != 0 || console_break_in(c)) {
                    Debugger("manual escape to debugger");
                    lsr = in(com, COM_LSR);
                    continue;
                }
            }
            // Errors the terminal ignores never reach the buffer; on the fast path the
            // discipline never sees the status, so a damaged byte becomes 0.
            if (lsr & (LSR_BI | LSR_FE | LSR_PE)) {
                const tty* tp = com->tp;
                if (((lsr & LSR_BI) && (tp == nullptr || (tp->t_termios.c_iflag & IGNBRK))) ||
                    ((lsr & (LSR_FE | LSR_PE)) && (tp == nullptr || (tp->t_termios.c_iflag & IGNPAR)))) {
                    lsr = in(com, COM_LSR);
                    continue;
                }
                if ((tp->t_state & TS_CAN_BYPASS_L_RINT) &&
                    ((lsr & (LSR_BI | LSR_FE)) || ((lsr & LSR_PE) && (tp->t_termios.c_iflag & INPCK))))
                    c = 0;
            }
            if (lsr & LSR_OE) com->overruns++;
            com->bytes_in++;
            // The discipline's hot character goes up at once, the rest at the next tick.
            if (c == com->hotchar && com->hotchar != 0) setsofttty();
            uint8_t* p = com->iptr;
            if (p == nullptr || p >= com->ibufend) {
                com->ibuf_overflows++;
            } else {
                if (com->stamp_input) microtime(&com->input_stamp);
                com_events++;
                schedsofttty();
                p[0] = c;
                p[com->ierroff] = lsr;
                com->iptr = ++p;
                if (p == com->ihighwater) {
                    // A burst that fills the buffer this far before the tick goes up at once.
                    setsofttty();
                    if (com->rts_iflow && (com->mcr_image & MCR_RTS)) {
                        com->mcr_image &= static_cast<uint8_t>(~MCR_RTS);
                        out(com, COM_MCR, com->mcr_image);
                    }
                }
            }
            lsr = in(com, COM_LSR);
        }
        uint8_t msr = in(com, COM_MSR);
        if (msr != com->last_msr) {
            uint8_t changed = msr ^ com->last_msr;
            if ((changed & MSR_DCD) && (com->pps.ppsparam.mode & (PPS_CAPTUREASSERT | PPS_CAPTURECLEAR))) {
                struct timecounter* tc = timecounter;
                pps_event(&com->pps, tc, tc->tc_get_timecount(tc), (msr & MSR_DCD) ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR);
            }
            if ((changed & msr & MSR_DCD) && com->stamp_dcd) microtime(&com->dcd_stamp);
            if (com->cts_oflow) com->odev_ready = (msr & MSR_CTS) != 0;
            com->last_msr = msr;
            if (!com->check_msr) {
                com->check_msr = true;
                com_events += EVENTS_NOTICE;
                setsofttty();
            }
        }
        if ((lsr & LSR_TXRDY) && com->transmitting && com->odev_ready) start_tx(com);
        if (in(com, COM_IIR) & IIR_NOPEND) return;
    }
}

void siointr(void* arg) {
    IntrDisabled off;
    siointr1(static_cast<com_s*>(arg));
}

// --- software interrupt and the tty hooks

int line_errors(uint8_t lsr) {
    int e = 0;
    if (lsr & LSR_BI) e |= TTY_BI;
    if (lsr & LSR_FE) e |= TTY_FE;
    if (lsr & LSR_OE) e |= TTY_OE;
    if (lsr & LSR_PE) e |= TTY_PE;
    return e;
}

void comstart(tty* tp);

// With RTS input flow the far end may send again once the buffer is drained and the
// terminal takes input. Interrupts are off.
void rts_follow_input(com_s* com) {
    if (!com->rts_iflow || com->tp == nullptr) return;
    bool want = !(com->tp->t_state & TS_TBLOCK) && com->iptr < com->ihighwater;
    uint8_t mcr = want ? com->mcr_image | MCR_RTS : com->mcr_image & static_cast<uint8_t>(~MCR_RTS);
    if (mcr != com->mcr_image) {
        com->mcr_image = mcr;
        out(com, COM_MCR, mcr);
    }
}

// Drops what the buffer holds; interrupts are off.
void drop_input(com_s* com) {
    com_events -= static_cast<int>(com->iptr - com->ibuf);
    com->iptr = com->ibuf;
}

// Hands the buffered bytes to the terminal in runs, with interrupts on while a run goes up
// (the interrupt routine only appends behind it) and off between runs. Called and returns
// with interrupts off.
void sioinput(com_s* com) {
    tty* tp = com->tp;
    if (tp == nullptr || !(tp->t_state & TS_ISOPEN) || !(tp->t_termios.c_cflag & CREAD)) {
        drop_input(com);
        return;
    }
    uint8_t* buf = com->ibuf;
    while (buf < com->iptr) {
        uint8_t* end = com->iptr;
        const int n = static_cast<int>(end - buf);
        sio_ports.intr_on();
        if (tp->t_state & TS_CAN_BYPASS_L_RINT) {
            // No per-character processing: the run goes to the raw queue as it is.
            if (tp->t_rawq.c_cc + n > tp->t_ihiwat &&
                ((tp->t_termios.c_cflag & CRTS_IFLOW) || (tp->t_termios.c_iflag & IXOFF)) &&
                !(tp->t_state & TS_TBLOCK))
                ttyblock(tp);
            int lost = b_to_q(buf, n, &tp->t_rawq);
            com->tty_overflows += static_cast<uint32_t>(lost);
            tk_nin += n;
            tk_rawcc += n;
            tp->t_rawcc += n;
            ttwakeup(tp);
            if ((tp->t_state & TS_TTSTOP) &&
                ((tp->t_termios.c_iflag & IXANY) || tp->t_termios.c_cc[VSTART] == tp->t_termios.c_cc[VSTOP])) {
                tp->t_state &= ~TS_TTSTOP;
                tp->t_termios.c_lflag &= ~FLUSHO;
                comstart(tp);
            }
        } else {
            for (uint8_t* p = buf; p < end; p++) {
                const uint8_t st = p[com->ierroff];
                if (tp->t_rawq.c_cc + tp->t_canq.c_cc >= TTYHOG) com->tty_overflows++;  // the terminal drops it
                (void)linesw[tp->t_line].l_rint(*p | line_errors(st), tp);
            }
        }
        (void)sio_ports.intr_off();
        com_events -= n;
        buf = end;
    }
    com->iptr = com->ibuf;
    rts_follow_input(com);
}

// Busy until the transmitter has sent its last bit: a drain then means the line is quiet.
void siobusycheck(void* arg) {
    auto* com = static_cast<com_s*>(arg);
    SplGuard g(spltty);
    com->busycheck_armed = false;
    tty* tp = com->tp;
    if (tp == nullptr || com->transmitting || com->gone) return;
    if ((in(com, COM_LSR) & (LSR_TSRE | LSR_TXRDY)) == (LSR_TSRE | LSR_TXRDY)) {
        tp->t_state &= ~TS_BUSY;
        ttwwakeup(tp);
    } else {
        com->busycheck_armed = true;
        com->busycheck_ch = timeout(siobusycheck, com, max(hz / 100, 1));
    }
}

enum class PollPass { drained, worked, idle };

// One pass over the ports; it stops where no work is left.
PollPass siopoll_pass() {
    PollPass result = PollPass::idle;
    for (com_s* com : com_ports) {
        if (com_events <= 0) return PollPass::drained;
        if (com == nullptr) continue;
        tty* tp = com->tp;
        if (tp == nullptr || com->gone) {
            IntrDisabled off;
            drop_input(com);
            if (com->check_msr) com_events -= EVENTS_NOTICE;
            if (com->output_done) com_events -= EVENTS_NOTICE;
            com->check_msr = false;
            com->output_done = false;
            continue;
        }
        if (com->iptr != com->ibuf || com->check_msr || com->output_done) result = PollPass::worked;
        if (com->iptr != com->ibuf) {
            IntrDisabled off;
            sioinput(com);
        }
        if (com->check_msr) {
            uint8_t msr;
            {
                IntrDisabled off;
                com->check_msr = false;
                com_events -= EVENTS_NOTICE;
                msr = com->last_msr;
            }
            uint8_t changed = msr ^ com->prev_msr;
            com->prev_msr = msr;
            if (changed & MSR_DCD) (void)linesw[tp->t_line].l_modem(tp, (msr & MSR_DCD) != 0);
        }
        if (com->output_done) {
            {
                IntrDisabled off;
                com->output_done = false;
                com_events -= EVENTS_NOTICE;
            }
            // The buffers are empty, but the chip may still be shifting the last bytes out.
            if (!com->transmitting && !com->busycheck_armed) {
                com->busycheck_armed = true;
                com->busycheck_ch = timeout(siobusycheck, com, max(hz / 100, 1));
            }
            (void)linesw[tp->t_line].l_start(tp);
        }
    }
    return result;
}

void siopoll() {
    if (com_events == 0) return;
    // A notice (64 events) still pending after a pass came in while it ran: another pass, as
    // long as the last one found work.
    for (;;) {
        PollPass pass = siopoll_pass();
        if (pass != PollPass::worked || com_events < EVENTS_NOTICE) break;
    }
    IntrDisabled off;
    if (com_events < 0) com_events = 0;
}

void comstart(tty* tp) {
    com_s* com = static_cast<com_s*>(tp->t_sc);
    if (com == nullptr) return;
    SplGuard g(spltty);
    {
        IntrDisabled off;
        rts_follow_input(com);
    }
    if (tp->t_state & (TS_TIMEOUT | TS_TTSTOP)) {
        ttwwakeup(tp);
        return;
    }
    {
        IntrDisabled off;
        for (int i = 0; i < 2 && tp->t_outq.c_cc > 0; i++) {
            // The buffer not being sent, or both when nothing is.
            int b = com->transmitting ? com->ocur ^ 1 : (i == 0 ? com->ocur : com->ocur ^ 1);
            if (com->olen[b] != 0) continue;
            int n = q_to_b(&tp->t_outq, com->obuf[b], OBUFSIZE);
            if (n <= 0) break;
            com->olen[b] = n;
            com->opos[b] = 0;
            if (!com->transmitting) {
                com->ocur = b;
                com->transmitting = true;
            }
        }
        if (com->transmitting) {
            tp->t_state |= TS_BUSY;
            tx_intr_follow(com);
            if (com->odev_ready && (in(com, COM_LSR) & LSR_TXRDY)) start_tx(com);
        }
    }
    ttwwakeup(tp);
}

void comstop(tty* tp, int rw) {
    com_s* com = static_cast<com_s*>(tp->t_sc);
    if (com == nullptr) return;
    {
        IntrDisabled off;
        if (rw & FWRITE) {
            com->olen[0] = com->olen[1] = com->opos[0] = com->opos[1] = 0;
            com->transmitting = false;
            if (com->output_done) com_events -= EVENTS_NOTICE;
            com->output_done = false;
            tp->t_state &= ~TS_BUSY;
        }
        if (rw & FREAD) drop_input(com);
    }
    comstart(tp);
}

// Sizes the input buffer for a line speed: four clock ticks of input at least. The old
// buffer's bytes go up to the terminal first.
int siosetwater(com_s* com, speed_t speed) {
    const int size = sio_ibufsize(static_cast<int>(speed), hz);
    if (size == com->ibufsize) return 0;
    auto* ibuf = static_cast<uint8_t*>(malloc(2 * static_cast<unsigned long>(size), M_DEVBUF, M_NOWAIT));
    if (ibuf == nullptr) return ENOMEM;
    if (tty* tp = com->tp) {
        tp->t_ififosize = 2 * size;
        tp->t_ispeedwat = tp->t_ospeedwat = TTY_WATER_FROM_SPEED;
    }
    uint8_t* old;
    {
        IntrDisabled off;
        if (com->iptr != com->ibuf) sioinput(com);
        old = com->ibuf;
        com->ibuf = ibuf;
        com->iptr = ibuf;
        com->ibufsize = com->ierroff = size;
        com->ibufend = ibuf + size;
        com->ihighwater = ibuf + size * 3 / 4;
    }
    if (old != nullptr) free(old, M_DEVBUF);
    return 0;
}

int comparam(tty* tp, termios* t) {
    com_s* com = static_cast<com_s*>(tp->t_sc);
    if (com == nullptr) return ENODEV;
    if (t->c_ispeed == 0) t->c_ispeed = t->c_ospeed;
    int divisor = ttspeedtab(static_cast<int>(t->c_ospeed));
    if (divisor < 0 || (divisor > 0 && t->c_ispeed != t->c_ospeed)) return EINVAL;
    SplGuard g(spltty);
    if (divisor == 0) com->mcr_image &= ~MCR_DTR;
    else com->mcr_image |= MCR_DTR;
    uint8_t lcr = 0;
    switch (t->c_cflag & CSIZE) {
    case CS5: lcr = 0; break;
    case CS6: lcr = 1; break;
    case CS7: lcr = 2; break;
    default: lcr = 3; break;
    }
    if (t->c_cflag & PARENB) {
        lcr |= LCR_PENAB;
        if (!(t->c_cflag & PARODD)) lcr |= LCR_PEVEN;
    }
    if (t->c_cflag & CSTOPB) lcr |= LCR_STOPB;
    if (int error = siosetwater(com, t->c_ispeed); error != 0) return error;
    IntrDisabled off;
    // RTS input flow: RTS follows the input buffer from now on; off again, RTS goes up.
    com->rts_iflow = (t->c_cflag & CRTS_IFLOW) != 0;
    if (!com->rts_iflow) com->mcr_image |= MCR_RTS;
    // CTS output flow: output waits while CTS is down.
    com->cts_oflow = (t->c_cflag & CCTS_OFLOW) != 0;
    com->odev_ready = !com->cts_oflow || (com->last_msr & MSR_CTS) != 0;
    out(com, COM_MCR, com->mcr_image);
    if (com->hasfifo && divisor != 0) {
        com->fifo_image = t->c_ospeed <= 4800 ? FIFO_ENABLE : FIFO_ENABLE | FIFO_RX_HIGH;
        out(com, COM_FCR, com->fifo_image);
    }
    if (divisor != 0) {
        out(com, COM_LCR, lcr | LCR_DLAB);
        if (in(com, COM_DATA) != static_cast<uint8_t>(divisor)) out(com, COM_DATA, static_cast<uint8_t>(divisor));
        if (in(com, COM_IER) != static_cast<uint8_t>(divisor >> 8)) out(com, COM_IER, static_cast<uint8_t>(divisor >> 8));
    }
    out(com, COM_LCR, lcr);
    if (com->transmitting && com->odev_ready && (in(com, COM_LSR) & LSR_TXRDY)) start_tx(com);
    return 0;
}

void disc_optim(tty* tp) {
    const termios& t = tp->t_termios;
    bool bypass = !(t.c_iflag & (ICRNL | IGNCR | IMAXBEL | INLCR | ISTRIP | IXON)) &&
                  (!(t.c_iflag & BRKINT) || (t.c_iflag & IGNBRK)) &&
                  (!(t.c_iflag & PARMRK) || (t.c_iflag & (IGNPAR | IGNBRK)) == (IGNPAR | IGNBRK)) &&
                  !(t.c_lflag & (ECHO | ICANON | IEXTEN | ISIG | PENDIN)) && linesw[tp->t_line].l_rint == ttyinput;
    if (bypass) tp->t_state |= TS_CAN_BYPASS_L_RINT;
    else tp->t_state &= ~TS_CAN_BYPASS_L_RINT;
    if (auto* com = static_cast<com_s*>(tp->t_sc)) com->hotchar = linesw[tp->t_line].l_hotchar;
}

int commctl(com_s* com, int bits, int how) {
    if (how == DMGET) {
        int r = TIOCM_LE;
        if (com->mcr_image & MCR_DTR) r |= TIOCM_DTR;
        if (com->mcr_image & MCR_RTS) r |= TIOCM_RTS;
        uint8_t msr = com->prev_msr;
        if (msr & MSR_CTS) r |= TIOCM_CTS;
        if (msr & MSR_DCD) r |= TIOCM_CAR;
        if (msr & MSR_DSR) r |= TIOCM_DSR;
        if (msr & (MSR_RI | MSR_TERI)) r |= TIOCM_RI;
        return r;
    }
    uint8_t m = 0;
    if (bits & TIOCM_DTR) m |= MCR_DTR;
    if (bits & TIOCM_RTS) m |= MCR_RTS;
    IntrDisabled off;
    switch (how) {
    case DMSET: com->mcr_image = static_cast<uint8_t>((com->mcr_image & MCR_IENABLE) | m); break;
    case DMBIS: com->mcr_image |= m; break;
    case DMBIC: com->mcr_image &= static_cast<uint8_t>(~m); break;
    }
    out(com, COM_MCR, com->mcr_image);
    return 0;
}

// --- the once-a-second error log

constexpr const char* error_desc[] = {"silo overflow", "interrupt-level buffer overflow", "tty-level buffer overflow"};
bool sio_timer_armed;

// Lost bytes are logged once a second, not per byte: each new count with the total.
void comlog_errors() {
    for (com_s* com : com_ports) {
        if (com == nullptr) continue;
        const uint32_t totals[3] = {com->overruns, com->ibuf_overflows, com->tty_overflows};
        for (int i = 0; i < 3; i++) {
            uint32_t delta = totals[i] - com->errors_logged[i];
            if (delta == 0) continue;
            com->errors_logged[i] = totals[i];
            log(LOG_ERR, "sio%d: %u more %s%s (total %lu)\n", com->unit, delta, error_desc[i], delta == 1 ? "" : "s",
                static_cast<unsigned long>(totals[i]));
        }
    }
}

void comwakeup(void*);

int sio_timeout;                 // ticks between runs of the poll timer
int sio_timeouts_until_log;      // runs left before the next error log
callout_handle sio_timeout_handle;

// The timer runs while any port is open: once a second, or 200 times a second when an open
// port is polled. With no port open the counts are flushed once and the timer stops.
void siosettimeout() {
    // comwakeup re-arms the same handle from the clock's software interrupt: one run between
    // the untimeout and the timeout below would leave two chains.
    SplGuard g(spltty);
    bool someopen = false;
    sio_timeout = hz;
    for (com_s* com : com_ports) {
        if (com == nullptr || com->tp == nullptr || !(com->tp->t_state & TS_ISOPEN)) continue;
        someopen = true;
        if (com->poll || com->poll_output) {
            sio_timeout = max(hz / 200, 1);
            break;
        }
    }
    if (sio_timer_armed) untimeout(comwakeup, nullptr, sio_timeout_handle);
    sio_timer_armed = false;
    if (someopen) {
        sio_timeouts_until_log = hz / sio_timeout;
        sio_timer_armed = true;
        sio_timeout_handle = timeout(comwakeup, nullptr, sio_timeout);
    } else {
        comlog_errors();
    }
}

void comwakeup(void*) {
    sio_timeout_handle = timeout(comwakeup, nullptr, sio_timeout);
    // Ports without an interrupt, or that lose transmit interrupts, are run from here.
    for (com_s* com : com_ports) {
        if (com == nullptr || com->gone) continue;
        if (com->poll || com->poll_output) {
            IntrDisabled off;
            siointr1(com);
        }
    }
    if (--sio_timeouts_until_log > 0) return;
    sio_timeouts_until_log = hz / sio_timeout;
    comlog_errors();
}

// --- the device switch

void siodtrwakeup(void* arg) {
    auto* com = static_cast<com_s*>(arg);
    com->dtr_held = false;
    wakeup(&com->dtr_wait);
}

void comhardclose(com_s* com) {
    tty* tp = com->tp;
    IntrDisabled off;
    com->poll = com->poll_output = false;
    com->stamp_input = com->stamp_dcd = false;
    com->pps.ppsparam.mode = 0;
    out(com, COM_LCR, in(com, COM_LCR) & static_cast<uint8_t>(~LCR_SBREAK));
    out(com, COM_IER, 0);
    bool no_carrier = !com->callout_open && !(com->prev_msr & MSR_DCD) && !(com->it_in.c_cflag & CLOCAL);
    if ((tp->t_termios.c_cflag & HUPCL) || no_carrier || !(tp->t_state & TS_ISOPEN)) {
        if (com->unit != comconsole) {
            com->mcr_image &= static_cast<uint8_t>(~MCR_DTR);
            // The far end sees the hang-up only if DTR stays down a while: opens wait meanwhile.
            if (com->dtr_wait != 0 && !com->dtr_held) {
                com->dtr_held = true;
                com->dtr_ch = timeout(siodtrwakeup, com, com->dtr_wait);
            }
        }
        out(com, COM_MCR, com->mcr_image);
    }
    if (com->hasfifo) out(com, COM_FCR, 0);
    com->callout_open = false;
    wakeup(&com->callout_open);
    wakeup(tsa_carr_on(tp));
}

int sioopen(specinfo* dev, int flag, int, proc* p) {
    com_s* com = com_of(dev);
    if (com == nullptr || com->gone) return ENXIO;
    if (minor(dev) & (MINOR_INIT_STATE | MINOR_LOCK_STATE)) return 0;
    bool callout = (minor(dev) & MINOR_CALLOUT) != 0;
    tty* tp = com->tp = ttymalloc(com->tp);
    tp->t_sc = com;
    dev->si_un.tty.si_tty = tp;
    SplGuard g(spltty);
    for (;;) {
        while (com->dtr_held)
            if (int error = tsleep(&com->dtr_wait, TTIPRI | PCATCH, "siodtr", 0); error != 0) return error;
        if (tp->t_state & TS_ISOPEN) {
            if (callout) {
                if (!com->callout_open) return EBUSY;
            } else if (com->callout_open) {
                if (flag & FNONBLOCK) return EBUSY;
                if (int error = ttysleep(tp, &com->callout_open, TTIPRI | PCATCH, "siobi", 0); error != 0)
                    return error;
                continue;
            }
            if ((tp->t_state & TS_XCLUDE) && suser(p) != 0) return EBUSY;
        } else {
            tp->t_oproc = comstart;
            tp->t_param = comparam;
            tp->t_stop = comstop;
            tp->t_dev = dev2udev(dev);
            tp->t_termios = callout ? com->it_out : com->it_in;
            ttychars(tp);
            (void)commctl(com, TIOCM_DTR | TIOCM_RTS, DMSET);
            com->mcr_image |= MCR_IENABLE;
            com->poll = com->no_irq;
            com->poll_output = com->loses_outints;
            if (int error = comparam(tp, &tp->t_termios); error != 0) {
                comhardclose(com);
                return error;
            }
            IntrDisabled off;
            if (com->hasfifo) {
                for (int i = 0; i < 64; i++) {
                    out(com, COM_FCR, com->fifo_image | FIFO_RCV_RST | FIFO_XMT_RST);
                    DELAY(50);
                    if (!(in(com, COM_LSR) & LSR_RXRDY)) break;
                    out(com, COM_FCR, 0);
                    DELAY(50);
                    (void)in(com, COM_DATA);
                }
            }
            (void)in(com, COM_LSR);
            (void)in(com, COM_DATA);
            com->prev_msr = com->last_msr = in(com, COM_MSR);
            drop_input(com);
            out(com, COM_MCR, com->mcr_image);
            out(com, COM_IER, (com->flags & SIO_FLAG_NO_IIR_TXRDY) ? IER_ALL & static_cast<uint8_t>(~IER_ETXRDY)
                                                                   : IER_ALL);
            if ((com->prev_msr & MSR_DCD) || callout) (void)linesw[tp->t_line].l_modem(tp, 1);
        }
        if ((tp->t_state & TS_CARR_ON) || callout || (tp->t_termios.c_cflag & CLOCAL) || (flag & FNONBLOCK))
            break;
        if (int error = ttysleep(tp, tsa_carr_on(tp), TTIPRI | PCATCH, "siodcd", 0); error != 0) {
            if (!(tp->t_state & TS_ISOPEN)) comhardclose(com);
            return error;
        }
    }
    int error = linesw[tp->t_line].l_open(dev, tp);
    disc_optim(tp);
    if (error == 0 && callout) com->callout_open = true;
    siosettimeout();
    if (error != 0 && !(tp->t_state & TS_ISOPEN)) comhardclose(com);
    return error;
}

int sioclose(specinfo* dev, int flag, int, proc*) {
    if (minor(dev) & (MINOR_INIT_STATE | MINOR_LOCK_STATE)) return 0;
    com_s* com = com_of(dev);
    if (com == nullptr || com->tp == nullptr) return ENODEV;
    tty* tp = com->tp;
    SplGuard g(spltty);
    (void)linesw[tp->t_line].l_close(tp, flag);
    disc_optim(tp);
    comstop(tp, FREAD | FWRITE);
    comhardclose(com);
    (void)ttyclose(tp);
    siosettimeout();
    if (com->gone) {
        printf("sio%d: gone\n", com->unit);
        IntrDisabled off;
        free(com->ibuf, M_DEVBUF);
        com->ibuf = com->ibufend = com->ihighwater = nullptr;
        com->iptr = nullptr;
        com->tp = nullptr;
    }
    return 0;
}

int sioread(specinfo* dev, uio* uio, int flag) {
    com_s* com = com_of(dev);
    if ((minor(dev) & (MINOR_INIT_STATE | MINOR_LOCK_STATE)) || com == nullptr || com->gone || com->tp == nullptr)
        return ENODEV;
    return linesw[com->tp->t_line].l_read(com->tp, uio, flag);
}

int siowrite(specinfo* dev, uio* uio, int flag) {
    com_s* com = com_of(dev);
    if ((minor(dev) & (MINOR_INIT_STATE | MINOR_LOCK_STATE)) || com == nullptr || com->gone || com->tp == nullptr)
        return ENODEV;
    if (com->unit == comconsole) constty = nullptr;
    return linesw[com->tp->t_line].l_write(com->tp, uio, flag);
}

// Locked bits, characters and speeds of a new state keep the terminal's current values.
void apply_lock(const termios& lock, const termios& cur, termios* t) {
    t->c_iflag = (cur.c_iflag & lock.c_iflag) | (t->c_iflag & ~lock.c_iflag);
    t->c_oflag = (cur.c_oflag & lock.c_oflag) | (t->c_oflag & ~lock.c_oflag);
    t->c_cflag = (cur.c_cflag & lock.c_cflag) | (t->c_cflag & ~lock.c_cflag);
    t->c_lflag = (cur.c_lflag & lock.c_lflag) | (t->c_lflag & ~lock.c_lflag);
    for (int i = 0; i < NCCS; i++)
        if (lock.c_cc[i] != 0) t->c_cc[i] = cur.c_cc[i];
    if (lock.c_ispeed != 0) t->c_ispeed = cur.c_ispeed;
    if (lock.c_ospeed != 0) t->c_ospeed = cur.c_ospeed;
}

int sioioctl(specinfo* dev, u_long cmd, caddr_t data, int flag, proc* p) {
    com_s* com = com_of(dev);
    if (com == nullptr || com->gone) return ENODEV;
    bool callout = (minor(dev) & MINOR_CALLOUT) != 0;
    if (minor(dev) & (MINOR_INIT_STATE | MINOR_LOCK_STATE)) {
        termios* ct = (minor(dev) & MINOR_INIT_STATE) ? (callout ? &com->it_out : &com->it_in)
                                                      : (callout ? &com->lt_out : &com->lt_in);
        switch (cmd) {
        case TIOCSETA:
            if (int error = suser(p); error != 0) return error;
            *ct = *reinterpret_cast<termios*>(data);
            return 0;
        case TIOCGETA: *reinterpret_cast<termios*>(data) = *ct; return 0;
        case TIOCGETD: *reinterpret_cast<int*>(data) = 0; return 0;
        case TIOCGWINSZ: *reinterpret_cast<winsize*>(data) = winsize{}; return 0;
        default: return ENOTTY;
        }
    }
    tty* tp = com->tp;
    if (tp == nullptr) return ENODEV;
    if (cmd == TIOCSETA || cmd == TIOCSETAW || cmd == TIOCSETAF)
        apply_lock(callout ? com->lt_out : com->lt_in, tp->t_termios, reinterpret_cast<termios*>(data));
    int error = linesw[tp->t_line].l_ioctl(tp, cmd, data, flag, p);
    if (error != ENOIOCTL) return error;
    {
        SplGuard g(spltty);
        error = ttioctl(tp, cmd, data, flag);
        disc_optim(tp);
    }
    if (error != ENOIOCTL) return error;
    SplGuard g(spltty);
    switch (cmd) {
    case TIOCSBRK: out(com, COM_LCR, in(com, COM_LCR) | LCR_SBREAK); return 0;
    case TIOCCBRK: out(com, COM_LCR, in(com, COM_LCR) & static_cast<uint8_t>(~LCR_SBREAK)); return 0;
    case TIOCSDTR: return commctl(com, TIOCM_DTR, DMBIS);
    case TIOCCDTR: return commctl(com, TIOCM_DTR, DMBIC);
    case TIOCMSET: return commctl(com, *reinterpret_cast<int*>(data), DMSET);
    case TIOCMBIS: return commctl(com, *reinterpret_cast<int*>(data), DMBIS);
    case TIOCMBIC: return commctl(com, *reinterpret_cast<int*>(data), DMBIC);
    case TIOCMGET: *reinterpret_cast<int*>(data) = commctl(com, 0, DMGET); return 0;
    case TIOCMSDTRWAIT: {
        if (int e = suser(p); e != 0) return e;
        int v = *reinterpret_cast<int*>(data);
        if (v < 0 || v > 100000) return EINVAL;
        com->dtr_wait = v * hz / 100;
        return 0;
    }
    case TIOCMGDTRWAIT: *reinterpret_cast<int*>(data) = com->dtr_wait * 100 / hz; return 0;
    case TIOCTIMESTAMP:
        com->stamp_input = true;
        *reinterpret_cast<timeval*>(data) = com->input_stamp;
        return 0;
    case TIOCDCDTIMESTAMP:
        com->stamp_dcd = true;
        *reinterpret_cast<timeval*>(data) = com->dcd_stamp;
        return 0;
    default: {
        int e = pps_ioctl(cmd, data, &com->pps);
        return e == ENODEV ? ENOTTY : e;
    }
    }
}

cdevsw sio_cdevsw = {
    sioopen, sioclose, sioread, siowrite, sioioctl, ttypoll, nommap, nostrategy,
    "sio", SIO_CDEV_MAJOR, nodump, nopsize, D_TTY, -1,
};

// machdep.conspeed: the console's speed; the console line's initial and lock states follow it,
// and the open console line takes it at once.
int sysctl_machdep_comdefaultrate(SYSCTL_HANDLER_ARGS) {
    int speed = comdefaultrate;
    int error = sysctl_handle_int(oidp, &speed, 0, req);
    if (error != 0 || req->newptr == nullptr) return error;
    if (ttspeedtab(speed) <= 0) return EINVAL;
    comdefaultrate = speed;
    if (comconsole < 0) return 0;
    com_s* com = comconsole < SIO_MAX_UNITS ? com_ports[comconsole] : nullptr;
    if (com == nullptr) return ENXIO;
    const auto s = static_cast<speed_t>(speed);
    termios* states[] = {&com->it_in, &com->it_out, &com->lt_in, &com->lt_out};
    for (termios* t : states) t->c_ispeed = t->c_ospeed = s;
    tty* tp = com->tp;
    if (tp == nullptr || !(tp->t_state & TS_ISOPEN)) return 0;
    SplGuard g(spltty);
    tp->t_termios.c_ispeed = tp->t_termios.c_ospeed = s;
    return comparam(tp, &tp->t_termios);
}
SYSCTL_PROC(_machdep, OID_AUTO, conspeed, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_machdep_comdefaultrate, "I");

// --- probe and attach

bool has_irq(device* dev, u_long* irq) {
    u_long count = 0;
    return bus_get_resource(dev, SYS_RES_IRQ, 0, irq, &count) == 0;
}

// The loopback and interrupt-identification tests; the ICU's request bits before and after
// show which line the port raises.
int probe_tests(device* dev, int base, bool console) {
    const int unit = device_get_unit(dev);
    auto rd = [base](int off) { return sio_ports.in8(static_cast<u_int>(base + off)); };
    auto wr = [base](int off, uint8_t v) { sio_ports.out8(static_cast<u_int>(base + off), v); };
    u_long irq = 0;
    const bool irq_given = has_irq(dev, &irq);
    const uint8_t mcr_image = irq_given ? MCR_IENABLE : 0;
    u_int irqmap[4] = {};
    int failures[10] = {};
    const uint32_t intr_state = sio_ports.intr_off();
    if (console) {
        // Let the console's last output drain.
        DELAY(17000000 / (comdefaultrate / 10));
    } else {
        wr(COM_LCR, LCR_DLAB | LCR_8BITS);
        wr(COM_DATA, 12);
        wr(COM_IER, 0);
        wr(COM_LCR, LCR_8BITS);
        DELAY(17000000 / (9600 / 10));
    }
    wr(COM_MCR, mcr_image);
    wr(COM_IER, 0);
    DELAY(1000);
    irqmap[0] = sio_ports.irq_pending();
    wr(COM_MCR, mcr_image | MCR_LOOPBACK);
    wr(COM_IER, IER_ETXRDY);
    wr(COM_DATA, 0);
    DELAY(3125);
    wr(COM_MCR, mcr_image);
    if (device_get_flags(dev) & SIO_FLAG_NOPROBE) {
        // A card's UART: only whether its interrupt id shows transmit-ready.
        (void)rd(COM_IIR);
        DELAY(10000);
        int result = 0;
        if ((rd(COM_IIR) & IIR_IMASK) == IIR_TXRDY) {
            wr(COM_IER, 0);
            if ((rd(COM_IIR) & IIR_IMASK) == IIR_NOPEND) device_set_flags(dev, device_get_flags(dev) | SIO_FLAG_NO_IIR_TXRDY);
            else result = ENXIO;
        } else {
            device_set_flags(dev, device_get_flags(dev) & ~SIO_FLAG_NO_IIR_TXRDY);
        }
        wr(COM_LCR, LCR_8BITS);
        sio_ports.intr_restore(intr_state);
        return result;
    }
    failures[0] = rd(COM_LCR) - LCR_8BITS;
    failures[1] = rd(COM_IER) - IER_ETXRDY;
    failures[2] = rd(COM_MCR) - mcr_image;
    DELAY(10000);
    irqmap[1] = sio_ports.irq_pending();
    failures[4] = (rd(COM_IIR) & IIR_IMASK) - IIR_TXRDY;
    DELAY(1000);
    irqmap[2] = sio_ports.irq_pending();
    failures[6] = (rd(COM_IIR) & IIR_IMASK) - IIR_NOPEND;
    wr(COM_IER, 0);
    wr(COM_LCR, LCR_8BITS);
    failures[7] = rd(COM_IER);
    DELAY(1000);
    irqmap[3] = sio_ports.irq_pending();
    failures[9] = (rd(COM_IIR) & IIR_IMASK) - IIR_NOPEND;
    sio_ports.intr_restore(intr_state);
    const u_int irqs = irqmap[1] & ~irqmap[0];
    if (irq_given && !((1u << irq) & irqs))
        printf("sio%d: configured irq %ld not in bitmap of probed irqs %#x\n", unit, static_cast<long>(irq), irqs);
    if (bootverbose)
        printf("sio%d: irq maps: %#x %#x %#x %#x\n", unit, irqmap[0], irqmap[1], irqmap[2], irqmap[3]);
    int result = 0;
    for (int i = 0; i < 10; i++) {
        if (failures[i] == 0) continue;
        if (result == 0) {
            wr(COM_MCR, 0);
            if (bootverbose) printf("sio%d: probe failed test(s):", unit);
        }
        result = ENXIO;
        if (bootverbose) printf(" %d", i);
    }
    if (result != 0 && bootverbose) printf("\n");
    return result;
}

}  // namespace

int sioprobe(device* dev, int xrid) {
    int rid = xrid;
    resource* port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, IO_COMSIZE, RF_ACTIVE);
    if (port == nullptr) return ENXIO;
    const int unit = device_get_unit(dev);
    if (device_get_flags(dev) & SIO_FLAG_RESERVED) {
        printf("sio%d: reserved for low-level i/o\n", unit);
        (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
        return ENXIO;
    }
    const bool console = unit == comconsole;
    int result = probe_tests(dev, static_cast<int>(port->r_start), console);
    (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
    return console ? 0 : result;
}

namespace {

// The chip's kind for the attach line; sets up the FIFO the port will use.
void sio_identify(com_s* com) {
    if (!(com->flags & SIO_FLAG_NO_IIR_TXRDY)) {
        const uint8_t scr = in(com, COM_SCR);
        out(com, COM_SCR, 0xa5);
        bool scratch = in(com, COM_SCR) == 0xa5;
        out(com, COM_SCR, 0x5a);
        scratch = scratch && in(com, COM_SCR) == 0x5a;
        out(com, COM_SCR, scr);
        if (!scratch) {
            printf(" 8250");
            return;
        }
    }
    out(com, COM_FCR, FIFO_ENABLE | FIFO_RX_HIGH);
    DELAY(100);
    switch (in(com, COM_IIR) & IIR_FIFO_MASK) {
    case 0x00: printf(" 16450"); break;
    case 0x40: printf(" 16450?"); break;
    case 0x80: printf(" 16550?"); break;
    default:
        if (com->flags & SIO_FLAG_NOFIFO) {
            printf(" 16550A fifo disabled");
            break;
        }
        com->hasfifo = true;
        if (com->flags & SIO_FLAG_ST16650A) {
            com->st16650a = true;
            com->tx_fifo_size = 32;
            printf(" ST16650A");
        } else {
            com->tx_fifo_size = static_cast<int>(com->flags >> 24);
            printf(" 16550A");
        }
        if (!com->st16650a) {
            if (com->tx_fifo_size == 0) com->tx_fifo_size = 16;
            else printf(" lookalike with %d bytes FIFO", com->tx_fifo_size);
        }
    }
    out(com, COM_FCR, 0);
}

void initial_states(com_s* com) {
    termios t{};
    t.c_cflag = CREAD | CS8 | HUPCL;
    t.c_ispeed = t.c_ospeed = 9600;
    if (com->unit == comconsole) {
        // The console line: canonical with echo; BS erases as DEL does.
        t.c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IBACKDEL;
        t.c_oflag = OPOST | ONLCR;
        t.c_cflag = CREAD | CS8 | HUPCL | CLOCAL;
        t.c_lflag = ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN;
        t.c_ispeed = t.c_ospeed = static_cast<speed_t>(comdefaultrate);
        com->lt_in.c_cflag = com->lt_out.c_cflag = CLOCAL;
        com->lt_in.c_ispeed = com->lt_in.c_ospeed = com->lt_out.c_ispeed = com->lt_out.c_ospeed = 1;
    }
    tty scratch{};
    scratch.t_termios = t;
    ttychars(&scratch);
    com->it_in = com->it_out = scratch.t_termios;
}

constexpr char unit_digits[] = "0123456789abcdefghijklmnopqrstuv";

}  // namespace

int sioattach(device* dev, int xrid) {
    auto* com = static_cast<com_s*>(device_get_softc(dev));
    const int unit = device_get_unit(dev);
    if (unit >= SIO_MAX_UNITS) return ENXIO;
    int rid = xrid;
    resource* port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, IO_COMSIZE, RF_ACTIVE);
    if (port == nullptr) return ENXIO;
    memset(static_cast<void*>(com), 0, sizeof *com);
    com->unit = unit;
    com->flags = device_get_flags(dev);
    com->ioportres = port;
    com->base = static_cast<int>(port->r_start);
    com->dtr_wait = 3 * hz;
    com->tx_fifo_size = 1;
    com->loses_outints = (com->flags & SIO_FLAG_LOSESOUTINTS) != 0;
    u_long irq = 0;
    com->no_irq = !has_irq(dev, &irq);
    com->mcr_image = in(com, COM_MCR);
    initial_states(com);
    // The port's terminal lives as long as the system, whatever becomes of the port.
    com->tp = ttymalloc(nullptr);
    if (siosetwater(com, com->it_in.c_ispeed) != 0) {
        if (unit != comconsole) (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
        return ENOMEM;
    }
    printf("sio%d: type", unit);
    sio_identify(com);
    if (unit == comconsole) printf(", console");
    if (com->flags & SIO_FLAG_NO_IIR_TXRDY) printf(" with a bogus IIR_TXRDY register");
    printf("\n");
    if (!swi_registered) {
        register_swi(SWI_TTY, siopoll);
        swi_registered = true;
    }
    const char u = unit_digits[unit];
    com->devs[0] = make_dev(&sio_cdevsw, unit, UID_ROOT, GID_WHEEL, 0700, "ttyd%c", u);
    com->devs[1] = make_dev(&sio_cdevsw, unit | MINOR_INIT_STATE, UID_ROOT, GID_WHEEL, 0600, "ttyid%c", u);
    com->devs[2] = make_dev(&sio_cdevsw, unit | MINOR_LOCK_STATE, UID_ROOT, GID_WHEEL, 0600, "ttyld%c", u);
    com->devs[3] = make_dev(&sio_cdevsw, unit | MINOR_CALLOUT, 66, 68, 0660, "cuaa%c", u);
    com->devs[4] = make_dev(&sio_cdevsw, unit | MINOR_CALLOUT | MINOR_INIT_STATE, 66, 68, 0660, "cuaia%c", u);
    com->devs[5] = make_dev(&sio_cdevsw, unit | MINOR_CALLOUT | MINOR_LOCK_STATE, 66, 68, 0660, "cuala%c", u);
    for (specinfo* d : com->devs) d->si_drv1 = com;
    com->odev_ready = true;
    com->pps.ppscap = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
    pps_init(&com->pps);
    com_ports[unit] = com;
    if (unit == comconsole && cn_tab != nullptr) cn_tab->cn_dev = com->devs[0];
    rid = 0;
    com->irqres = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE);
    if (com->irqres != nullptr) {
        if (bus_setup_intr(dev, com->irqres, INTR_TYPE_TTY | INTR_TYPE_FAST, siointr, com, &com->cookie) != 0) {
            if (bus_setup_intr(dev, com->irqres, INTR_TYPE_TTY, siointr, com, &com->cookie) == 0)
                device_printf(dev, "unable to activate interrupt in fast mode - using normal mode\n");
            else
                device_printf(dev, "could not activate interrupt\n");
        }
    }
    return 0;
}

int siodetach(device* dev) {
    auto* com = static_cast<com_s*>(device_get_softc(dev));
    if (com == nullptr) {
        device_printf(dev, "NULL com in siounload\n");
        return 0;
    }
    SplGuard g(spltty);
    com->gone = true;
    // The record goes with the device: no timer may run on it afterwards.
    if (com->busycheck_armed) untimeout(siobusycheck, com, com->busycheck_ch);
    if (com->dtr_held) untimeout(siodtrwakeup, com, com->dtr_ch);
    com->busycheck_armed = com->dtr_held = false;
    tty* tp = com->tp;
    const bool was_open = tp != nullptr && (tp->t_state & TS_ISOPEN);
    // A node still open elsewhere keeps its record, and the terminal with it, until its last
    // descriptor goes; a node of the device file system is closed here.
    for (specinfo*& d : com->devs) {
        if (d == nullptr) continue;
        d->si_un.tty.si_tty = tp;
        d->si_flags |= SI_TTY_LEFT;
        destroy_dev(d);
        d = nullptr;
    }
    if (com->irqres != nullptr) {
        if (com->cookie != nullptr) (void)bus_teardown_intr(dev, com->irqres, com->cookie);
        (void)bus_release_resource(dev, SYS_RES_IRQ, 0, com->irqres);
    }
    if (com->ioportres != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, com->ioportres);
    if (com->unit >= 0 && com->unit < SIO_MAX_UNITS && com_ports[com->unit] == com) com_ports[com->unit] = nullptr;
    if (tp != nullptr && (tp->t_state & TS_ISOPEN)) {
        device_printf(dev, "still open, forcing close\n");
        tp->t_gen++;
        (void)ttyclose(tp);
        ttwakeup(tp);
        ttwwakeup(tp);
    }
    if (tp != nullptr) tp->t_sc = nullptr;
    com->tp = nullptr;
    {
        // The port's pending work leaves the count with it: the software interrupt no longer
        // sees the port, and would repeat its pass for the notices forever.
        IntrDisabled off;
        drop_input(com);
        if (com->check_msr) com_events -= EVENTS_NOTICE;
        if (com->output_done) com_events -= EVENTS_NOTICE;
        com->check_msr = false;
        com->output_done = false;
        if (com->ibuf != nullptr) free(com->ibuf, M_DEVBUF);
        com->ibuf = nullptr;
        com->iptr = nullptr;
    }
    // Readers and writers woken above still look at the terminal of a line that was open.
    if (tp != nullptr && !was_open && !dev_orphans_hold_tty(tp)) ttyfree(tp);
    siosettimeout();
    device_printf(dev, "unloaded\n");
    return 0;
}

}  // namespace rk
