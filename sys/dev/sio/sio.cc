// Serial ports: 8250/16450/16550 UARTs at the hinted ISA ports, each a terminal with dial-in
// ("ttyd") and call-out ("cuaa") nodes plus initial-state and lock-state nodes. The interrupt
// routine only moves bytes between the chip and per-port buffers, with interrupts off; the tty
// software interrupt hands input to the line discipline and restarts output. The ISA bus
// driver comes later: the ports are found from the hints at start-up.
#include "ddb/ddb.h"
#include "dev/bus/hints.h"
#include "dev/sio/sio_cons.h"
#include "i386/cpufunc.h"
#include "i386/intr/icu.h"
#include "i386/intr/spl.h"
#include "kern/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/proc/ucred.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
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

namespace {

constexpr int NSIO = 4;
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

constexpr int MINOR_CALLOUT = 0x80, MINOR_INIT_STATE = 0x20, MINOR_LOCK_STATE = 0x40, UNIT_MASK = 0x1f;
constexpr int IBUFSIZE = 1024;   // received bytes with their line status, per port
constexpr int IBUF_HIWAT = IBUFSIZE * 3 / 4;  // RTS input flow drops RTS here
constexpr int OBUFSIZE = 256;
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

struct com_s {
    int unit, flags, base, irq;
    bool hasfifo, gone, callout_open;
    int tx_fifo_size;
    uint8_t mcr_image, fifo_image;
    uint8_t last_msr, prev_msr;
    // Set by the interrupt routine, taken by the software interrupt.
    volatile bool check_msr, output_done, transmitting;
    volatile int iput, iget;  // ring indexes of ibuf
    uint8_t ibuf[IBUFSIZE], istat[IBUFSIZE];
    // Output: the buffer being sent and the one filled behind it.
    uint8_t obuf[2][OBUFSIZE];
    int olen[2], opos[2];
    int ocur;
    tty* tp;      // &tty_rec once the port has been opened
    tty tty_rec;  // the port's terminal, for the system's life
    termios it_in, it_out, lt_in, lt_out;  // initial and lock states, dial-in and call-out
    int dtr_wait;                          // ticks DTR stays down after a close
    bool dtr_held;                         // DTR is down after a close: opens wait
    bool rts_iflow, cts_oflow;             // RTS follows the input buffer; output waits for CTS
    bool odev_ready;                       // the far end takes output (CTS, with CTS flow)
    bool busycheck_armed;
    // Input and carrier-rise time stamps, kept once asked for.
    bool stamp_input, stamp_dcd;
    timeval input_stamp, dcd_stamp;
    pps_state pps;
    uint32_t bytes_in, bytes_out, overruns, ibuf_overflows, tty_overflows;
    uint32_t errors_logged[3];  // what the once-a-second log has reported of each kind
    specinfo* devs[6];
};

com_s* com_ports[NSIO];
int com_events;  // work for the software interrupt; changed with interrupts off
int break_state;  // the console's CR ^B ~ sequence

uint8_t in(const com_s* com, int off) { return inb(static_cast<uint16_t>(com->base + off)); }
void out(const com_s* com, int off, uint8_t v) { outb(static_cast<uint16_t>(com->base + off), v); }

com_s* com_of(specinfo* dev) {
    int unit = minor(dev) & UNIT_MASK;
    return unit < NSIO ? com_ports[unit] : nullptr;
}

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
                com->output_done = true;
                com_events += EVENTS_NOTICE;
                setsofttty();
                return;
            }
            b = com->ocur;
        }
        out(com, COM_DATA, com->obuf[b][com->opos[b]++]);
        com->bytes_out++;
    }
}

