// The kernel's side of the BIOS tables: the start-up report, BIOS32 service lookups through a
// 32-bit far call, and SMBIOS tables mapped wherever the BIOS put them. Start-up only.
#include "i386/base/segments.h"
#include "i386/bios/bios.h"
#include "i386/pmap/pmap.h"
#include "kern/kernel.h"
#include "kern/systm.h"

extern "C" int bios32(rk::bios_regs* regs, uint32_t offset, uint16_t selector);

namespace rk {

// 1 when there is no directory or it does not know the service.
int bios32_SDlookup(bios32_SDentry* ent) {
    if (bios32_SDCI == 0) return 1;
    bios_regs r = {ent->ident, 0, 0, 0, 0, 0};
    bios32(&r, bios32_SDCI, GSEL(GCODE_SEL, SEL_KPL));
    if ((r.eax & 0xff) != 0) return 1;
    ent->base = r.ebx;
    ent->len = r.ecx;
    ent->entry = r.edx;
    return 0;
}

static void bios32_init(void*) {
    bios_window = reinterpret_cast<const uint8_t*>(KERNBASE + BIOS_AREA_START);
    if (vm_paddr_t entry = bios32_find_directory(); entry != 0) {
        bios32_SDCI = KERNBASE + entry;
        if (bios32_SDlookup(&PCIbios) == 0 && bootverbose)
            printf("pcibios: PCI BIOS entry at 0x%x\n", PCIbios.entry);
    }
    pnpbios_report();
    bios_report_other();
}
SYSINIT(bios32, STARTUP_CPU, STARTUP_ORDER_LAST, bios32_init, nullptr);

// A table in the BIOS area is read through the low-memory window; anywhere else it is mapped.
static const uint8_t* map_smbios_table(vm_paddr_t pa, uint32_t len) {
    if (bios_in_area(pa, len)) return bios_ptov(pa);
    return reinterpret_cast<const uint8_t*>(pmap_mapdev(pa, len));
}

void smbios_init() {
    bios_window = reinterpret_cast<const uint8_t*>(KERNBASE + BIOS_AREA_START);
    smbios_init_with(map_smbios_table);
}

}  // namespace rk
