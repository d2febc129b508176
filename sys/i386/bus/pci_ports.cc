// The machine's I/O ports for PCI configuration access.
#include "dev/pci/pci_cfgreg.h"
#include "i386/base/cpufunc.h"
#include "kern/kernel.h"

namespace rk {

namespace {

uint8_t port_inb(uint16_t port) { return inb(port); }
uint16_t port_inw(uint16_t port) { return inw(port); }
uint32_t port_inl(uint16_t port) { return inl(port); }
void port_outb(uint16_t port, uint8_t v) { outb(port, v); }
void port_outw(uint16_t port, uint16_t v) { outw(port, v); }
void port_outl(uint16_t port, uint32_t v) { outl(port, v); }

const pci_port_ops machine_ports = {port_inb, port_inw, port_inl, port_outb, port_outw, port_outl};

void pci_ports_init(void*) { pci_ports = &machine_ports; }
SYSINIT(pci_ports, STARTUP_CPU, STARTUP_ORDER_ANY, pci_ports_init, nullptr);

}  // namespace

}  // namespace rk
