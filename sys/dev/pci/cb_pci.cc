// The CB and MCS control boards on PCI (old-style drivers "cb" and "mcs"): each maps its FPGA
// window, hooks the interrupt at the network level and hands the window to its board driver.
#include "chassis/cb.h"
#include "chassis/mcs.h"
#include "dev/pci/pci_compat.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int WINDOW_REG = 0x10;

// The window of one board, reached through its kernel mapping.
template <volatile uint8_t** VA>
struct mmio {
    static uint32_t read(uint32_t off, int width) {
        volatile uint8_t* p = *VA + off;
        if (width == 1) return *p;
        if (width == 2) return *reinterpret_cast<volatile uint16_t*>(p);
        return *reinterpret_cast<volatile uint32_t*>(p);
    }
    static void write(uint32_t off, int width, uint32_t v) {
        volatile uint8_t* p = *VA + off;
        if (width == 1) *p = static_cast<uint8_t>(v);
        else if (width == 2) *reinterpret_cast<volatile uint16_t*>(p) = static_cast<uint16_t>(v);
        else *reinterpret_cast<volatile uint32_t*>(p) = v;
    }
    static constexpr crv_fpga_ops ops = {read, write};
};

volatile uint8_t* cb_va;
volatile uint8_t* mcs_va;
u_int cb_count, mcs_count;

constexpr uint32_t devid(uint16_t device) { return static_cast<uint32_t>(device) << 16 | CB_PCI_VENDOR; }

// Maps the window and the interrupt; false (logged) when either fails.
bool map_board(pci_tag tag, const char* name, volatile uint8_t** va, void (*intr)(void*)) {
    vm_offset_t v;
    vm_paddr_t pa;
    if (!pci_map_mem(tag, WINDOW_REG, &v, &pa)) {
        log(LOG_ERR, "%s: couldn't map memory\n", name);
        return false;
    }
    if (!pci_map_int(tag, intr, nullptr, PCI_INTR_NET)) {
        log(LOG_ERR, intr == cb_intr ? "cb: could'nt map interrupt!\n" : "mcs: couldn't map interrupt\n");
        return false;
    }
    *va = reinterpret_cast<volatile uint8_t*>(v);
    return true;
}

const char* cb_probe(pci_tag, uint32_t id) { return id == devid(CB_PCI_DEVICE) ? "Control Board" : nullptr; }
const char* mcs_probe(pci_tag, uint32_t id) {
    return id == devid(MCS_PCI_DEVICE) ? "Miscellaneous Control Subsystem" : nullptr;
}

void cb_pci_attach(pci_tag tag, int unit) {
    if (unit != 0 || !map_board(tag, "cb", &cb_va, cb_intr)) return;
    if (int e = cb_board_attach(&mmio<&cb_va>::ops); e != 0) printf("cb%d: attach failed (error %d)\n", unit, e);
}

void mcs_pci_attach(pci_tag tag, int unit) {
    if (unit != 0 || !map_board(tag, "mcs", &mcs_va, mcs_intr)) return;
    if (int e = mcs_board_attach(&mmio<&mcs_va>::ops); e != 0) printf("mcs%d: attach failed (error %d)\n", unit, e);
}

pci_compat_driver cb_device = {"cb", cb_probe, cb_pci_attach, &cb_count, nullptr};
pci_compat_driver mcs_device = {"mcs", mcs_probe, mcs_pci_attach, &mcs_count, nullptr};

}  // namespace

COMPAT_PCI_DRIVER(cb, cb_device);
COMPAT_PCI_DRIVER(mcs, mcs_device);

}  // namespace rk
