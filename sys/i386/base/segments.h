// Descriptor tables: the soft descriptor form, gates and the task-state segment.
#pragma once

#include "kern/types.h"

namespace rk {

// Soft segment descriptor, converted to the hardware form by ssdtosd.
struct soft_segment_descriptor {
    uint32_t ssd_base;
    uint32_t ssd_limit;
    uint8_t ssd_type;   // 5 bits
    uint8_t ssd_dpl;    // 2 bits
    uint8_t ssd_p;
    uint8_t ssd_def32;
    uint8_t ssd_gran;
};

struct segment_descriptor {
    uint32_t lo, hi;
};
static_assert(sizeof(segment_descriptor) == 8);

struct gate_descriptor {
    uint32_t lo, hi;
};
static_assert(sizeof(gate_descriptor) == 8);

// Hardware task-state segment.
struct i386tss {
    uint32_t tss_link, tss_esp0, tss_ss0, tss_esp1, tss_ss1, tss_esp2, tss_ss2, tss_cr3;
    uint32_t tss_eip, tss_eflags, tss_eax, tss_ecx, tss_edx, tss_ebx, tss_esp, tss_ebp;
    uint32_t tss_esi, tss_edi, tss_es, tss_cs, tss_ss, tss_ds, tss_fs, tss_gs, tss_ldt;
    uint16_t tss_trap, tss_ioopt;
};
static_assert(sizeof(i386tss) == 104);

// Descriptor types.
enum : uint8_t {
    SDT_SYSLDT = 2, SDT_SYS386TSS = 9, SDT_SYS386CGT = 12, SDT_SYS386IGT = 14, SDT_SYS386TGT = 15,
    SDT_MEMRWA = 19, SDT_MEMERA = 27, SDT_MEMRW = 18, SDT_MEMER = 26, SDT_SYSTASKGT = 5,
};
enum : int { SEL_KPL = 0, SEL_UPL = 3 };

constexpr int NGDT = 15;
constexpr int NLDT = 17;
constexpr int NIDT = 129;  // vectors 0 to 0x80

enum : int {
    GNULL_SEL = 0, GCODE_SEL = 1, GDATA_SEL = 2, GPRIV_SEL = 3, GPROC0_SEL = 4, GLDT_SEL = 5,
    GUSERLDT_SEL = 6, GPANIC_SEL = 7, GBIOSLOWMEM_SEL = 8, GPANICTSS_SEL = 9, GBIOSCODE32_SEL = 10,
    GBIOSCODE16_SEL = 11, GBIOSDATA_SEL = 12, GBIOSUTIL_SEL = 13, GBIOSARGS_SEL = 14,
};
// Local descriptor slots by role: the system-call gate, the two slots it is copied to (other
// programs' entry conventions reach it there), the stack-guard segment, user code and data.
enum : int { LSYSCALL_SEL = 0, LSTACKGUARD_SEL = 1, LUCODE_SEL = 3, LSYSCALL_COPY_SEL = 4, LUDATA_SEL = 5,
             LSYSCALL_COPY2_SEL = 16 };

constexpr uint16_t GSEL(int s, int rpl) { return static_cast<uint16_t>((s << 3) | rpl); }
constexpr uint16_t LSEL(int s, int rpl) { return static_cast<uint16_t>((s << 3) | 4 | rpl); }

extern "C" {
extern segment_descriptor gdt[NGDT];
extern segment_descriptor ldt[NLDT];
extern gate_descriptor idt0[NIDT];
extern gate_descriptor* idt;
extern i386tss common_tss;
extern i386tss dblfault_tss;
}
extern soft_segment_descriptor gdt_segs[NGDT];
extern soft_segment_descriptor ldt_segs[6];
extern segment_descriptor common_tssd;
extern segment_descriptor* tss_gdt;

void ssdtosd(const soft_segment_descriptor* ssd, segment_descriptor* sd);
void sdtossd(const segment_descriptor* sd, soft_segment_descriptor* ssd);
void setidt(int idx, void (*func)(), int typ, int dpl, int selec);

// Single-instruction table loads.
void lgdt_load(const segment_descriptor* base, uint16_t limit);  // reloads every segment register
void lidt_load(const gate_descriptor* base, uint16_t limit);
inline void lldt(uint16_t sel) { __asm__ volatile("lldt %0" : : "r"(sel)); }
inline void ltr(uint16_t sel) { __asm__ volatile("ltr %0" : : "r"(sel)); }

}  // namespace rk
