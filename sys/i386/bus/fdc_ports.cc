// The floppy controller's ports and the RTC's CMOS (the drive types) on the PC.
#include "dev/fdc/fd.h"
#include "i386/base/cpufunc.h"
#include "i386/clock/clock.h"
#include "kern/kernel.h"

namespace rk {

namespace {

uint8_t port_in8(u_int port) { return inb(static_cast<uint16_t>(port)); }
void port_out8(u_int port, uint8_t v) { outb(static_cast<uint16_t>(port), v); }

void fdc_ports_init(void*) { fdc_ports = {port_in8, port_out8, rtcin}; }
SYSINIT(fdc_ports, STARTUP_DRIVERS, STARTUP_ORDER_FIRST, fdc_ports_init, nullptr);

}  // namespace

}  // namespace rk
