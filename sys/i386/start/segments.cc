// The global and local descriptor tables, the interrupt table and the task-state segments.
#include "i386/base/segments.h"
#include "kern/systm.h"

namespace rk {

extern "C" {
segment_descriptor gdt[NGDT];
segment_descriptor ldt[NLDT];
gate_descriptor idt0[NIDT];
gate_descriptor* idt = idt0;
alignas(16) i386tss common_tss;
alignas(16) i386tss dblfault_tss;
}
segment_descriptor common_tssd;
segment_descriptor* tss_gdt;

// base, limit, type, dpl, present, def32, gran
soft_segment_descriptor gdt_segs[NGDT] = {
    {0, 0, 0, 0, 0, 0, 0},                                            // 0 null
    {0, 0xfffff, SDT_MEMERA, SEL_KPL, 1, 1, 1},                        // 1 kernel code
    {0, 0xfffff, SDT_MEMRWA, SEL_KPL, 1, 1, 1},                        // 2 kernel data
    {0, 0xfffff, SDT_MEMRWA, SEL_KPL, 1, 1, 1},                        // 3 private data
    {0, sizeof(i386tss) - 1, SDT_SYS386TSS, 0, 1, 0, 0},               // 4 common_tss
    {0, sizeof(segment_descriptor) * NLDT - 1, SDT_SYSLDT, SEL_UPL, 1, 0, 0},  // 5 default ldt
    {0, 0xfff, SDT_SYSLDT, SEL_KPL, 1, 0, 0},                          // 6 user ldt slot
    {0, 0, 0, 0, 0, 0, 0},                                            // 7 null
    {0x400, 0xfffff, SDT_MEMRWA, SEL_KPL, 1, 1, 1},                    // 8 BIOS low memory
    {0, sizeof(i386tss) - 1, SDT_SYS386TSS, 0, 1, 0, 0},               // 9 double-fault tss
    {0, 0xfffff, SDT_MEMERA, SEL_KPL, 1, 0, 1},                        // 10 BIOS 32-bit code
    {0, 0xfffff, SDT_MEMERA, SEL_KPL, 1, 0, 1},                        // 11 BIOS 16-bit code
    {0, 0xfffff, SDT_MEMRWA, SEL_KPL, 1, 1, 1},                        // 12 BIOS data
    {0, 0xfffff, SDT_MEMRWA, SEL_KPL, 1, 0, 1},                        // 13 BIOS utility
    {0, 0xfffff, SDT_MEMRWA, SEL_KPL, 1, 0, 1},                        // 14 BIOS arguments
};

soft_segment_descriptor ldt_segs[6] = {
    {0, 0, 0, 0, 0, 0, 0},                          // 0 call gate, built by init386
    {0, 0, 0, 0, 0, 0, 0},                          // 1 null
    {0, 0, 0, 0, 0, 0, 0},                          // 2 null
    {0, 0xfffff, SDT_MEMERA, SEL_UPL, 1, 1, 1},     // 3 user code
    {0, 0, 0, 0, 0, 0, 0},                          // 4 copy of the call gate
    {0, 0xfffff, SDT_MEMRWA, SEL_UPL, 1, 1, 1},     // 5 user data
};

void ssdtosd(const soft_segment_descriptor* ssd, segment_descriptor* sd) {
    uint32_t base = ssd->ssd_base, limit = ssd->ssd_limit;
    sd->lo = ((base & 0xffff) << 16) | (limit & 0xffff);
    sd->hi = (base & 0xff000000) | ((base >> 16) & 0xff) | (limit & 0xf0000) |
             (uint32_t(ssd->ssd_type & 0x1f) << 8) | (uint32_t(ssd->ssd_dpl & 3) << 13) |
             (uint32_t(ssd->ssd_p & 1) << 15) | (uint32_t(ssd->ssd_def32 & 1) << 22) |
             (uint32_t(ssd->ssd_gran & 1) << 23);
}

void sdtossd(const segment_descriptor* sd, soft_segment_descriptor* ssd) {
    ssd->ssd_base = (sd->lo >> 16) | ((sd->hi & 0xff) << 16) | (sd->hi & 0xff000000);
    ssd->ssd_limit = (sd->lo & 0xffff) | (sd->hi & 0xf0000);
    ssd->ssd_type = (sd->hi >> 8) & 0x1f;
    ssd->ssd_dpl = (sd->hi >> 13) & 3;
    ssd->ssd_p = (sd->hi >> 15) & 1;
    ssd->ssd_def32 = (sd->hi >> 22) & 1;
    ssd->ssd_gran = (sd->hi >> 23) & 1;
}

void setidt(int idx, void (*func)(), int typ, int dpl, int selec) {
    uint32_t off = reinterpret_cast<uint32_t>(func);
    gate_descriptor* ip = idt + idx;
    ip->lo = (uint32_t(selec) << 16) | (off & 0xffff);
    ip->hi = (off & 0xffff0000) | (1u << 15) | (uint32_t(dpl & 3) << 13) | (uint32_t(typ & 0x1f) << 8);
}

struct __attribute__((packed)) region_descriptor {
    uint16_t limit;
    uint32_t base;
};

void lgdt_load(const segment_descriptor* base, uint16_t limit) {
    region_descriptor r{limit, reinterpret_cast<uint32_t>(base)};
    __asm__ volatile(
        "lgdt %0\n\t"
        "movl $0x10, %%eax\n\t"
        "movl %%eax, %%ds\n\t"
        "movl %%eax, %%es\n\t"
        "movl %%eax, %%fs\n\t"
        "movl %%eax, %%gs\n\t"
        "movl %%eax, %%ss\n\t"
        "pushl $0x08\n\t"
        "pushl $1f\n\t"
        "lret\n"
        "1:"
        :
        : "m"(r)
        : "eax", "memory");
}

void lidt_load(const gate_descriptor* base, uint16_t limit) {
    region_descriptor r{limit, reinterpret_cast<uint32_t>(base)};
    __asm__ volatile("lidt %0" : : "m"(r) : "memory");
}

}  // namespace rk
