// The old-style PCI driver interface: a driver sees a device tag (the function's record) and a
// probe/attach pair instead of the method interfaces. Probing and attaching run at start-up.
#pragma once

#include "dev/pci/pcivar.h"
#include "kern/linker/module.h"
#include "kern/kernel.h"

namespace rk {

using pci_tag = pci_cfg_snapshot*;

struct pci_compat_driver {
    const char* name;
    const char* (*probe)(pci_tag tag, uint32_t devid);  // a description, or null
    void (*attach)(pci_tag tag, int unit);
    u_int* count;                                     // the driver's unit counter
    void (*unused)();
};

// The module handler of an old-style driver; the module's argument is its pci_compat_driver.
int compat_pci_handler(module_t mod, int what, void* arg);
#define COMPAT_PCI_DRIVER(name, drv)                                                         \
    static moduledata name##_module = {#name "_pci", compat_pci_handler, &(drv)};             \
    DECLARE_MODULE(name, name##_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + 2)

uint32_t pci_conf_read(pci_tag tag, int reg);
void pci_conf_write(pci_tag tag, int reg, uint32_t value);
// 1 on success, 0 on failure.
int pci_map_port(pci_tag tag, int reg, uint16_t* port);
int pci_map_mem(pci_tag tag, int reg, vm_offset_t* va, vm_paddr_t* pa);
// The class is the level the handler runs at: PCI_INTR_TTY, _BIO, _NET or _CAM.
enum : int { PCI_INTR_TTY = 1, PCI_INTR_BIO = 2, PCI_INTR_NET = 4, PCI_INTR_CAM = 8 };
constexpr int PCI_INT_FAST = 0x1, PCI_INT_EXCLUSIVE = 0x10000;
int pci_map_int(pci_tag tag, void (*handler)(void*), void* arg, int intr_class);
int pci_map_int_right(pci_tag tag, void (*handler)(void*), void* arg, int intr_class, int flags);
int pci_unmap_int(pci_tag tag);
pci_tag pci_get_parent_from_tag(pci_tag tag);
int pci_get_bus_from_tag(pci_tag tag);

}  // namespace rk
