// The kernel debugger's entry points.
#pragma once

namespace rk {

void kdb_init();
// Stops the system in the debugger; returns when the debugger is left.
void Debugger(const char* msg);
// The debugger's printf: straight to the console, never into the message buffer.
int db_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rk
