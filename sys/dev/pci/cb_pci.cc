// The CB control board on PCI (old-style driver "cb_pci", module "cb"): maps the FPGA window,
// hooks the interrupt at the network level and hands the window to the board driver.
#include "chassis/cb.h"
#include "dev/pci/pci_compat.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int CB_WINDOW_REG = 0x10;

u_int cb_count;
volatile uint8_t* cb_va;

uint32_t mmio_read(uint32_t off, int width) {
    switch (width) {
    case 1: return cb_va[off];
    case 2: return *reinterpret_cast<volatile uint16_t*>(cb_va + off);
    default: return *reinterpret_cast<volatile uint32_t*>(cb_va + off);
    }
}

void mmio_write(uint32_t off, int width, uint32_t v) {
    switch (width) {
    case 1: cb_va[off] = static_cast<uint8_t>(v); break;
    case 2: *reinterpret_cast<volatile uint16_t*>(cb_va + off) = static_cast<uint16_t>(v); break;
    default: *reinterpret_cast<volatile uint32_t*>(cb_va + off) = v; break;
    }
}

const crv_fpga_ops cb_mmio = {mmio_read, mmio_write};

const char* cb_probe(pci_tag, uint32_t devid) {
    return devid == (static_cast<uint32_t>(CB_PCI_DEVICE) << 16 | CB_PCI_VENDOR) ? "Control Board" : nullptr;
}

void cb_pci_attach(pci_tag tag, int unit) {
    if (unit != 0) return;
    vm_offset_t va;
    vm_paddr_t pa;
    if (!pci_map_mem(tag, CB_WINDOW_REG, &va, &pa)) {
        log(LOG_ERR, "cb: couldn't map memory\n");
        return;
    }
    if (!pci_map_int(tag, cb_intr, nullptr, PCI_INTR_NET)) {
        log(LOG_ERR, "cb: could'nt map interrupt!\n");
        return;
    }
    cb_va = reinterpret_cast<volatile uint8_t*>(va);
    if (int e = cb_board_attach(&cb_mmio); e != 0) printf("cb%d: attach failed (error %d)\n", unit, e);
}

pci_compat_driver cb_device = {"cb", cb_probe, cb_pci_attach, &cb_count, nullptr};

}  // namespace

COMPAT_PCI_DRIVER(cb, cb_device);

}  // namespace rk
