// BIOS tables read from the upper BIOS area through the low-memory window: signature search,
// the BIOS32 directory and PnP checks, the ACPI and PCI-routing reports, SMBIOS lookups.
// Start-up and board identification only; nothing here writes BIOS memory.
#include "i386/bios/bios.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

const uint8_t* bios_window;
vm_offset_t bios32_SDCI;
bios32_SDentry PCIbios = {PCI_SERVICE_ID, 0, 0, 0};
const uint8_t* PnPBIOStable;
const uint8_t* SMBIOStable;
int SMBIOSnb_struct;
uint32_t SMBIOStable_len;

namespace {

constexpr int PARA = 16;  // signatures sit on 16-byte boundaries
constexpr int PIR_HEADER = 32, PIR_SLOT = 16;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }

void print_irqs(uint16_t mask) {
    for (int i = 0; i < 16; i++)
        if (mask & (1u << i)) printf("%d ", i);
}

}  // namespace

uint8_t bios_sum(const uint8_t* p, uint32_t len) {
    uint8_t s = 0;
    for (uint32_t i = 0; i < len; i++) s = static_cast<uint8_t>(s + p[i]);
    return s;
}

vm_paddr_t bios_sigsearch(vm_paddr_t start, const void* sig, int siglen, int paralen, int sigofs) {
    if (start == 0) start = BIOS_SEARCH_START;
    if (start < BIOS_SEARCH_START || start > BIOS_AREA_END) return 0;
    // The first byte before the call: the boot searches the area several times.
    for (vm_paddr_t at = start; at + sigofs + siglen < BIOS_AREA_END; at += paralen) {
        const uint8_t* p = bios_ptov(at + sigofs);
        if (siglen > 0 && *p != *static_cast<const uint8_t*>(sig)) continue;
        if (memcmp(p, sig, siglen) == 0) return at;
    }
    return 0;
}

vm_paddr_t bios32_find_directory() {
    vm_paddr_t at = bios_sigsearch(0, "_32_", 4, PARA, 0);
    if (at == 0) return 0;
    const uint8_t* sdh = bios_ptov(at);
    uint32_t entry = le32(sdh + 4);
    uint32_t len = sdh[9] * PARA;
    if (!bios_in_area(at, len) || bios_sum(sdh, len) != 0 || entry > 0xfffff) {
        printf("bios32: Bad BIOS32 Service Directory\n");
        return 0;
    }
    if (bootverbose) {
        printf("bios32: Found BIOS32 Service Directory header at %p\n", static_cast<const void*>(sdh));
        printf("bios32: Entry = 0x%x (%x)  Rev = %d  Len = %d\n", entry, KERNBASE + entry, sdh[8], sdh[9]);
    }
    return entry;
}

void pnpbios_report() {
    vm_paddr_t at = bios_sigsearch(0, "$PnP", 4, PARA, 0);
    if (at == 0) return;
    const uint8_t* p = bios_ptov(at);
    if (!bios_in_area(at, p[5]) || bios_sum(p, p[5]) != 0) {
        printf("pnpbios: Bad PnP BIOS data checksum\n");
        return;
    }
    PnPBIOStable = p;
    if (!bootverbose) return;
    printf("pnpbios: Found PnP BIOS data at %p\n", static_cast<const void*>(p));
    printf("pnpbios: Entry = %x:%x  Rev = %d.%d\n", le32(p + 0x13), le16(p + 0x11), p[4] >> 4, p[4] & 0xf);
    if ((le16(p + 6) & 0x3) == 0x01) printf("pnpbios: Event flag at %x\n", le32(p + 9));
    if (le32(p + 0x17) != 0) printf("pnpbios: OEM ID %x\n", le32(p + 0x17));
}

static void pir_report(vm_paddr_t at) {
    const uint8_t* t = bios_ptov(at);
    uint16_t size = le16(t + 6);
    if (size < PIR_HEADER || !bios_in_area(at, size) || bios_sum(t, size) != 0) return;
    printf("PCI Interrupt Routing:  %08lx\n", static_cast<unsigned long>(at));
    printf("  Version %d.%d", t[5], t[4]);
    printf(" PCI Interrupt Router at %d:%d:%d\n", t[8], t[9] >> 3, t[9] & 7);
    printf("Compatible PCI Interrupt Router %04x", le32(t + 12));
    printf(" MiniportData %04x\n", le32(t + 16));
    if (uint16_t excl = le16(t + 10); excl != 0) {
        printf("  Exclusive IRQs ");
        print_irqs(excl);
        printf("\n");
    }
    for (int i = 0; i < (size - PIR_HEADER) / PIR_SLOT; i++) {
        const uint8_t* s = t + PIR_HEADER + i * PIR_SLOT;
        printf("    %d:%d:%d", s[0], s[1] >> 3, s[1] & 7);
        printf(" Slot %02d\n", s[14]);
        for (int pin = 0; pin < 4; pin++) {
            const uint8_t* link = s + 2 + pin * 3;
            printf("      INT%c Link 0x%02x IRQs ", 'A' + pin, link[0]);
            print_irqs(le16(link + 1));
            printf("\n");
        }
    }
}

void bios_report_other() {
    if (!bootverbose) return;
    printf("Other BIOS signatures found:\n");
    printf("ACPI: %08x\n", bios_sigsearch(0, "RSD PTR ", 8, PARA, 0));
    if (vm_paddr_t pir = bios_sigsearch(0, "$PIR", 4, PARA, 0); pir != 0) pir_report(pir);
}

}  // namespace rk
