// The ISA DMA controllers' ports on the PC.
#include "dev/isa/isavar.h"
#include "i386/base/cpufunc.h"
#include "kern/kernel.h"

namespace rk {

namespace {

uint8_t port_in8(u_int port) { return inb(static_cast<uint16_t>(port)); }
void port_out8(u_int port, uint8_t v) { outb(static_cast<uint16_t>(port), v); }

void isa_dma_ports_init(void*) { isa_dma_ports = {port_in8, port_out8}; }
SYSINIT(isa_dma_ports, STARTUP_DRIVERS, STARTUP_ORDER_FIRST, isa_dma_ports_init, nullptr);

}  // namespace

}  // namespace rk
