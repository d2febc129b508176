// CPU names and classes from the vendor and signature.
#include <gtest/gtest.h>

#include <string>

#include "i386/cpu/identcpu.h"

namespace rk {
namespace {

struct Case {
    const char* vendor;
    uint32_t cpu, id, did;
    const char* brand;
    const char* model;
    uint32_t want_cpu;
    int want_class;
    bool f00f, tsc_broken;
};

TEST(CpuName, ByVendorAndSignature) {
    const char* brand = "AMD Athlon(tm) Processor";
    const Case cases[] = {
        {"GenuineIntel", CPU_686, 0x673, 0, nullptr, "Pentium III/Pentium III Xeon/Celeron", CPU_PIII, CPUCLASS_686, false, false},
        {"GenuineIntel", CPU_686, 0x650, 0, nullptr, "Pentium II/Pentium II Xeon/Celeron", CPU_PII, CPUCLASS_686, false, false},
        {"GenuineIntel", CPU_686, 0x610, 0, nullptr, "Pentium Pro", CPU_686, CPUCLASS_686, false, false},
        {"GenuineIntel", CPU_686, 0x6f0, 0, nullptr, "Unknown 80686", CPU_686, CPUCLASS_686, false, false},
        {"GenuineIntel", CPU_686, 0xf29, 0, nullptr, "Pentium 4", CPU_P4, CPUCLASS_686, false, false},
        {"GenuineIntel", CPU_586, 0x543, 0, nullptr, "Pentium/P55C", CPU_586, CPUCLASS_586, true, false},
        {"GenuineIntel", CPU_586, 0x552, 0, nullptr, "Pentium", CPU_586, CPUCLASS_586, true, false},
        {"GenuineIntel", CPU_586, 0x1532, 0, nullptr, "Overdrive Pentium/P54T Overdrive", CPU_586, CPUCLASS_586, true, false},
        {"GenuineIntel", CPU_486, 0x480, 0, nullptr, "i486 DX4", CPU_486, CPUCLASS_486, false, false},
        {"GenuineIntel", CPU_486, 0x460, 0, nullptr, "i486 ", CPU_486, CPUCLASS_486, false, false},
        {"AuthenticAMD", CPU_586, 0x500, 0, nullptr, "AMD K5 model 0", CPU_586, CPUCLASS_586, false, true},
        {"AuthenticAMD", CPU_586, 0x590, 0, nullptr, "AMD K6-III", CPU_586, CPUCLASS_586, false, false},
        {"AuthenticAMD", CPU_686, 0x622, 0, brand, "AMD Athlon(tm) Processor", CPU_686, CPUCLASS_686, false, false},
        {"AuthenticAMD", CPU_686, 0x622, 0, nullptr, "AMD Unknown", CPU_686, CPUCLASS_686, false, false},
        {"CyrixInstead", CPU_M1SC, 0x000, 0x0028, nullptr, "Cyrix 5x86", CPU_M1SC, CPUCLASS_486, false, false},
        {"CyrixInstead", CPU_M1, 0x000, 0x0020, nullptr, "Cyrix 6x86", CPU_M1, CPUCLASS_486, false, false},
        {"CyrixInstead", CPU_M1SC, 0x000, 0x3040, nullptr, "Cyrix GXm", CPU_M1SC, CPUCLASS_586, false, false},
        {"CyrixInstead", CPU_486DLC, 0x000, 0x00fe, nullptr, "Texas Instruments 486SXL", CPU_486DLC, CPUCLASS_486, false, false},
        {"CyrixInstead", CPU_486DLC, 0x000, 0x000c, nullptr, "Cyrix Unknown", CPU_486DLC, CPUCLASS_486, false, false},
        {"CyrixInstead", CPU_M2, 0x600, 0, nullptr, "Cyrix 6x86MX", CPU_M2, CPUCLASS_686, false, false},
        {"CentaurHauls", CPU_586, 0x540, 0, nullptr, "IDT WinChip C6", CPU_586, CPUCLASS_586, false, true},
        {"RiseRiseRise", CPU_586, 0x500, 0, nullptr, "Rise mP6", CPU_586, CPUCLASS_586, false, false},
        {"IBM", CPU_BLUE, 0, 0, nullptr, "Blue Lightning CPU", CPU_BLUE, CPUCLASS_486, false, false},
        {"", CPU_386, 0, 0, nullptr, "i386DX", CPU_386, CPUCLASS_386, false, false},
        {"NexGenDriven", CPU_NX586, 0, 0, nullptr, "NexGen 586", CPU_NX586, CPUCLASS_386, false, false},
    };
    for (const Case& c : cases) {
        cpu_naming n;
        cpu_name({c.cpu, c.vendor, c.id, c.did, c.brand ? 0x80000004u : 0u, c.brand}, &n);
        EXPECT_STREQ(n.model, c.model) << c.vendor << " " << std::hex << c.id;
        EXPECT_EQ(n.cpu, c.want_cpu) << c.model;
        EXPECT_EQ(n.cpu_class, c.want_class) << c.model;
        EXPECT_EQ(n.f00f_bug, c.f00f) << c.model;
        EXPECT_EQ(n.tsc_broken, c.tsc_broken) << c.model;
    }
}

TEST(CpuName, ClassText) {
    struct { int cls; uint32_t tsc; const char* text; } cases[] = {
        {CPUCLASS_586, 199999999, "200.00-MHz 586"}, {CPUCLASS_686, 2596445540u, "2596.45-MHz 686"},
        {CPUCLASS_686, 0xffffffffu, "4294.97-MHz 686"}, {CPUCLASS_486, 0, "486"},
        {CPUCLASS_386, 0, "386"}, {CPUCLASS_286, 0, "286"}, {9, 0, "unknown"},
        // No calibrated frequency: the class alone, never "0.00-MHz".
        {CPUCLASS_586, 0, "586"}, {CPUCLASS_686, 0, "686"}, {CPUCLASS_686, 5000, "686"},
        {CPUCLASS_686, 5001, "0.01-MHz 686"},
    };
    for (auto c : cases) {
        char buf[32];
        cpu_class_text(c.cls, c.tsc, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
    }
}

}  // namespace
}  // namespace rk
