// The PC-card controllers' and Plug and Play cards' ports, the speaker for the slot beeps
// and the ISA hole for /dev/card transfers, on the PC.
#include "dev/isa/pnpvar.h"
#include "dev/pccard/pcic.h"
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/clock/clock.h"
#include "kern/kernel.h"

namespace rk {

namespace {

uint8_t port_in8(u_int port) { return inb(static_cast<uint16_t>(port)); }
void port_out8(u_int port, uint8_t v) { outb(static_cast<uint16_t>(port), v); }

caddr_t isa_hole(vm_paddr_t pa) { return reinterpret_cast<caddr_t>(atdevbase + (pa - 0xa0000)); }

void pccard_ports_init(void*) {
    pcic_ports = {port_in8, port_out8};
    pnp_ports = {port_in8, port_out8};
    pccard_beeper = sysbeep;
    pccard_isa_hole = isa_hole;
}
SYSINIT(pccard_ports, STARTUP_DRIVERS, STARTUP_ORDER_FIRST, pccard_ports_init, nullptr);

}  // namespace

}  // namespace rk
