// The kernel debugger's entry points.
#pragma once

namespace rk {

void kdb_init();
// Stops the system in the debugger; returns when the debugger is left.
void Debugger(const char* msg);

}  // namespace rk
