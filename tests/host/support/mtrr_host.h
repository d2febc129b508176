// Host processor below the range drivers: model-specific registers in a table, and a check of
// every range-register write against what the processor demands (interrupts and caches off,
// ranges disabled, valid types, no reserved bits).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "i386/mem/mem_range.h"

namespace rk::host {

struct MtrrCpu {
    std::map<uint32_t, uint64_t> msr;  // unset registers read as 0
    bool intr_off = false;
    bool caches_off = false;
    int writes = 0;       // range-register writes
    int brackets = 0;     // completed cache-off/cache-on brackets
    int flushes = 0;      // cache flushes since the last K6 range write
    std::vector<std::string> faults;  // what a real processor would have refused or suffered
};
extern MtrrCpu mtrr_cpu;

}  // namespace rk::host
