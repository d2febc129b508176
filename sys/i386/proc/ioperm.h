// The I/O permission bitmap of a private TSS: one bit per port, set = denied.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr uint32_t IOPAGES = 2;
constexpr uint32_t IOMAP_PORTS = 0x10000;
constexpr uint32_t IOMAP_BYTES = IOMAP_PORTS / 8;

// Start and length are checked apart, so that start + length cannot wrap past the map.
inline bool ioperm_range_ok(uint32_t start, uint32_t length) {
    return start <= IOMAP_PORTS && length <= IOMAP_PORTS - start;
}
void ioperm_set(uint8_t* iomap, uint32_t start, uint32_t length, bool allow);
// Whether start is allowed, and how many ports from start on share its setting.
uint32_t ioperm_get(const uint8_t* iomap, uint32_t start, bool* allowed);

}  // namespace rk
