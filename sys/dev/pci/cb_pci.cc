// The CB, MCS and SCS control boards on PCI (old-style drivers "cb" and "mcs", the device-tree
// driver "scs"): each maps its FPGA window, hooks the board's interrupt and hands the window to
// its board driver. The SCS goes on without its interrupt.
#include "chassis/cb.h"
#include "chassis/mcs.h"
#include "chassis/scs.h"
#include "dev/bus/bus_if.h"
#include "dev/bus/rman.h"
#include "dev/pci/pci_compat.h"
#include "dev/pci/pcivar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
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
volatile uint8_t* scs_va;
u_int cb_count, mcs_count;

constexpr uint32_t devid(uint16_t device) { return static_cast<uint32_t>(device) << 16 | CB_PCI_VENDOR; }

struct board_msgs {
    const char* no_memory;
    const char* no_interrupt;
    bool needs_interrupt;
};
constexpr board_msgs CB_MSGS = {"cb: couldn't map memory\n", "cb: could'nt map interrupt!\n", true};
constexpr board_msgs MCS_MSGS = {"mcs: couldn't map memory\n", "mcs: couldn't map interrupt\n", true};

// Maps the window and the interrupt; false (logged) when the board cannot go on.
bool map_board(pci_tag tag, const board_msgs& msgs, volatile uint8_t** va, void (*intr)(void*)) {
    vm_offset_t v;
    vm_paddr_t pa;
    if (!pci_map_mem(tag, WINDOW_REG, &v, &pa)) {
        log(LOG_ERR, "%s", msgs.no_memory);
        return false;
    }
    if (!pci_map_int(tag, intr, nullptr, PCI_INTR_NET)) {
        log(LOG_ERR, "%s", msgs.no_interrupt);
        if (msgs.needs_interrupt) return false;
    }
    *va = reinterpret_cast<volatile uint8_t*>(v);
    return true;
}

const char* cb_probe(pci_tag, uint32_t id) { return id == devid(CB_PCI_DEVICE) ? "Control Board" : nullptr; }
const char* mcs_probe(pci_tag, uint32_t id) {
    return id == devid(MCS_PCI_DEVICE) ? "Miscellaneous Control Subsystem" : nullptr;
}

void cb_pci_attach(pci_tag tag, int unit) {
    if (unit != 0 || !map_board(tag, CB_MSGS, &cb_va, cb_intr)) return;
    if (int e = cb_board_attach(&mmio<&cb_va>::ops); e != 0) printf("cb%d: attach failed (error %d)\n", unit, e);
}

void mcs_pci_attach(pci_tag tag, int unit) {
    if (unit != 0 || !map_board(tag, MCS_MSGS, &mcs_va, mcs_intr)) return;
    if (int e = mcs_board_attach(&mmio<&mcs_va>::ops); e != 0) printf("mcs%d: attach failed (error %d)\n", unit, e);
}

pci_compat_driver cb_device = {"cb", cb_probe, cb_pci_attach, &cb_count, nullptr};
pci_compat_driver mcs_device = {"mcs", mcs_probe, mcs_pci_attach, &mcs_count, nullptr};

constexpr int INTR_TYPE_MISC = 16;

int scs_probe(device* dev) {
    return static_cast<uint32_t>(pci_read_ivar_of(dev, PCI_IVAR_DEVID)) == devid(SCS_PCI_DEVICE) ? 0 : ENXIO;
}

// Without its window the board is nothing; without its interrupt it still answers its node.
int scs_attach(device* dev) {
    int rid = WINDOW_REG;
    resource* mem = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, RF_ACTIVE);
    if (mem == nullptr) {
        printf("scs: couldn't allocate SYS_RES_MEMORY resource\n");
        return ENXIO;
    }
    if (mem->r_virtual == nullptr) {
        printf("scs: couldn't map device registers\n");
        (void)bus_release_resource(dev, SYS_RES_MEMORY, rid, mem);
        return ENXIO;
    }
    scs_va = static_cast<volatile uint8_t*>(mem->r_virtual);
    int irq_rid = 0;
    resource* irq = bus_alloc_resource(dev, SYS_RES_IRQ, &irq_rid, 0, ~0ul, 1, RF_ACTIVE | RF_SHAREABLE);
    void* cookie = nullptr;
    if (irq == nullptr)
        printf("scs: couldn't map interrupt IRQ!\n");
    else if (bus_setup_intr(dev, irq, INTR_TYPE_MISC, scs_intr, nullptr, &cookie) != 0)
        printf("scs: couldn't setup interrupt handler!\n");
    return scs_board_attach(&mmio<&scs_va>::ops);
}

device_method scs_methods[] = {
    DEVMETHOD(device_probe, scs_probe),
    DEVMETHOD(device_attach, scs_attach),
    DEVMETHOD_END,
};
driver scs_driver = {"scs", scs_methods, 1, nullptr, nullptr, 0};
driver* scs_drivers[] = {&scs_driver};
devclass* scs_devclass;

}  // namespace

COMPAT_PCI_DRIVER(cb, cb_device);
COMPAT_PCI_DRIVER(mcs, mcs_device);

driver_module_data scs_pci_mod = {nullptr, nullptr, "pci", scs_drivers, 1, &scs_devclass};
moduledata scs_pci_module = {"pci/scs", driver_module_handler, &scs_pci_mod};
DECLARE_MODULE(pci_scs, scs_pci_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
