// BIOS tables QEMU's firmware publishes: the BIOS32 directory and PCI BIOS, $PnP, and the
// SMBIOS strings set on QEMU's command line (type 0 version, type 2 manufacturer).
#include "i386/bios.h"
#include "ktest.h"

namespace rk {

KSCENARIO(bios_tables, STARTUP_KLD) {
    KCHECK(bios32_SDCI >= KERNBASE + BIOS_SEARCH_START && bios32_SDCI < KERNBASE + BIOS_AREA_END,
           "the BIOS32 directory entry lies in the BIOS area");
    KCHECK(PCIbios.entry != 0 && PCIbios.len != 0, "the directory knows the PCI BIOS");
    KCHECK(PnPBIOStable != nullptr, "the PnP BIOS structure is found");
    smbios_init();
    KCHECK(SMBIOStable != nullptr && SMBIOSnb_struct > 0 && SMBIOStable_len > 0, "the SMBIOS table is found");
    KCHECK_STR(smbios_biosversion(), "rk-bios-1.2", "the BIOS version string from the type 0 structure");
    KCHECK_STR(smbios_whomadeit(), "RouterCo", "the baseboard manufacturer from the type 2 structure");
    KCHECK(smbios_get_struct(127) == nullptr || smbios_get_struct(127)[0] == 127, "a type lookup returns that type");
    KCHECK(smbios_get_string(0, smbios_get_struct(0)) == nullptr, "string number 0 is none");
}

}  // namespace rk
