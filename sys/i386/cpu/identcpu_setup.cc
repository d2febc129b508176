// Per-model set-up of the processor, the "CPU:" line and the F00F workaround.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/clock/clock.h"
#include "i386/cpu/cyrix.h"
#include "i386/cpu/identcpu.h"
#include "i386/pmap/pmap.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "vm/vm_kern.h"

namespace rk {

void pmap_kenter_bits(vm_offset_t va, vm_paddr_t pa, uint32_t bits);
extern int tsc_is_broken;

constexpr uint32_t CR0_CD = 0x40000000, CR0_NW = 0x20000000;
constexpr uint32_t MSR_APICBASE = 0x1b, APICBASE_ENABLE = 0x800;

static inline void invd() { __asm__ volatile("invd" ::: "memory"); }
static inline void wbinvd() { __asm__ volatile("wbinvd" ::: "memory"); }
static uint8_t ccr(uint8_t r) { return read_cyrix_reg(r); }
static void set_ccr(uint8_t r, uint8_t v) { write_cyrix_reg(r, v); }

static void caches_off() {
    load_cr0(rcr0() | CR0_CD | CR0_NW);
    wbinvd();
}

// Cyrix 5x86 and 6x86 families: the shared shape of their set-up.
static void init_6x86(uint8_t ccr4_bits, bool write_back) {
    caches_off();
    set_ccr(CCR0, ccr(CCR0) | 0x02);
    set_ccr(CCR1, ccr(CCR1) & ~0x10);
    set_ccr(CCR2, ccr(CCR2) & ~0x08);
    with_ccr_map([&] { set_ccr(CCR4, ccr(CCR4) | ccr4_bits); });
    set_ccr(CCR2, ccr(CCR2) & ~0x04);  // unlock
    uint32_t cr0 = rcr0() & ~CR0_CD;
    load_cr0(write_back ? cr0 & ~CR0_NW : cr0 | CR0_NW);
    set_ccr(CCR2, ccr(CCR2) | 0x04);  // lock
}

static void init_5x86() {
    caches_off();
    set_ccr(CCR2, (ccr(CCR2) & ~0x08) | 0x12);
    with_ccr_map([] {
        set_ccr(CCR4, (ccr(CCR4) | 0x18) & 0xd8);
        set_ccr(PCR0, (ccr(PCR0) & 0xf8) | 0x80);
    });
    (void)ccr(0x80);  // dummy read
    set_ccr(CCR2, ccr(CCR2) & ~0x04);
    load_cr0((rcr0() & ~CR0_CD) | CR0_NW);
    set_ccr(CCR2, ccr(CCR2) | 0x04);
}

static void init_bluelightning() {
    caches_off();
    invd();
    (void)wrmsr_safe(0x1000, 0x1c92);
    (void)wrmsr_safe(0x1001, (uint64_t(0xd0) << 32) | 0x3ff);
    (void)wrmsr_safe(0x1002, 0x03000000);
    load_cr0(rcr0() & ~(CR0_CD | CR0_NW));
    invd();
}

void initializecpu() {
    IntrDisabled off;
    switch (cpu) {
    case CPU_486DLC:
        invd();
        set_ccr(CCR0, ccr(CCR0) | 0x22);
        invd();
        break;
    case CPU_686:
        if (strcmp(cpu_vendor, "GenuineIntel") == 0 && (cpu_id & 0xff0) == 0x610) {
            uint64_t apic;
            if (rdmsr_safe(MSR_APICBASE, &apic)) (void)wrmsr_safe(MSR_APICBASE, apic & ~uint64_t(APICBASE_ENABLE));
        }
        break;
    case CPU_M1SC: init_5x86(); break;
    case CPU_M1: init_6x86(0x17, ((cyrix_did >> 8) & 0xff) > 0x16); break;
    case CPU_BLUE: init_bluelightning(); break;
    case CPU_M2: init_6x86(0x07, true); break;
    case CPU_CY486DX:
        invd();
        set_ccr(CCR2, ccr(CCR2));
        break;
    default: break;
    }
}

void printf_bits(const char* fmt, uint32_t value, const char* bits) {
    auto unchecked = [](const char* f, ...) {
        va_list ap;
        va_start(ap, f);
        vprintf(f, ap);
        va_end(ap);
    };
    unchecked(fmt, value, bits);
}

static const char intel_features[] =
    "\020\001FPU\002VME\003DE\004PSE\005TSC\006MSR\007PAE\010MCE\011CX8\012APIC\013oldMTRR\014SEP"
    "\015MTRR\016PGE\017MCA\020CMOV\021PAT\022PSE36\023PN\024CLFLUSH\025<b20>\026DTS\027ACPI\030MMX"
    "\031FXSR\032SSE\033SSE2\034SS\035<b28>\036ACC\037<b30>\040<b31>";
static const char amd_features[] =
    "\020\001FPU\002VME\003DE\004PSE\005TSC\006MSR\007PAE\010MCE\011CX8\012APIC\013<b10>\014SYSCALL"
    "\015MTRR\016PGE\017MCA\020ICMOV\021PAT\022PGE36\023<b18>\024<b19>\025<b20>\026<b21>\027AMIE"
    "\030MMX\031FXSAVE\032<b25>\033<b26>\034<b27>\035<b28>\036<b29>\037DSP\0403DNow!";

static uint32_t ext_high() {
    uint32_t r[4];
    do_cpuid(0x80000000, r);
    return r[0] >= 0x80000000 && r[0] < 0x80000100 ? r[0] : 0;
}

static void print_AMD_assoc(int i) {
    if (i == 255) printf(", fully associative\n");
    else printf(", %d-way associative\n", i);
}

static void print_AMD_info() {
    uint32_t r[4];
    if (ext_high() >= 0x80000005) {
        do_cpuid(0x80000005, r);
        printf("Data TLB: %d entries", (r[1] >> 16) & 0xff);
        print_AMD_assoc(static_cast<int>(r[1] >> 24));
        printf("Instruction TLB: %d entries", r[1] & 0xff);
        print_AMD_assoc(static_cast<int>((r[1] >> 8) & 0xff));
        printf("L1 data cache: %d kbytes", r[2] >> 24);
        printf(", %d bytes/line", r[2] & 0xff);
        printf(", %d lines/tag", (r[2] >> 8) & 0xff);
        print_AMD_assoc(static_cast<int>((r[2] >> 16) & 0xff));
        printf("L1 instruction cache: %d kbytes", r[3] >> 24);
        printf(", %d bytes/line", r[3] & 0xff);
        printf(", %d lines/tag", (r[3] >> 8) & 0xff);
        print_AMD_assoc(static_cast<int>((r[3] >> 16) & 0xff));
    }
    if (ext_high() >= 0x80000006) {
        do_cpuid(0x80000006, r);
        printf("L2 internal cache: %d kbytes", r[2] >> 16);
        printf(", %d bytes/line", r[2] & 0xff);
        printf(", %d lines/tag", (r[2] >> 8) & 0x0f);
        print_AMD_assoc(static_cast<int>((r[2] >> 12) & 0x0f));
    }
    uint32_t family = (cpu_id >> 8) & 0xf, model = (cpu_id >> 4) & 0xf, stepping = cpu_id & 0xf;
    if (family != 5 || model < 6) return;
    uint64_t whcr;
    // A K6 register: a processor merely reporting this family may lack it.
    if (!rdmsr_safe(0xc0000082, &whcr)) return;
    bool newer = model >= 9 || (model == 8 && stepping >= 8);
    uint32_t limit = newer ? ((whcr >> 22) & 0x3ff) * 4 : ((whcr >> 1) & 0x7f) * 4;
    bool low16 = newer ? (whcr >> 16) & 1 : whcr & 1;
    if (limit == 0) {
        printf("Write Allocate Disable\n");
        return;
    }
    printf("Write Allocate Enable Limit: %dM bytes\n", limit);
    printf("Write Allocate 15-16M bytes: %s\n", low16 ? "Enable" : "Disable");
    if (!newer) printf("Hardware Write Allocate Control: %s\n", (whcr >> 8) & 1 ? "Enable" : "Disable");
}

static void print_features(bool amd) {
    if (cpu_high != 0) printf_bits("\n  Features=0x%b", cpu_feature, intel_features);
    if (amd && ext_high() >= 0x80000001) {
        uint32_t r[4];
        do_cpuid(0x80000001, r);
        printf_bits("\n  AMD Features=0x%b", r[3] & ~cpu_feature, amd_features);
    }
}

static void print_ids() {
    bool cyrix = strcmp(cpu_vendor, "CyrixInstead") == 0;
    bool amd = strcmp(cpu_vendor, "AuthenticAMD") == 0;
    if (cpu_vendor[0] != '\0') printf("  Origin = \"%s\"", cpu_vendor);
    if (cpu_id != 0) printf("  Id = 0x%x", cpu_id);
    if (strcmp(cpu_vendor, "GenuineIntel") == 0 || amd || strcmp(cpu_vendor, "RiseRiseRise") == 0 ||
        strcmp(cpu_vendor, "CentaurHauls") == 0 || (cyrix && ((cpu_id >> 8) & 0xf) > 5)) {
        printf("  Stepping = %u", cpu_id & 0xf);
        if (cyrix) printf("  DIR=0x%04x", cyrix_did);
        print_features(amd);
    } else if (cyrix) {
        printf("  DIR=0x%04x", cyrix_did);
        printf("  Stepping=%u", (cyrix_did >> 12) & 0xf);
        printf("  Revision=%u", (cyrix_did >> 8) & 0xf);
        if (cpu == CPU_M1 && ((cyrix_did >> 8) & 0xff) < 0x17) printf("\n  CPU cache: write-through mode");
    }
    if (cpu_vendor[0] != '\0' || cpu_id != 0) printf("\n");
}

void printcpuinfo() {
    char brand[49] = {};
    uint32_t exthigh = 0;
    if (strcmp(cpu_vendor, "AuthenticAMD") == 0) {
        exthigh = ext_high();
        if (exthigh >= 0x80000004)
            for (uint32_t i = 0; i < 3; i++) do_cpuid(0x80000002 + i, reinterpret_cast<uint32_t*>(brand + 16 * i));
    }
    cpu_naming n;
    cpu_name({cpu, cpu_vendor, cpu_id, cyrix_did, exthigh, brand}, &n);
    cpu = n.cpu;
    cpu_class = n.cpu_class;
    strlcpy(cpu_model, n.model, sizeof cpu_model);
    if (n.f00f_bug) has_f00f_bug = 1;
    if (n.tsc_broken) tsc_is_broken = 1;

    char cls[32];
    cpu_class_text(cpu_class, tsc_freq, cls, sizeof cls);
    printf("CPU: %s (%s-class CPU)\n", cpu_model, cls);
    print_ids();
    if (bootverbose && strcmp(cpu_vendor, "AuthenticAMD") == 0) print_AMD_info();
}

void cyrixreg() {
    if (strcmp(cpu_vendor, "CyrixInstead") == 0) {
        bool has0 = cpu != CPU_M1SC && cpu != CPU_CY486DX;
        bool more = cpu == CPU_M1SC || cpu == CPU_M1 || cpu == CPU_M2;
        uint8_t c0 = 0, c1, c2, c3, c4 = 0, c5 = 0;
        {
            IntrDisabled off;
            if (has0) c0 = ccr(CCR0);
            c1 = ccr(CCR1);
            c2 = ccr(CCR2);
            c3 = ccr(CCR3);
            if (more) with_ccr_map([&] {
                c4 = ccr(CCR4);
                c5 = ccr(cpu == CPU_M1SC ? PCR0 : CCR5);
            });
        }
        if (has0) printf("CCR0=%x, ", c0);
        printf("CCR1=%x, CCR2=%x, CCR3=%x", c1, c2, c3);
        if (more) printf(cpu == CPU_M1SC ? ", CCR4=%x, PCR0=%x\n" : ", CCR4=%x, CCR5=%x\n", c4, c5);
    }
    printf("CR0=%x\n", rcr0());
}

// The first seven gates on a read-only page: a locked access to them faults as a page fault
// instead of hanging the processor.
void f00f_hack(void*) {
    if (!has_f00f_bug) return;
    printf("Intel Pentium detected, installing workaround for F00F bug\n");
    vm_offset_t tmp = kmem_alloc(kernel_map, PAGE_SIZE * 2);
    if (tmp == 0) panic("kmem_alloc returned 0");
    if (tmp & PAGE_MASK) panic("kmem_alloc returned non-page-aligned memory");
    auto* new_idt = reinterpret_cast<gate_descriptor*>(tmp + 0xfc8);
    bcopy(idt, new_idt, sizeof(gate_descriptor) * NIDT);
    lidt_load(new_idt, NIDT * 8 - 1);
    idt = new_idt;
    // Read-only through the page tables until address maps can protect a range.
    pmap_kenter_bits(tmp, pmap_kextract(tmp), 0x1);
    invlpg(tmp);
}
SYSINIT(f00f, STARTUP_PROC0, STARTUP_ORDER_FIRST, f00f_hack, nullptr);

}  // namespace rk
