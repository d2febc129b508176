// The serial console and the remote debugger's port: chosen from the device hints, driven by
// polling with interrupts in any state. Each access saves and restores the UART registers
// the interrupt-driven driver relies on, so it can come in the middle of normal operation.
#include "dev/bus/hints.h"
#include "dev/sio/sio_cons.h"
#include "i386/base/cpufunc.h"
#include "kern/conf/conf.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

int siogdbunit = -1;
specinfo* gdbdev;

namespace {

constexpr int COM_DATA = 0, COM_IER = 1, COM_LCR = 3, COM_MCR = 4, COM_LSR = 5;
constexpr uint8_t LSR_RXRDY = 0x01, LSR_TX_EMPTY = 0x60, LSR_TXRDY = 0x20;
constexpr uint8_t LCR_DLAB = 0x80, LCR_8N1 = 0x03, MCR_IENABLE = 0x08, MCR_DTR_RTS = 0x03;
constexpr int MAX_UNITS = 16;
constexpr int TX_POLLS = 100000;

int siocniobase, siocnunit = -1;
int siogdbiobase;

struct siocnstate {
    uint8_t ier, lcr, dlbl, dlbh, mcr;
};

void siocntxwait(int base) {
    for (int i = 0; i < TX_POLLS && (inb(static_cast<uint16_t>(base + COM_LSR)) & LSR_TX_EMPTY) != LSR_TX_EMPTY; i++) {}
}

uint16_t port(int base, int off) { return static_cast<uint16_t>(base + off); }

int divisor_for(int speed) { return speed > 0 && 115200 % speed == 0 ? 115200 / speed : 0; }

// The speed the divisor latch holds, 0 when it is none of the table's.
int siocngetspeed(int base) {
    uint8_t lcr = inb(port(base, COM_LCR));
    outb(port(base, COM_LCR), lcr | LCR_DLAB);
    int div = inb(port(base, COM_DATA)) | (inb(port(base, COM_IER)) << 8);
    outb(port(base, COM_LCR), lcr);
    static const int speeds[] = {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (int s : speeds)
        if (115200 / s == div) return s;
    return 0;
}

void siocnopen(siocnstate* sp, int base, int speed) {
    sp->ier = inb(port(base, COM_IER));
    outb(port(base, COM_IER), 0);
    siocntxwait(base);
    sp->lcr = inb(port(base, COM_LCR));
    outb(port(base, COM_LCR), LCR_DLAB | LCR_8N1);
    sp->dlbl = inb(port(base, COM_DATA));
    sp->dlbh = inb(port(base, COM_IER));
    int div = divisor_for(speed);
    if (div != 0) {
        if (sp->dlbl != (div & 0xff)) outb(port(base, COM_DATA), static_cast<uint8_t>(div));
        if (sp->dlbh != (div >> 8)) outb(port(base, COM_IER), static_cast<uint8_t>(div >> 8));
    }
    outb(port(base, COM_LCR), LCR_8N1);
    sp->mcr = inb(port(base, COM_MCR));
    outb(port(base, COM_MCR), (sp->mcr & MCR_IENABLE) | MCR_DTR_RTS);
}

void siocnclose(const siocnstate* sp, int base) {
    siocntxwait(base);
    outb(port(base, COM_LCR), LCR_DLAB | LCR_8N1);
    if (inb(port(base, COM_DATA)) != sp->dlbl) outb(port(base, COM_DATA), sp->dlbl);
    if (inb(port(base, COM_IER)) != sp->dlbh) outb(port(base, COM_IER), sp->dlbh);
    outb(port(base, COM_LCR), sp->lcr);
    outb(port(base, COM_MCR), sp->mcr | MCR_DTR_RTS);
    outb(port(base, COM_IER), sp->ier);
}

int base_for(int unit) { return unit == siogdbunit && siogdbiobase != 0 ? siogdbiobase : siocniobase; }

int poll_getc(int base, bool wait) {
    SplGuard g(spltty);
    siocnstate st;
    siocnopen(&st, base, comdefaultrate);
    int c = -1;
    if (wait) {
        while (!(inb(port(base, COM_LSR)) & LSR_RXRDY)) {}
        c = inb(port(base, COM_DATA));
    } else if (inb(port(base, COM_LSR)) & LSR_RXRDY) {
        c = inb(port(base, COM_DATA));
    }
    siocnclose(&st, base);
    return c;
}

void poll_putc(int base, int c) {
    SplGuard g(spltty);
    siocnstate st;
    siocnopen(&st, base, comdefaultrate);
    for (int i = 0; i < TX_POLLS && !(inb(port(base, COM_LSR)) & LSR_TXRDY); i++) {}
    outb(port(base, COM_DATA), static_cast<uint8_t>(c));
    siocnclose(&st, base);
}

int unit_of(consdev* cp) { return cp->cn_dev != nullptr ? minor(cp->cn_dev) & 0x1f : siocnunit; }

void siocnprobe(consdev* cp) {
    cp->cn_pri = 0;
    for (int unit = 0; unit < MAX_UNITS; unit++) {
        int disabled = 0, flags = 0, base = 0;
        if (resource_int_value("sio", unit, "disabled", &disabled) == 0 && disabled != 0) continue;
        if (resource_int_value("sio", unit, "flags", &flags) != 0) continue;
        if (!(flags & (SIO_FLAG_CONSOLE | SIO_FLAG_GDB))) continue;
        if (resource_int_value("sio", unit, "port", &base) != 0 || base == 0) continue;
        if (boothowto & RB_SERIAL) {
            int speed = siocngetspeed(base);
            if (speed != 0) comdefaultrate = speed;
        }
        int div = divisor_for(comdefaultrate);
        outb(port(base, COM_LCR), LCR_DLAB | LCR_8N1);
        outb(port(base, COM_DATA), static_cast<uint8_t>(div));
        outb(port(base, COM_IER), static_cast<uint8_t>(div >> 8));
        outb(port(base, COM_LCR), LCR_8N1);
        siocnstate st;
        siocnopen(&st, base, comdefaultrate);
        if ((flags & (SIO_FLAG_CONSOLE | SIO_FLAG_RESERVED)) == SIO_FLAG_CONSOLE && (siocnunit < 0 || siocnunit == unit)) {
            cp->cn_dev = makedev(SIO_CDEV_MAJOR, unit);
            cp->cn_pri = (flags & SIO_FLAG_FORCE_CONSOLE) || (boothowto & RB_SERIAL) ? 3 : 1;
            siocniobase = base;
            siocnunit = unit;
        }
        if ((flags & SIO_FLAG_GDB) && siogdbunit < 0) {
            printf("sio%d: gdb debugging port\n", unit);
            siogdbiobase = base;
            siogdbunit = unit;
            gdbdev = makedev(SIO_CDEV_MAJOR, unit);
        }
    }
    if (siogdbunit < 0 && (boothowto & RB_GDB) && siocnunit >= 0) {
        printf("Warning: no GDB port specified. Defaulting to sio%d.\n", siocnunit);
        printf("Set flag 0x80 on desired GDB port in your\n");
        printf("configuration file (currently sio only).\n");
        siogdbiobase = siocniobase;
        siogdbunit = siocnunit;
        gdbdev = makedev(SIO_CDEV_MAJOR, siocnunit);
    }
}

void siocninit(consdev* cp) { comconsole = unit_of(cp); }
int siocngetc(consdev* cp) { return poll_getc(base_for(unit_of(cp)), true); }
int siocncheckc(consdev* cp) { return poll_getc(base_for(unit_of(cp)), false); }
void siocnputc(consdev* cp, int c) { poll_putc(base_for(unit_of(cp)), c); }

consdev sio_consdev = {"sio", siocninit, siocncheckc, siocnputc, nullptr,
                       siocnprobe, nullptr, siocngetc, nullptr, 0};
CONS_DRIVER(sio_consdev);

}  // namespace

int siocn_port() { return comconsole >= 0 ? siocniobase : 0; }
int gdb_getc() { return siogdbunit >= 0 ? poll_getc(siogdbiobase, true) : -1; }
void gdb_putc(int c) {
    if (siogdbunit >= 0) poll_putc(siogdbiobase, c);
}

}  // namespace rk
