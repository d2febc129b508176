// The machine services of the chassis drivers: ports, the physical-memory window and SMBIOS.
#include "chassis/crv_machdep.h"
#include "i386/base/cpufunc.h"
#include "i386/bios/bios.h"
#include "i386/pmap/pmap.h"
#include "kern/kernel.h"

namespace rk {

namespace {

uint8_t port_inb(uint16_t port) { return inb(port); }
void port_outb(uint16_t port, uint8_t v) { outb(port, v); }
uint32_t port_inl(uint16_t port) { return inl(port); }
void port_outl(uint16_t port, uint32_t v) { outl(port, v); }

const uint8_t* map_phys(uint32_t pa, uint32_t len) { return static_cast<const uint8_t*>(pmap_mapdev(pa, len)); }
void unmap_phys(const uint8_t* va, uint32_t len) { pmap_unmapdev(reinterpret_cast<vm_offset_t>(va), len); }

const char* maker() {
    if (SMBIOStable == nullptr) smbios_init();
    return smbios_whomadeit();
}
const char* biosversion() { return smbios_biosversion(); }

const crv_machine_ops machine_ops = {port_inb, port_outb, port_inl, port_outl, map_phys, unmap_phys, maker, biosversion};

// Before the board identification (order 1 of the same stage). A test kernel's board model
// installs itself earlier and is left in place.
void crv_machine_init(void*) {
    if (crv_machine == nullptr) crv_machine = &machine_ops;
}
SYSINIT(crv_machine, STARTUP_CPU, STARTUP_ORDER_FIRST, crv_machine_init, nullptr);

}  // namespace

}  // namespace rk