void siointr1(com_s* com) {
    for (;;) {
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
            if (lsr & LSR_OE) com->overruns++;
            com->bytes_in++;
            int next = (com->iput + 1) % IBUFSIZE;
            if (next == com->iget) {
                com->ibuf_overflows++;
            } else {
                if (com->stamp_input) microtime(&com->input_stamp);
                com->ibuf[com->iput] = c;
                com->istat[com->iput] = lsr;
                com->iput = next;
                com_events++;
                setsofttty();
                if (com->rts_iflow && (com->iput - com->iget + IBUFSIZE) % IBUFSIZE >= IBUF_HIWAT &&
                    (com->mcr_image & MCR_RTS)) {
                    com->mcr_image &= static_cast<uint8_t>(~MCR_RTS);
                    out(com, COM_MCR, com->mcr_image);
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

// With RTS input flow the far end may send again once the buffer is drained and the
// terminal takes input.
void rts_follow_input(com_s* com) {
    IntrDisabled off;
    if (!com->rts_iflow || com->tp == nullptr) return;
    bool want = !(com->tp->t_state & TS_TBLOCK) && (com->iput - com->iget + IBUFSIZE) % IBUFSIZE < IBUF_HIWAT;
    uint8_t mcr = want ? com->mcr_image | MCR_RTS : com->mcr_image & static_cast<uint8_t>(~MCR_RTS);
    if (mcr != com->mcr_image) {
        com->mcr_image = mcr;
        out(com, COM_MCR, mcr);
    }
}

void sioinput(com_s* com) {
    tty* tp = com->tp;
    for (;;) {
        int c, st;
        {
            IntrDisabled off;
            if (com->iget == com->iput) {
                rts_follow_input(com);
                return;
            }
            c = com->ibuf[com->iget];
            st = com->istat[com->iget];
            com->iget = (com->iget + 1) % IBUFSIZE;
            com_events--;
        }
        if (tp == nullptr || !(tp->t_state & TS_ISOPEN) || !(tp->t_termios.c_cflag & CREAD)) continue;
        if (tp->t_rawq.c_cc + tp->t_canq.c_cc >= TTYHOG) com->tty_overflows++;  // the terminal drops it
        if ((st & LSR_BI) && (tp->t_termios.c_iflag & IGNBRK)) continue;
        if ((st & (LSR_FE | LSR_PE)) && (tp->t_termios.c_iflag & IGNPAR)) continue;
        (void)linesw[tp->t_line].l_rint(c | line_errors(static_cast<uint8_t>(st)), tp);
    }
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
        (void)timeout(siobusycheck, com, max(hz / 100, 1));
    }
}

void siopoll() {
    if (com_events == 0) return;
    for (com_s* com : com_ports) {
        if (com == nullptr) continue;
        tty* tp = com->tp;
        if (tp == nullptr || com->gone) {
            IntrDisabled off;
            com_events -= (com->iput - com->iget + IBUFSIZE) % IBUFSIZE;
            com->iget = com->iput;
            if (com->check_msr) com_events -= EVENTS_NOTICE;
            com->check_msr = false;
            continue;
        }
        sioinput(com);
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
                (void)timeout(siobusycheck, com, max(hz / 100, 1));
            }
            (void)linesw[tp->t_line].l_start(tp);
        }
    }
    if (com_events < 0) com_events = 0;
}

void comstart(tty* tp) {
    com_s* com = static_cast<com_s*>(tp->t_sc);
    if (com == nullptr) return;
    SplGuard g(spltty);
    rts_follow_input(com);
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
        if (rw & FREAD) {
            com_events -= (com->iput - com->iget + IBUFSIZE) % IBUFSIZE;
            com->iget = com->iput;
        }
    }
    comstart(tp);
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
        out(com, COM_DATA, static_cast<uint8_t>(divisor));
        out(com, COM_IER, static_cast<uint8_t>(divisor >> 8));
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

// The timer runs while any port is open; its last run after the last close flushes the counts.
void siosettimeout() {
    bool open = false;
    for (com_s* com : com_ports)
        if (com != nullptr && com->tp != nullptr && (com->tp->t_state & TS_ISOPEN)) open = true;
    if (open && !sio_timer_armed) {
        sio_timer_armed = true;
        (void)timeout(comwakeup, nullptr, hz);
    }
}

void comwakeup(void*) {
    sio_timer_armed = false;
    comlog_errors();
    siosettimeout();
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
                (void)timeout(siodtrwakeup, com, com->dtr_wait);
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
    tty* tp = com->tp = &com->tty_rec;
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
            com->iput = 0;
            com->iget = 0;
            out(com, COM_MCR, com->mcr_image);
            out(com, COM_IER, IER_ALL);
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
    com_s* com = comconsole < NSIO ? com_ports[comconsole] : nullptr;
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

// Loopback and interrupt-identification tests; true when a UART answers at base.
bool sioprobe(com_s* com) {
    if (com->unit == comconsole) return true;
    IntrDisabled off;
    out(com, COM_LCR, LCR_DLAB | LCR_8BITS);
    out(com, COM_DATA, 12);
    out(com, COM_IER, 0);
    out(com, COM_LCR, LCR_8BITS);
    uint8_t mcr = MCR_IENABLE;
    out(com, COM_MCR, mcr);
    out(com, COM_IER, 0);
    out(com, COM_MCR, mcr | MCR_LOOPBACK);
    out(com, COM_IER, IIR_TXRDY);
    DELAY(1000);
    bool ok = in(com, COM_LCR) == LCR_8BITS && in(com, COM_IER) == IIR_TXRDY &&
              (in(com, COM_MCR) & 0x1f) == (mcr | MCR_LOOPBACK) && (in(com, COM_IIR) & IIR_IMASK) == IIR_TXRDY;
    out(com, COM_IER, 0);
    ok = ok && (in(com, COM_IIR) & IIR_IMASK) == IIR_NOPEND;
    out(com, COM_MCR, ok ? mcr : 0);
    return ok;
}

const char* sio_identify(com_s* com) {
    out(com, COM_SCR, 0xa5);
    bool scratch = in(com, COM_SCR) == 0xa5;
    out(com, COM_SCR, 0x5a);
    scratch = scratch && in(com, COM_SCR) == 0x5a;
    if (!scratch) return " 8250";
    out(com, COM_FCR, FIFO_ENABLE | FIFO_RX_HIGH);
    DELAY(100);
    const char* type;
    switch (in(com, COM_IIR) & IIR_FIFO_MASK) {
    case 0x00: type = " 16450"; break;
    case 0x40: type = " 16450?"; break;
    case 0x80: type = " 16550?"; break;
    default:
        if (com->flags & SIO_FLAG_NOFIFO) {
            type = " 16550A fifo disabled";
        } else {
            com->hasfifo = true;
            int size = (com->flags >> 24) & 0xff;
            com->tx_fifo_size = size != 0 ? size : 16;
            type = " 16550A";
        }
    }
    out(com, COM_FCR, 0);
    return type;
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

void sioattach(com_s* com) {
    com->tx_fifo_size = 1;
    com->dtr_wait = 3 * hz;
    com->mcr_image = in(com, COM_MCR);
    initial_states(com);
    printf("sio%d at port 0x%x irq %d: type%s%s\n", com->unit, com->base, com->irq, sio_identify(com),
           com->unit == comconsole ? ", console" : "");
    char u = unit_digits[com->unit];
    int m = com->unit;
    com->devs[0] = make_dev(&sio_cdevsw, m, UID_ROOT, GID_WHEEL, 0600, "ttyd%c", u);
    com->devs[1] = make_dev(&sio_cdevsw, m | MINOR_INIT_STATE, UID_ROOT, GID_WHEEL, 0600, "ttyid%c", u);
    com->devs[2] = make_dev(&sio_cdevsw, m | MINOR_LOCK_STATE, UID_ROOT, GID_WHEEL, 0600, "ttyld%c", u);
    com->devs[3] = make_dev(&sio_cdevsw, m | MINOR_CALLOUT, 66, 68, 0660, "cuaa%c", u);
    com->devs[4] = make_dev(&sio_cdevsw, m | MINOR_CALLOUT | MINOR_INIT_STATE, 66, 68, 0660, "cuaia%c", u);
    com->devs[5] = make_dev(&sio_cdevsw, m | MINOR_CALLOUT | MINOR_LOCK_STATE, 66, 68, 0660, "cuala%c", u);
    for (specinfo* d : com->devs) d->si_drv1 = com;
    com->odev_ready = true;
    com->pps.ppscap = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
    pps_init(&com->pps);
    ttyregister(&com->tty_rec);
    if (com->irq >= 0 && inthand_add(com->devs[0]->si_name, com->irq, siointr, com, &tty_imask, INTR_FAST) == nullptr &&
        inthand_add(com->devs[0]->si_name, com->irq, siointr, com, &tty_imask, 0) == nullptr)
        printf("sio%d: could not activate interrupt\n", com->unit);
}

void sio_isa_init(void*) {
    bool any = false;
    for (int unit = 0; unit < NSIO; unit++) {
        int disabled = 0, base = 0, irq = -1, flags = 0;
        if (resource_int_value("sio", unit, "disabled", &disabled) == 0 && disabled != 0) continue;
        if (resource_int_value("sio", unit, "port", &base) != 0 || base == 0) continue;
        (void)resource_int_value("sio", unit, "irq", &irq);
        (void)resource_int_value("sio", unit, "flags", &flags);
        if (flags & SIO_FLAG_RESERVED) {
            printf("sio%d: reserved for low-level i/o\n", unit);
            continue;
        }
        static com_s ports[NSIO];
        com_s* com = &ports[unit];
        com->unit = unit;
        com->base = base;
        com->irq = irq;
        com->flags = flags;
        if (!sioprobe(com)) continue;
        com_ports[unit] = com;
        sioattach(com);
        any = true;
    }
    if (any) register_swi(SWI_TTY, siopoll);
    if (cn_tab != nullptr && comconsole >= 0 && com_ports[comconsole] != nullptr)
        cn_tab->cn_dev = com_ports[comconsole]->devs[0];
}
SYSINIT(sio_isa, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + SIO_CDEV_MAJOR, sio_isa_init, nullptr);

}  // namespace

}  // namespace rk
