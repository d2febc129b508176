// Panic. Shutdown and crash dumps come later; for now a panic reports and stops the machine.
#include "kern/systm.h"

namespace rk {

const char* panicstr;
static char panicbuf[256];

// Machine-dependent stop after a panic: halts the machine (the host test build throws).
[[noreturn]] void cpu_panic_stop(const char* msg);

void panic(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(panicbuf, sizeof panicbuf, fmt, ap);
    va_end(ap);
    bool first = panicstr == nullptr;
    if (first) panicstr = panicbuf;
    printf("panic: %s\n", panicbuf);
    cpu_panic_stop(panicbuf);
}

}  // namespace rk
