// CPU identification: the processor code and class, the model name printed at start-up, and
// the per-model facts other code steers by (F00F bug, broken time-stamp counter).
#pragma once

#include "i386/base/md_var.h"
#include "kern/types.h"

namespace rk {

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

// Model-specific registers that may be missing: false instead of a fatal #GP.
bool rdmsr_safe(uint32_t msr, uint64_t* value);
bool wrmsr_safe(uint32_t msr, uint64_t value);

}  // namespace rk
