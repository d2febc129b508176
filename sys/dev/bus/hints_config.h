// Inside the hint table: the compiled-in entries, which resource_cfgload copies at start-up, and
// the pieces of that copy.
#pragma once

#include "dev/bus/hints.h"

namespace rk {

constexpr int CONFIG_DEVTAB_COUNT = 22;
extern config_device config_devtab[CONFIG_DEVTAB_COUNT];

// The first resource resname of an entry (name, unit), or null.
const config_resource* hint_find(const char* name, int unit, const char* resname);
// Lays the kernel environment's "hint.<name>.<unit>.<resource>=<value>" entries over the
// run-time table.
void hints_from_env();

}  // namespace rk
