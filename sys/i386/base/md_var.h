// Machine-dependent variables set by the boot entry and machine initialisation.
#pragma once

#include "i386/base/bootinfo.h"
#include "kern/types.h"

namespace rk {

extern "C" {
// Stored by the entry code (locore).
extern uint32_t bootdev;
extern char kernelname[1024];
extern bootinfo bootinfo;
extern uint32_t cpu, cpu_id, cpu_high, cpu_feature;
extern char cpu_vendor[20];
extern uint32_t KERNend, physfree, KPTphys, IdlePTD, p0upa, proc0paddr;
extern uint32_t vm86phystk, vm86pa, vm86paddr;
extern uint32_t szsigcode, szosigcode;
extern char btext_image[], etext[], edata[], end[];

extern uint32_t _ucodesel, _udatasel, _default_ldt;

void init386(uint32_t first);
}

// CPU codes and classes, stored by the entry code and refined by identification (i386/cpu).
enum : int { CPUCLASS_286 = 0, CPUCLASS_386 = 1, CPUCLASS_486 = 2, CPUCLASS_586 = 3, CPUCLASS_686 = 4 };

// Processor codes: indexes into i386_cpus (i386/cpu/identcpu.h).
enum : uint32_t {
    CPU_286 = 0, CPU_386SX = 1, CPU_386 = 2, CPU_486SX = 3, CPU_486 = 4, CPU_586 = 5, CPU_486DLC = 6,
    CPU_686 = 7, CPU_M1SC = 8, CPU_M1 = 9, CPU_BLUE = 10, CPU_M2 = 11, CPU_NX586 = 12, CPU_CY486DX = 13,
    CPU_PII = 14, CPU_PIII = 15, CPU_P4 = 16, NCPU_CODES = 17,
};
extern "C" int cpu_class;

// printf of one "%b" conversion (bit names), which the compiler's format checks do not know.
void printf_bits(const char* fmt, uint32_t value, const char* bits);

extern vm_offset_t msgbufp_va;
extern vm_offset_t atdevbase;
extern int panic_on_nmi;

void getmemsize(uint32_t first);
void cpu_startup(void*);
[[noreturn]] void cpu_halt();

// BIOS services through vm86 (i386/bios/vm86.h has the rest).
struct vm86frame;
struct pcb;
int vm86_intcall(int intnum, vm86frame* vmf);
int rtcin(int reg);

}  // namespace rk

namespace rk {

extern "C" {
struct jmp_buf_md {
    uint32_t regs[6];  // ebx, esp, ebp, esi, edi, return address
};
int setjmp(jmp_buf_md* buf) __attribute__((returns_twice));
[[noreturn]] void longjmp(jmp_buf_md* buf);
}

void prepare_usermode();
void* get_current_fp();
void set_watch(vm_offset_t addr);
void clear_watch();
void reset_dbregs();
// The number of breakpoints that fired, when one of them watches a user address; else 0.
int user_dbreg_trap();
// A process's debug registers across a switch: saved with its breakpoints disabled in the
// processor, and loaded again when it runs (only for a pcb whose debug-register flag is set).
void save_dbregs(pcb* pcb);
void load_dbregs(const pcb* pcb);
void cpu_boot(int howto);

// User-memory copy implementations in use; the FPU attach may switch them to the i586 ones.
extern int (*copyin_vector)(const void* uaddr, void* kaddr, size_t len);
extern int (*copyout_vector)(const void* kaddr, void* uaddr, size_t len);
// Zeroes a page from the first non-zero word of each 64-byte line on (support_block.S).
extern "C" void i686_pagezero(void* page);
extern "C" int generic_copyin(const void* uaddr, void* kaddr, size_t len);
extern "C" int generic_copyout(const void* kaddr, void* uaddr, size_t len);
int i586_copyin(const void* uaddr, void* kaddr, size_t len);
int i586_copyout(const void* kaddr, void* uaddr, size_t len);

}  // namespace rk
