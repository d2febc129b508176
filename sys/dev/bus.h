// Device framework services drivers call (stand-in: device hints only, until the device tree
// lands).
#pragma once

namespace rk {

// Looks up the device hint "hint.<name>.<unit>.<resource>": 0 and *result when it is an
// integer, EFTYPE when it is not, ENOENT when absent; *result is untouched on failure.
[[nodiscard]] int resource_int_value(const char* name, int unit, const char* resource, int* result);

}  // namespace rk
