// Configuration mechanisms 1 and 2: address selection, single accesses and detection.
#include "dev/pci/pci_cfgreg.h"

#include "dev/pci/pcivar.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

const pci_port_ops* pci_ports;
int pci_cfgmech;
int pci_devmax;

namespace {

constexpr uint32_t CONF1_ADDR_RESERVED = 0x7ff00000;  // bits 20-30: no mechanism-1 address

bool access_ok(unsigned bus, unsigned slot, unsigned func, int reg, int bytes) {
    if (bus > 255 || slot >= static_cast<unsigned>(pci_devmax) || func > 7) return false;
    if (reg < 0 || reg > 255 || bytes < 1 || bytes == 3 || bytes > 4) return false;
    return ((bytes - 1) & reg) == 0;
}

}  // namespace

uint16_t pci_cfgenable(unsigned bus, unsigned slot, unsigned func, int reg, int bytes) {
    if (!access_ok(bus, slot, func, reg, bytes)) return 0;
    switch (pci_cfgmech) {
    case PCI_MECH_1:
        pci_ports->outl(CONF1_ADDR_PORT, CONF1_ENABLE | bus << 16 | slot << 11 | func << 8 |
                                             static_cast<uint32_t>(reg & ~3));
        return static_cast<uint16_t>(CONF1_DATA_PORT + (reg & 3));
    case PCI_MECH_2:
        pci_ports->outb(CONF2_ENABLE_PORT, static_cast<uint8_t>((func << 1) | 0xf0));
        pci_ports->outb(CONF2_FORWARD_PORT, static_cast<uint8_t>(bus));
        return static_cast<uint16_t>(0xc000 | slot << 8 | static_cast<unsigned>(reg));
    default:
        return 0;
    }
}

void pci_cfgdisable() {
    if (pci_cfgmech == PCI_MECH_1) {
        pci_ports->outl(CONF1_ADDR_PORT, 0);
    } else if (pci_cfgmech == PCI_MECH_2) {
        pci_ports->outb(CONF2_ENABLE_PORT, 0);
        pci_ports->outb(CONF2_FORWARD_PORT, 0);
    }
}

uint32_t pci_cfgread_bsf(unsigned bus, unsigned slot, unsigned func, int reg, int bytes) {
    uint16_t port = pci_cfgenable(bus, slot, func, reg, bytes);
    if (port == 0) return PCI_CFG_REFUSED;
    uint32_t data = PCI_CFG_REFUSED;
    if (bytes == 1) data = pci_ports->inb(port);
    else if (bytes == 2) data = pci_ports->inw(port);
    else if (bytes == 4) data = pci_ports->inl(port);
    pci_cfgdisable();
    return data;
}

void pci_cfgwrite_bsf(unsigned bus, unsigned slot, unsigned func, int reg, uint32_t data, int bytes) {
    uint16_t port = pci_cfgenable(bus, slot, func, reg, bytes);
    if (port == 0) return;
    if (bytes == 1) pci_ports->outb(port, static_cast<uint8_t>(data));
    else if (bytes == 2) pci_ports->outw(port, static_cast<uint16_t>(data));
    else if (bytes == 4) pci_ports->outl(port, data);
    pci_cfgdisable();
}

uint32_t pci_cfgread(const pci_cfg_snapshot* cfg, int reg, int bytes) {
    return pci_cfgread_bsf(cfg->bus, cfg->slot, cfg->func, reg, bytes);
}

void pci_cfgwrite(const pci_cfg_snapshot* cfg, int reg, uint32_t data, int bytes) {
    pci_cfgwrite_bsf(cfg->bus, cfg->slot, cfg->func, reg, data, bytes);
}

int pci_cfgcheck(int maxdev) {
    if (bootverbose) printf("pci_cfgcheck:\tdevice ");
    for (int slot = 0; slot < maxdev; slot++) {
        if (bootverbose) printf("%d ", slot);
        uint32_t id = pci_cfgread_bsf(0, static_cast<unsigned>(slot), 0, PCIR_DEVVENDOR, 4);
        if (id == 0 || id == 0xffffffff) continue;
        uint32_t cls = pci_cfgread_bsf(0, static_cast<unsigned>(slot), 0, PCIR_REVID, 4) >> 8;
        if (bootverbose) printf("[class=%06x] ", cls);
        if (cls == 0 || (cls & 0xf870ff) != 0) continue;
        uint32_t hdr = pci_cfgread_bsf(0, static_cast<unsigned>(slot), 0, PCIR_HEADERTYPE, 1);
        if (bootverbose) printf("[hdr=%02x] ", hdr);
        if ((hdr & 0x7e) != 0) continue;
        if (bootverbose) printf("is there (id=%08x)\n", id);
        pci_cfgdisable();
        return 1;
    }
    if (bootverbose) printf("-- nothing found\n");
    pci_cfgdisable();
    return 0;
}

namespace {

bool try_mech1() {
    pci_cfgmech = PCI_MECH_1;
    pci_devmax = 32;
    uint32_t saved = pci_ports->inl(CONF1_ADDR_PORT);
    pci_ports->outl(CONF1_ADDR_PORT, CONF1_ENABLE);
    pci_ports->outb(CONF1_ADDR_PORT + 3, 0);
    uint32_t mode1res = pci_ports->inl(CONF1_ADDR_PORT);
    pci_ports->outl(CONF1_ADDR_PORT, saved);
    if (bootverbose) printf("pci_open(1a):\tmode1res=0x%08x (0x%08x)\n", mode1res, CONF1_ENABLE);
    if (mode1res != 0 && pci_cfgcheck(32)) return true;

    pci_ports->outl(CONF1_ADDR_PORT, 0xff000001);
    mode1res = pci_ports->inl(CONF1_ADDR_PORT);
    pci_ports->outl(CONF1_ADDR_PORT, saved);
    if (bootverbose) printf("pci_open(1b):\tmode1res=0x%08x (0x%08x)\n", mode1res, 0xff000001u);
    return (mode1res & 0x80000001) == 0x80000000 && pci_cfgcheck(32);
}

bool try_mech2() {
    uint8_t saved = pci_ports->inb(CONF2_ENABLE_PORT);
    if (bootverbose) printf("pci_open(2):\tmode 2 enable port (0x0cf8) is 0x%02x\n", saved);
    if ((saved & 0xf0) != 0) return false;
    pci_cfgmech = PCI_MECH_2;
    pci_devmax = 16;
    pci_ports->outb(CONF2_ENABLE_PORT, 0x0e);
    uint8_t mode2res = pci_ports->inb(CONF2_ENABLE_PORT);
    pci_ports->outb(CONF2_ENABLE_PORT, saved);
    if (bootverbose) printf("pci_open(2a):\tmode2res=0x%02x (0x%02x)\n", mode2res, 0x0e);
    if (mode2res != 0x0e) return false;
    if (bootverbose) printf("pci_open(2a):\tnow trying mechanism 2\n");
    return pci_cfgcheck(16) != 0;
}

}  // namespace

int pci_cfgopen() {
    uint32_t mode1 = pci_ports->inl(CONF1_ADDR_PORT);
    if (bootverbose) printf("pci_open(1):\tmode 1 addr port (0x0cf8) is 0x%08x\n", mode1);
    if ((mode1 & CONF1_ADDR_RESERVED) == 0 && try_mech1()) return pci_cfgmech;
    if (try_mech2()) return pci_cfgmech;
    pci_cfgmech = PCI_MECH_NONE;
    pci_devmax = 0;
    return 0;
}

}  // namespace rk
