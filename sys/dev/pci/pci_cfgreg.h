// PCI configuration space through the host bridge's port mechanisms (1: address word at 0xcf8,
// data at 0xcfc; 2: enable byte at 0xcf8, bus at 0xcfa, slot-selected data ports). Accesses
// are made at start-up or at process level, one at a time; nothing here masks interrupts, as
// no interrupt handler touches configuration space.
#pragma once

#include "kern/types.h"

namespace rk {

struct pci_cfg_snapshot;

// The machine's I/O ports; the kernel installs the real ones, host tests a fake port space.
struct pci_port_ops {
    uint8_t (*inb)(uint16_t port);
    uint16_t (*inw)(uint16_t port);
    uint32_t (*inl)(uint16_t port);
    void (*outb)(uint16_t port, uint8_t v);
    void (*outw)(uint16_t port, uint16_t v);
    void (*outl)(uint16_t port, uint32_t v);
};
extern const pci_port_ops* pci_ports;

enum : int { PCI_MECH_NONE = 0, PCI_MECH_1 = 1, PCI_MECH_2 = 2 };

constexpr uint16_t CONF1_ADDR_PORT = 0xcf8;
constexpr uint16_t CONF1_DATA_PORT = 0xcfc;
constexpr uint32_t CONF1_ENABLE = 0x80000000;
constexpr uint16_t CONF2_ENABLE_PORT = 0xcf8;
constexpr uint16_t CONF2_FORWARD_PORT = 0xcfa;

extern int pci_cfgmech;
extern int pci_devmax;  // slots per bus for the mechanism found

constexpr uint32_t PCI_CFG_REFUSED = 0xffffffff;

// Detects the mechanism (again); 1, 2 or 0.
int pci_cfgopen();
int pci_cfgcheck(int maxdev);
// The data port for the access, or 0 when it is out of range, misaligned or no mechanism.
uint16_t pci_cfgenable(unsigned bus, unsigned slot, unsigned func, int reg, int bytes);
void pci_cfgdisable();
uint32_t pci_cfgread_bsf(unsigned bus, unsigned slot, unsigned func, int reg, int bytes);
void pci_cfgwrite_bsf(unsigned bus, unsigned slot, unsigned func, int reg, uint32_t data, int bytes);
uint32_t pci_cfgread(const pci_cfg_snapshot* cfg, int reg, int bytes);
void pci_cfgwrite(const pci_cfg_snapshot* cfg, int reg, uint32_t data, int bytes);

}  // namespace rk
