// BIOS tables: signature search in the upper BIOS area, the BIOS32 directory, PnP, ACPI and
// PCI routing reports, SMBIOS structures and strings. Start-up and board identification only.
#pragma once

#include "kern/types.h"

namespace rk {

inline constexpr vm_paddr_t BIOS_AREA_START = 0xa0000;  // what the low-memory window shows
inline constexpr vm_paddr_t BIOS_AREA_END = 0x100000;
inline constexpr vm_paddr_t BIOS_SEARCH_START = 0xe0000;

// The low-memory window: physical BIOS_AREA_START up to BIOS_AREA_END (the kernel's atdevbase).
extern const uint8_t* bios_window;
inline const uint8_t* bios_ptov(vm_paddr_t pa) { return bios_window + (pa - BIOS_AREA_START); }
inline bool bios_in_area(vm_paddr_t pa, uint32_t len) {
    return pa >= BIOS_AREA_START && pa <= BIOS_AREA_END && len <= BIOS_AREA_END - pa;
}

// A BIOS32 service: identifier in, base, length and entry offset out.
struct bios32_SDentry {
    uint32_t ident;
    uint32_t base;
    uint32_t len;
    uint32_t entry;
};
inline constexpr uint32_t PCI_SERVICE_ID = 0x49435024;  // "$PCI"

extern vm_offset_t bios32_SDCI;  // kernel address of the directory's entry point, 0 when none
extern bios32_SDentry PCIbios;
extern const uint8_t* PnPBIOStable;
extern const uint8_t* SMBIOStable;
extern int SMBIOSnb_struct;
extern uint32_t SMBIOStable_len;  // the walk never leaves the table's published length

vm_paddr_t bios_sigsearch(vm_paddr_t start, const void* sig, int siglen, int paralen, int sigofs);
uint8_t bios_sum(const uint8_t* p, uint32_t len);

// The steps of bios32_init; bios32_found_directory returns the entry point's physical
// address, or 0 when absent or damaged.
vm_paddr_t bios32_find_directory();
void pnpbios_report();
void bios_report_other();  // ACPI root pointer and $PIR, verbose boots only

// Far calls into the BIOS: the register block they load and store back.
struct bios_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi;
};
static_assert(sizeof(bios_regs) == 24, "bios32.S reads this");

struct bios_segment {
    uint32_t base, limit;
};
struct bios_segments {
    bios_segment code32, code16, data, util, args;
};
struct bios16_args {
    uint32_t entry;
    bios_regs r;
    bios_segments seg;
};

// The far pointer both far calls go through.
struct bios_farptr {
    uint32_t offset;
    uint16_t selector;
} __attribute__((packed));
extern "C" bios_farptr bioscall_vector;

int bios32_SDlookup(bios32_SDentry* ent);
// A 16-bit protected-mode call with a stack built from fmt: p pointer, i 32-bit integer,
// s 16-bit integer, C/D/U the BIOS code, data and utility selectors. EINVAL for another
// letter, EACCES when the pointers span more than 64 KB, else the carry flag.
int bios16(bios16_args* args, const char* fmt, ...);
void set_bios_selectors(const bios_segments& seg, int flags);

// SMBIOS. map_table makes the structure table readable (the kernel maps tables outside the
// low-memory window) or returns nullptr to refuse it.
void smbios_init_with(const uint8_t* (*map_table)(vm_paddr_t pa, uint32_t len));
void smbios_init();
const uint8_t* smbios_get_struct(int type);
const char* smbios_get_string(int number, const uint8_t* st);
const char* smbios_whomadeit();
const char* smbios_biosversion();
void smbios_forget();  // back to "not looked up" (tests)

}  // namespace rk
