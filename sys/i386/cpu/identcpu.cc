// Completing CPU identification at machine initialisation, per-model set-up, the "CPU:" line,
// fault-protected model-specific register access and the F00F workaround. Runs once at boot.
#include "i386/cpu/identcpu.h"

#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/clock/clock.h"
#include "i386/cpu/cyrix.h"
#include "kern/kernel.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/vm_kern.h"

extern "C" {
int cpu_class;
uint32_t cyrix_did;
char cpu_model[128];
int has_f00f_bug;
extern volatile int msr_fault;
void Xmsr_ud(), Xmsr_gp(), Xill(), Xprot();
void rdmsr_probe(uint32_t msr, uint64_t* value);
void wrmsr_probe(uint32_t msr, uint32_t low, uint32_t high);
}

namespace rk {

constexpr int HW_MODEL = 2;
SYSCTL_STRING(_hw, HW_MODEL, model, CTLFLAG_RD, ::cpu_model, 0);

void pmap_kenter_bits(vm_offset_t va, vm_paddr_t pa, uint32_t bits);

enum : int { MSR_FAULT_NONE = 0, MSR_FAULT_UD = 1, MSR_FAULT_GP = 2 };
constexpr int IDT_UD = 6, IDT_GP = 13;

void do_cpuid(uint32_t leaf, uint32_t regs[4]) {
    __asm__ volatile("cpuid" : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3]) : "a"(leaf), "c"(0));
}

// Runs `op` with the invalid-opcode and protection vectors caught; returns the fault marker.
// The catchers go into a scratch copy of the table: the live one may be read-only (F00F).
template <typename Op>
static int with_msr_traps(Op op) {
    static gate_descriptor scratch[NIDT];
    IntrDisabled off;
    gate_descriptor* live = idt;
    bcopy(live, scratch, sizeof scratch);
    idt = scratch;
    setidt(IDT_UD, Xmsr_ud, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
    setidt(IDT_GP, Xmsr_gp, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
    lidt_load(scratch, NIDT * 8 - 1);
    msr_fault = MSR_FAULT_NONE;
    op();
    int fault = msr_fault;
    lidt_load(live, NIDT * 8 - 1);
    idt = live;
    return fault;
}

bool rdmsr_safe(uint32_t msr, uint64_t* value) {
    *value = 0;
    return with_msr_traps([&] { rdmsr_probe(msr, value); }) == MSR_FAULT_NONE;
}

bool wrmsr_safe(uint32_t msr, uint64_t value) {
    return with_msr_traps([&] {
               wrmsr_probe(msr, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
           }) == MSR_FAULT_NONE;
}

// 0 Cyrix 486, 1 IBM Blue Lightning, 2 Cyrix 6x86MX with CPUID disabled.
static int identblue() {
    uint64_t v;
    switch (with_msr_traps([&] { rdmsr_probe(0x1002, &v); })) {
    case MSR_FAULT_UD: return 0;
    case MSR_FAULT_GP: return 2;
    default: return 1;
    }
}

static bool cyrix_writable(uint8_t reg, uint8_t flip) {
    uint8_t old = read_cyrix_reg(reg);
    write_cyrix_reg(reg, old ^ flip);
    read_cyrix_reg(0xc0);  // dummy: the bus keeps the last value otherwise
    bool ok = read_cyrix_reg(reg) != old;
    write_cyrix_reg(reg, old);
    return ok;
}

static void identifycyrix() {
    IntrDisabled off;
    if (cyrix_writable(CCR3, 0x80))
        cyrix_did = (static_cast<uint32_t>(read_cyrix_reg(DIR1)) << 8) | read_cyrix_reg(DIR0);
    else if (cyrix_writable(CCR2, 0x04))
        cyrix_did = 0x10;
    else
        cyrix_did = 0xff;
}

static void cyrix_cpuid_on() {
    {
        IntrDisabled off;
        with_ccr_map([] { write_cyrix_reg(CCR4, read_cyrix_reg(CCR4) | 0x80); });
    }
    uint32_t r[4];
    do_cpuid(0, r);
    cpu_high = r[0];
    do_cpuid(1, r);
    cpu_id = r[0];
    cpu_feature = r[3];
}

static void set_ibm() {
    strlcpy(cpu_vendor, "IBM", sizeof cpu_vendor);
    cpu = CPU_BLUE;
}

void finishidentcpu() {
    if (strcmp(cpu_vendor, "CyrixInstead") == 0) {
        if (cpu == CPU_486 && identblue() == 1) return set_ibm();
        identifycyrix();
        if (((cpu_id >> 8) & 0xf) == 6) {
            cpu = CPU_M2;
            return;
        }
        switch (cyrix_did & 0xf0) {
        case 0x00: case 0xf0: cpu = CPU_486DLC; break;
        case 0x10: cpu = CPU_CY486DX; break;
        case 0x20: cpu = (cyrix_did & 0x0f) < 8 ? CPU_M1 : CPU_M1SC; break;
        case 0x30: cpu = CPU_M1; break;
        case 0x40: cpu = CPU_M1SC; break;
        default:
            cpu = CPU_M2;
            cyrix_cpuid_on();
            break;
        }
    } else if (cpu_vendor[0] == '\0' && cpu == CPU_486 && identblue() == 1) {
        set_ibm();
    }
}

void earlysetcpuclass() { cpu_class = i386_cpus[cpu < NCPU_CODES ? cpu : CPU_386].cpu_class; }

void panicifcpuunsupported() {
    if (cpu_class == CPUCLASS_286) panic("CPU class not configured");
}

}  // namespace rk
