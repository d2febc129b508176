// Kernel debugger services used by the rest of the kernel (stand-in until the debugger lands).
#pragma once

namespace rk {

// The debugger's printf: straight to the console, never into the message buffer.
int db_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rk
