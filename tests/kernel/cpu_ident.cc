// The boot matrix: the "CPU:" line and per-model set-up under QEMU's processor models.
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/clock/clock.h"
#include "i386/cpu/identcpu.h"
#include "i386/intr/icu.h"
#include "ktest.h"

extern "C" void (*const fastintr_stubs[rk::ICU_LEN])();

namespace rk {

namespace {

struct expected_cpu {
    const char* qemu_model;
    const char* line_prefix;  // start of the "CPU:" line
    const char* line_suffix;  // its class part
    bool f00f;
};

const expected_cpu matrix[] = {
    {"486", "CPU: i486 DX4 (", "486-class CPU)\n", false},
    {"pentium", "CPU: Pentium/P55C (", "586-class CPU)\n", true},
    {"pentium3", "CPU: Pentium III/Pentium III Xeon/Celeron (", "686-class CPU)\n", false},
    {"athlon", "CPU: QEMU Virtual CPU version", "686-class CPU)\n", false},
    // An AMD of family 5, model 9: a K6-III by its signature, its write-allocate register absent.
    {"k6", "CPU: QEMU Virtual CPU version", "586-class CPU)\n", false},
};

}  // namespace

static void cpu_ident(const char* model) {
    const expected_cpu* e = nullptr;
    for (const auto& m : matrix)
        if (model != nullptr && strcmp(m.qemu_model, model) == 0) e = &m;
    KCHECK(e != nullptr, "a known processor model");
    if (e == nullptr) return;
    printf("model \"%s\", class %d, code %u\n", cpu_model, cpu_class, cpu);

    char line[160];
    snprintf(line, sizeof line, "%s", e->line_prefix);
    KCHECK_EQ(ktest::console_count(line), 1, "the CPU: line names the processor");
    KCHECK_EQ(ktest::console_count(e->line_suffix), 1, "and its class");
    // The speed is printed when the calibration found one (under host load it may not).
    if (e->line_suffix[0] != '4') {
        snprintf(line, sizeof line, "-MHz %s", e->line_suffix);
        KCHECK_EQ(ktest::console_count(line), tsc_freq != 0 ? 1 : 0, "a speed only when it was measured");
        KCHECK_EQ(ktest::console_count("(0.00-MHz"), 0, "never a speed of 0.00 MHz");
    }
    KCHECK_EQ(has_f00f_bug, e->f00f, "the F00F bug is known by model");
    if (e->f00f) {
        KCHECK_EQ(ktest::console_count("Intel Pentium detected, installing workaround for F00F bug\n"), 1,
                  "the workaround announces itself");
        auto va = reinterpret_cast<uintptr_t>(idt);
        KCHECK(idt != idt0 && (va & PAGE_MASK) == 0xfc8, "the table moved so that seven gates end a page");
        // A driver that attached since may have pointed its interrupt line's gate at the
        // line's fast stub; every other gate is the one copied.
        bool same = true;
        for (int i = 0; i < NIDT; i++) {
            int irq = i - ICU_VECTOR_BASE;
            if (memcmp(&idt[i], &idt0[i], sizeof idt[i]) == 0) continue;
            uint32_t off = (idt[i].lo & 0xffff) | (idt[i].hi & 0xffff0000);
            bool fast = irq >= 0 && irq < ICU_LEN && off == reinterpret_cast<uint32_t>(fastintr_stubs[irq]) &&
                        (idt[i].lo >> 16) == (idt0[i].lo >> 16) && (idt[i].hi & 0xffff) == (idt0[i].hi & 0xffff);
            same = same && fast;
        }
        KCHECK(same, "with the same gates");
        int t0 = ticks;
        while (ticks - t0 < 3) __asm__ volatile("hlt");
        KCHECK(true, "interrupts arrive through the moved table");
    } else {
        KCHECK(idt == idt0, "no workaround elsewhere");
    }
    if ((cpu_feature & 0x220) == 0x220) {  // MSR and APIC
        uint64_t base = 0;
        KCHECK(rdmsr_safe(0x1b, &base) && (base & 0xfffff000) == 0xfee00000,
               "the guarded read gives the local APIC's base register");
    }
    if (strcmp(model, "k6") == 0)
        KCHECK_EQ(ktest::console_count("Write Allocate"), 1, "the K6 write-allocate register was read, guarded");
}

KSCENARIO(cpu_486, STARTUP_CLOCKS) { cpu_ident("486"); }
KSCENARIO(cpu_pentium, STARTUP_CLOCKS) { cpu_ident("pentium"); }
KSCENARIO(cpu_pentium3, STARTUP_CLOCKS) { cpu_ident("pentium3"); }
KSCENARIO(cpu_athlon, STARTUP_CLOCKS) { cpu_ident("athlon"); }
KSCENARIO(cpu_k6, STARTUP_CLOCKS) { cpu_ident("k6"); }

}  // namespace rk
