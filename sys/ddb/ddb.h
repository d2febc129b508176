// The kernel debugger's entry points.
#pragma once

#include "kern/types.h"

namespace rk {

void kdb_init();
// Stops the system in the debugger; returns when the debugger is left.
void Debugger(const char* msg);
// The debugger's printf: straight to the console, never into the message buffer.
// Prints the return addresses of up to count frames (-1: all) from the frame at addr.
void db_stack_trace_cmd(uintptr_t addr, bool have_addr, int count, const char* modif);
int db_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rk

namespace rk {
struct trapframe;
// A trap the debugger may take (breakpoint, trace, NMI, fatal trap): true when it handled it
// and the interrupted code resumes.
bool kdb_trap(int type, int code, trapframe* regs);
}  // namespace rk
