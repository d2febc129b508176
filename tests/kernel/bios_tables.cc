// BIOS tables QEMU's firmware publishes: the BIOS32 directory and PCI BIOS, $PnP, and the
// SMBIOS strings set on QEMU's command line (type 0 version, type 2 manufacturer).
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/bios/bios.h"
#include "i386/pmap/pmap.h"
#include "kern/errno.h"
#include "ktest.h"
#include "vm/page/vm_page.h"

namespace rk {

static bool in_low_window(const void* p) {
    auto a = reinterpret_cast<vm_offset_t>(p);
    return a >= KERNBASE + BIOS_AREA_START && a < KERNBASE + BIOS_AREA_END;
}

// Run with OEM strings too long for the BIOS area: SeaBIOS puts the structure table in high
// memory, which the kernel maps instead of reading the low window at the wrong place.
KSCENARIO(bios_smbios_high, STARTUP_KLD) {
    smbios_init();
    KCHECK(SMBIOStable != nullptr && !in_low_window(SMBIOStable), "the table lies outside the BIOS area");
    KCHECK_STR(smbios_biosversion(), "rk-bios-1.2", "the BIOS version string through the mapping");
    KCHECK_STR(smbios_whomadeit(), "RouterCo", "the baseboard manufacturer through the mapping");
}

KSCENARIO(bios_tables, STARTUP_KLD) {
    KCHECK(bios32_SDCI >= KERNBASE + BIOS_SEARCH_START && bios32_SDCI < KERNBASE + BIOS_AREA_END,
           "the BIOS32 directory entry lies in the BIOS area");
    KCHECK(PCIbios.entry != 0 && PCIbios.len != 0, "the directory knows the PCI BIOS");
    KCHECK(PnPBIOStable != nullptr, "the PnP BIOS structure is found");
    smbios_init();
    KCHECK(SMBIOStable != nullptr && SMBIOSnb_struct > 0 && SMBIOStable_len > 0, "the SMBIOS table is found");
    KCHECK(in_low_window(SMBIOStable), "a small table lies in the BIOS area");
    KCHECK_STR(smbios_biosversion(), "rk-bios-1.2", "the BIOS version string from the type 0 structure");
    KCHECK_STR(smbios_whomadeit(), "RouterCo", "the baseboard manufacturer from the type 2 structure");
    KCHECK(smbios_get_struct(127) == nullptr || smbios_get_struct(127)[0] == 127, "a type lookup returns that type");
    KCHECK(smbios_get_string(0, smbios_get_struct(0)) == nullptr, "string number 0 is none");
}

}  // namespace rk

namespace rk {

static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
static uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }

// A 16-bit protected-mode call into the PnP BIOS (function 0, count the device nodes):
// it comes back, and the page-0 mapping lent for its stack is gone again.
KSCENARIO(bios16_pnp, STARTUP_KLD) {
    const uint8_t* t = PnPBIOStable;
    if (!KCHECK(t != nullptr, "the PnP BIOS structure is found")) return;
    bios16_args a = {};
    a.entry = le16(t + 0x11);
    a.seg.code16 = {KERNBASE + le32(t + 0x13), 0xffff};
    a.seg.data = {KERNBASE + le32(t + 0x1d), 0xffff};
    uint8_t nodes = 0xee;
    uint16_t nodesize = 0xeeee;
    bios16(&a, "sppD", 0, &nodes, &nodesize);
    KCHECK_EQ(a.r.eax & 0xffff, 0x82, "SeaBIOS answers function 0 with 'not supported'");
    KCHECK_EQ(reinterpret_cast<uint32_t*>(PTD_VA)[0], 0, "directory slot 0 is empty again");
    KCHECK_EQ(pmap_kextract(0), 0, "virtual page 0 maps nothing again");

    // In a process's address space the call borrows its first page table and gives the
    // process's own page-0 entry back.
    vm_paddr_t dir = vm_page_alloc_phys(), pt = vm_page_alloc_phys(), frame = vm_page_alloc_phys();
    pmap_kenter(crashdumpmap, dir);
    pmap_kenter(crashdumpmap + PAGE_SIZE, pt);
    auto* pd = reinterpret_cast<uint32_t*>(crashdumpmap);
    auto* pte = reinterpret_cast<uint32_t*>(crashdumpmap + PAGE_SIZE);
    memcpy(pd, kernel_pmap->pm_pdir, PAGE_SIZE);
    memset(pte, 0, PAGE_SIZE);
    pd[PTDPTDI] = dir | PG_RW | PG_V;
    pd[0] = pt | PDE_USER_PT;
    pte[0] = frame | PG_V | PG_RW | PG_U;
    load_cr3(dir);
    bios16(&a, "sppD", 0, &nodes, &nodesize);
    uint32_t after = *reinterpret_cast<uint32_t*>(PTmap);
    load_cr3(IdlePTD);
    KCHECK_EQ(a.r.eax & 0xffff, 0x82, "the call works in a process's address space");
    KCHECK_EQ(after & (PG_FRAME | PG_U | PG_V), frame | PG_U | PG_V, "the process's own page-0 entry is back");
    pmap_kremove(crashdumpmap);
    pmap_kremove(crashdumpmap + PAGE_SIZE);
    vm_page_free_phys(frame);
    vm_page_free_phys(pt);
    vm_page_free_phys(dir);

    KCHECK_EQ(bios16(&a, "x"), EINVAL, "an unknown format letter is refused");
    static uint8_t far_apart[0x10002];
    KCHECK_EQ(bios16(&a, "pip", &far_apart[0], 1, &far_apart[0x10001]), EACCES,
              "pointers more than 64 KB apart are refused");
}

}  // namespace rk
