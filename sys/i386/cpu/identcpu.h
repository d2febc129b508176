// CPU identification: the processor code and class, the model name printed at start-up, and
// the per-model facts other code steers by (F00F bug, broken time-stamp counter).
#pragma once

#include "kern/types.h"

namespace rk {

enum : int { CPUCLASS_286 = 0, CPUCLASS_386 = 1, CPUCLASS_486 = 2, CPUCLASS_586 = 3, CPUCLASS_686 = 4 };

// Processor codes: indexes into i386_cpus.
enum : uint32_t {
    CPU_286 = 0, CPU_386SX = 1, CPU_386 = 2, CPU_486SX = 3, CPU_486 = 4, CPU_586 = 5, CPU_486DLC = 6,
    CPU_686 = 7, CPU_M1SC = 8, CPU_M1 = 9, CPU_BLUE = 10, CPU_M2 = 11, CPU_NX586 = 12, CPU_CY486DX = 13,
    CPU_PII = 14, CPU_PIII = 15, CPU_P4 = 16, NCPU_CODES = 17,
};

struct cpu_nameclass {
    const char* name;
    int cpu_class;
};
extern const cpu_nameclass i386_cpus[NCPU_CODES];

// What naming reads.
struct cpu_ident {
    uint32_t cpu;
    const char* vendor;
    uint32_t id;          // CPUID leaf 1 signature
    uint32_t cyrix_did;
    uint32_t exthigh;     // highest extended CPUID leaf, 0 when none
    const char* brand;    // the 48-byte brand string, when exthigh reaches 0x80000004
};

// What naming decides.
struct cpu_naming {
    char model[128];
    uint32_t cpu;
    int cpu_class;
    bool f00f_bug;
    bool tsc_broken;
};

void cpu_name(const cpu_ident& in, cpu_naming* out);
// "(" ... "-class CPU)" part of the "CPU:" line.
void cpu_class_text(int cpu_class, uint32_t tsc_freq, char* buf, size_t len);

extern "C" {
extern int cpu_class;
extern uint32_t cyrix_did;
extern char cpu_model[128];
extern int has_f00f_bug;
}

void finishidentcpu();
void initializecpu();
void earlysetcpuclass();
void printcpuinfo();
void panicifcpuunsupported();
void cyrixreg();
void f00f_hack(void*);
void do_cpuid(uint32_t leaf, uint32_t regs[4]);

// printf of one "%b" conversion (bit names), which the compiler's format checks do not know.
void printf_bits(const char* fmt, uint32_t value, const char* bits);

// Model-specific registers that may be missing: false instead of a fatal #GP.
bool rdmsr_safe(uint32_t msr, uint64_t* value);
bool wrmsr_safe(uint32_t msr, uint64_t value);

}  // namespace rk
