// Naming the processor from its vendor, signature and Cyrix device id.
#include "i386/cpu/identcpu.h"
#include "kern/systm.h"

namespace rk {

const cpu_nameclass i386_cpus[NCPU_CODES] = {
    {"Intel 80286", CPUCLASS_286}, {"i386SX", CPUCLASS_386},      {"i386DX", CPUCLASS_386},
    {"i486SX", CPUCLASS_486},      {"i486DX", CPUCLASS_486},      {"Pentium", CPUCLASS_586},
    {"Cyrix 486", CPUCLASS_486},   {"Pentium Pro", CPUCLASS_686}, {"Cyrix 5x86", CPUCLASS_486},
    {"Cyrix 6x86", CPUCLASS_486},  {"Blue Lightning", CPUCLASS_486}, {"Cyrix 6x86MX", CPUCLASS_686},
    {"NexGen 586", CPUCLASS_386},  {"Cyrix 486S/DX", CPUCLASS_486}, {"Pentium II", CPUCLASS_686},
    {"Pentium III", CPUCLASS_686}, {"Pentium 4", CPUCLASS_686},
};

struct id_name {
    uint32_t key;
    const char* name;
};

static const char* lookup(const id_name* table, size_t n, uint32_t key, const char* otherwise) {
    for (size_t i = 0; i < n; i++)
        if (table[i].key == key) return table[i].name;
    return otherwise;
}
template <size_t N>
static const char* lookup(const id_name (&table)[N], uint32_t key, const char* otherwise) {
    return lookup(table, N, key, otherwise);
}

static void append(cpu_naming* out, const char* s) { strlcpy(out->model + strlen(out->model), s, sizeof out->model - strlen(out->model)); }

static void name_intel(const cpu_ident& in, cpu_naming* out) {
    static const id_name p5[] = {{0, " A-step"}, {1, "/P5"}, {2, "/P54C"}, {3, "/P54T Overdrive"},
                                 {4, "/P55C"}, {7, "/P54C"}, {8, "/P55C (quarter-micron)"}};
    static const id_name i486[] = {{0x400, "DX"}, {0x410, "DX"}, {0x420, "SX"}, {0x430, "DX2"}, {0x440, "SL"},
                                   {0x450, "SX2"}, {0x470, "DX2 Write-Back Enhanced"}, {0x480, "DX4"}};
    uint32_t family = (in.id >> 8) & 0xf, model = (in.id >> 4) & 0xf, type = (in.id >> 12) & 3;
    out->model[0] = '\0';
    if (type == 1) append(out, "Overdrive ");
    else if (type == 2) append(out, "Dual ");
    switch (family) {
    case 4:
        append(out, "i486 ");
        append(out, lookup(i486, in.id & 0xff0, ""));
        break;
    case 5:
        append(out, "Pentium");
        append(out, lookup(p5, model, ""));
        out->f00f_bug = true;
        break;
    case 6:
        if (model == 0) append(out, "Pentium Pro A-step");
        else if (model == 1) append(out, "Pentium Pro");
        else if (model == 3 || model == 5 || model == 6) {
            append(out, "Pentium II/Pentium II Xeon/Celeron");
            out->cpu = CPU_PII;
        } else if (model == 7 || model == 8 || model == 10) {
            append(out, "Pentium III/Pentium III Xeon/Celeron");
            out->cpu = CPU_PIII;
        } else {
            append(out, "Unknown 80686");
        }
        break;
    case 15:
        append(out, "Pentium 4");
        out->cpu = CPU_P4;
        break;
    default:
        append(out, "unknown");
        break;
    }
}

static void name_amd(const cpu_ident& in, cpu_naming* out) {
    static const id_name amd[] = {
        {0x410, "Standard Am486DX"}, {0x430, "Am486DX2/4 Write-Through"},
        {0x470, "Enhanced Am486DX4 Write-Back"}, {0x490, "Enhanced Am486DX4 Write-Back"},
        {0x480, "Enhanced Am486DX4 Write-Through"}, {0x4e0, "Am5x86 Write-Through"},
        {0x4f0, "Am5x86 Write-Back"}, {0x500, "K5 model 0"}, {0x510, "K5 model 1"},
        {0x520, "K5 PR166 (model 2)"}, {0x530, "K5 PR200 (model 3)"}, {0x560, "K6"},
        {0x570, "K6 266 (model 1)"}, {0x580, "K6-2"}, {0x590, "K6-III"}};
    strlcpy(out->model, "AMD ", sizeof out->model);
    append(out, lookup(amd, in.id & 0xff0, "Unknown"));
    if ((in.id & 0xff0) == 0x500) out->tsc_broken = true;
    if (in.exthigh >= 0x80000004 && in.brand != nullptr) strlcpy(out->model, in.brand, 49);
}

static void name_cyrix_by_did(const cpu_ident& in, cpu_naming* out) {
    static const char* const slc[12] = {"486SLC", "486DLC", "486SLC2", "486DLC2", "486SRx", "486DRx",
                                        "486SRx2", "486DRx2", "486SRu", "486DRu", "486SRu2", "486DRu2"};
    static const id_name s486[] = {{0, "486S"}, {1, "486S2"}, {2, "486Se"}, {3, "486S2e"},
                                   {10, "486DX"}, {11, "486DX2"}, {15, "486DX4"}};
    uint32_t did = in.cyrix_did, lo = did & 0x0f;
    switch (did & 0xf0) {
    case 0x00: append(out, lo < 12 ? slc[lo] : "Unknown"); break;
    case 0x10: append(out, lookup(s486, lo, "Unknown")); break;
    case 0x20: append(out, (did & 0x08) ? "5x86" : "6x86"); break;
    case 0x30: append(out, "6x86"); break;
    case 0x40:
        if ((did & 0xf000) == 0x3000) {
            append(out, "GXm");
            out->cpu_class = CPUCLASS_586;
        } else {
            append(out, "MediaGX");
        }
        break;
    case 0x50: append(out, "6x86MX"); break;
    case 0xf0:
        if (lo == 0xd) append(out, "Overdrive CPU");
        else if (lo == 0xe) strlcpy(out->model, "Texas Instruments 486SXL", sizeof out->model);
        else if (lo == 0xf) append(out, "486SLC/DLC");
        else append(out, "Unknown");
        break;
    default: append(out, "Unknown"); break;
    }
}

static void name_cyrix(const cpu_ident& in, cpu_naming* out) {
    strlcpy(out->model, "Cyrix ", sizeof out->model);
    switch (in.id & 0xff0) {
    case 0x440: append(out, "MediaGX"); break;
    case 0x520: append(out, "6x86"); break;
    case 0x540:
        append(out, "GXm");
        out->cpu_class = CPUCLASS_586;
        break;
    case 0x600: append(out, "6x86MX"); break;
    default: name_cyrix_by_did(in, out); break;
    }
}

void cpu_name(const cpu_ident& in, cpu_naming* out) {
    *out = {};
    out->cpu = in.cpu < NCPU_CODES ? in.cpu : CPU_386;
    out->cpu_class = i386_cpus[out->cpu].cpu_class;
    strlcpy(out->model, i386_cpus[out->cpu].name, sizeof out->model);
    const char* v = in.vendor != nullptr ? in.vendor : "";
    if (strcmp(v, "GenuineIntel") == 0) {
        if (((in.id >> 8) & 0xf) >= 4) name_intel(in, out);
    } else if (strcmp(v, "AuthenticAMD") == 0) {
        name_amd(in, out);
    } else if (strcmp(v, "CyrixInstead") == 0) {
        name_cyrix(in, out);
    } else if (strcmp(v, "RiseRiseRise") == 0) {
        strlcpy(out->model, "Rise ", sizeof out->model);
        append(out, (in.id & 0xff0) == 0x500 ? "mP6" : "Unknown");
    } else if (strcmp(v, "CentaurHauls") == 0) {
        strlcpy(out->model, "IDT ", sizeof out->model);
        uint32_t m = in.id & 0xff0;
        append(out, m == 0x540 ? "WinChip C6" : m == 0x580 ? "WinChip 2" : "Unknown");
        if (m == 0x540) out->tsc_broken = true;
    } else if (strcmp(v, "IBM") == 0) {
        strlcpy(out->model, "Blue Lightning CPU", sizeof out->model);
    }
}

void cpu_class_text(int cls, uint32_t tsc_freq, char* buf, size_t len) {
    uint64_t rounded = uint64_t(tsc_freq) + 4999;  // a 4.29 GHz counter must not wrap
    uint32_t mhz = static_cast<uint32_t>(rounded / 1000000), frac = static_cast<uint32_t>(rounded / 10000 % 100);
    // No frequency (no counter, or a calibration the host's load spoiled) is no figure at all:
    // "0.00-MHz" would be a false one.
    char speed[24] = "";
    if (mhz != 0 || frac != 0) snprintf(speed, sizeof speed, "%u.%02u-MHz ", mhz, frac);
    switch (cls) {
    case CPUCLASS_286: snprintf(buf, len, "286"); break;
    case CPUCLASS_386: snprintf(buf, len, "386"); break;
    case CPUCLASS_486: snprintf(buf, len, "486"); break;
    case CPUCLASS_586: snprintf(buf, len, "%s586", speed); break;
    case CPUCLASS_686: snprintf(buf, len, "%s686", speed); break;
    default: snprintf(buf, len, "unknown"); break;
    }
}

}  // namespace rk
