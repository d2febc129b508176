// The serial driver's ports, interrupt flag and ICU request bits on the PC.
#include "dev/sio/siovar.h"
#include "i386/base/cpufunc.h"
#include "i386/intr/icu.h"
#include "kern/kernel.h"

namespace rk {

namespace {

uint8_t port_in8(u_int port) { return inb(static_cast<uint16_t>(port)); }
void port_out8(u_int port, uint8_t v) { outb(static_cast<uint16_t>(port), v); }
uint32_t intr_off() {
    uint32_t flags = read_eflags();
    disable_intr();
    return flags;
}
void intr_on() { enable_intr(); }

void sio_ports_init(void*) { sio_ports = {port_in8, port_out8, intr_off, intr_on, write_eflags, isa_irq_pending}; }
SYSINIT(sio_ports, STARTUP_DRIVERS, STARTUP_ORDER_FIRST, sio_ports_init, nullptr);

}  // namespace

}  // namespace rk
