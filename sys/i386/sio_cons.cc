// Polled console on the first serial port (COM1, 115200 8N1). It serves until the serial
// driver and the console switch take over.
#include "i386/cpufunc.h"
#include "tty/cons.h"

namespace rk {

constexpr uint16_t COM1 = 0x3f8;
constexpr uint8_t LSR_RXRDY = 0x01, LSR_TXRDY = 0x20;

static void sio_cn_init(consdev*) {
    outb(COM1 + 1, 0x00);  // no interrupts
    outb(COM1 + 3, 0x80);  // divisor latch
    outb(COM1 + 0, 0x01);  // 115200
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);  // 8N1
    outb(COM1 + 2, 0xc7);  // FIFOs on and cleared
    outb(COM1 + 4, 0x03);  // DTR, RTS
}

static void sio_cn_putc(consdev*, int c) {
    for (int i = 0; i < 100000 && (inb(COM1 + 5) & LSR_TXRDY) == 0; i++) {}
    outb(COM1, static_cast<uint8_t>(c));
}

static int sio_cn_getc(consdev*) { return (inb(COM1 + 5) & LSR_RXRDY) ? inb(COM1) : -1; }

consdev sio_polled_cons = {"sio0", sio_cn_init, sio_cn_getc, sio_cn_putc};

}  // namespace rk
