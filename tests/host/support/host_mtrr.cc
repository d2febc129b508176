// Host stand-in for the processor below the range drivers (mtrr_host.h).
#include <cstdio>

#include "mtrr_host.h"

namespace rk {

namespace host {

MtrrCpu mtrr_cpu;

static bool range_register(uint32_t msr) {
    return (msr >= MSR_MTRRVarBase && msr < MSR_MTRRVarBase + 16) || msr == MSR_MTRR64kBase ||
           msr == MSR_MTRR16kBase || msr == MSR_MTRR16kBase + 1 || (msr >= MSR_MTRR4kBase && msr < MSR_MTRR4kBase + 8);
}

static bool valid_type(uint64_t t) { return t == 0 || t == 1 || t == 4 || t == 5 || t == 6; }

static void fault(uint32_t msr, uint64_t v, const char* why) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "msr %#x = %#llx: %s", msr, static_cast<unsigned long long>(v), why);
    mtrr_cpu.faults.push_back(buf);
}

static void check_write(uint32_t msr, uint64_t v) {
    if (!mtrr_cpu.intr_off || !mtrr_cpu.caches_off) fault(msr, v, "interrupts or caches on");
    if ((mtrr_cpu.msr[MSR_MTRRdefType] & MTRR_DEF_ENABLE) != 0) fault(msr, v, "ranges enabled");
    bool variable = msr < MSR_MTRRVarBase + 16 && msr >= MSR_MTRRVarBase;
    if (!variable) {
        for (int k = 0; k < 8; k++)
            if (!valid_type((v >> (8 * k)) & 0xff)) fault(msr, v, "reserved fixed type");
    } else if ((msr & 1) == 0) {
        if (!valid_type(v & 0xff) || (v & ~(MTRR_PHYS_ADDR | 0xff)) != 0) fault(msr, v, "bad base");
    } else if ((v & ~(MTRR_PHYS_ADDR | MTRR_PHYSMASK_VALID)) != 0) {
        fault(msr, v, "bad mask");
    }
}

}  // namespace host

uint64_t mtrr_rdmsr(uint32_t msr) { return host::mtrr_cpu.msr[msr]; }

void mtrr_wrmsr(uint32_t msr, uint64_t value) {
    if (msr == MSR_K6_UWCCR) {
        // The K6 takes its ranges with interrupts off, between two cache flushes.
        if (!host::mtrr_cpu.intr_off || host::mtrr_cpu.flushes == 0) host::fault(msr, value, "interrupts on or caches not flushed");
        host::mtrr_cpu.writes++;
        host::mtrr_cpu.flushes = 0;
    }
    if (host::range_register(msr)) {
        host::check_write(msr, value);
        host::mtrr_cpu.writes++;
    }
    host::mtrr_cpu.msr[msr] = value;
}

uint32_t mtrr_intr_disable() {
    uint32_t was = host::mtrr_cpu.intr_off;
    host::mtrr_cpu.intr_off = true;
    return was;
}

void mtrr_intr_restore(uint32_t saved) { host::mtrr_cpu.intr_off = saved != 0; }

uint32_t mtrr_cache_off() {
    host::mtrr_cpu.caches_off = true;
    return 0x80;
}

void mtrr_wbinvd() { host::mtrr_cpu.flushes++; }

void mtrr_cache_on(uint32_t saved_cr4) {
    if (saved_cr4 != 0x80) host::mtrr_cpu.faults.push_back("control register 4 not restored");
    host::mtrr_cpu.caches_off = false;
    host::mtrr_cpu.brackets++;
}

}  // namespace rk
