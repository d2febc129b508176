// The host's side of the debugger's machine layer, for its tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ddb/ddb.h"

namespace rk::host {

// The remote port: what gdb sends next, and everything the stub sent.
extern std::string gdb_input, gdb_output;
// The ranges the watchpoints protect right now.
extern std::vector<std::pair<db_addr_t, db_addr_t>> protected_ranges;

}  // namespace rk::host
