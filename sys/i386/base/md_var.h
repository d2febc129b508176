// Machine-dependent variables set by the boot entry and machine initialisation.
#pragma once

#include "i386/base/bootinfo.h"
#include "i386/cpu/identcpu.h"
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

// CPU codes stored by the entry code: identcpu.h.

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
