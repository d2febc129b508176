// Host stand-ins for the machine-dependent layer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host.h"
#include "i386/base/md_proc.h"
#include "i386/bus/busdma.h"
#include "i386/intr/spl.h"
#include "kern/systm.h"
#include "kern/time/clock.h"
#include "kern/time/gmon.h"
#include "tty/cons.h"
#include "vfs/bio/buf.h"

namespace rk {

void swi_vm() {
    if (busdma_swi_pending) busdma_swi();
}

// Host memory is always present: touching the byte is all there is to fault in.
int vm_fault_quick(void* uaddr, int) { return *static_cast<volatile uint8_t*>(uaddr); }

// A host test's user buffer is host memory the strategy routine reaches as it is.
void vmapbuf(buf* bp) {
    if ((bp->b_flags & B_PHYS) == 0) panic("vmapbuf");
    bp->b_saveaddr = bp->b_data;
}
void vunmapbuf(buf* bp) {
    if ((bp->b_flags & B_PHYS) == 0) panic("vunmapbuf");
    bp->b_data = bp->b_saveaddr;
}

// No clock chips on the host: tests drive hardclock and statclock themselves.
void cpu_initclocks() {}
void setstatclockrate(int) {}
// Nor a battery clock to write the time of day to.
void resettodr() {}

// A made-up kernel text for the profiling record's sizes.
void kern_text_range(uint32_t* lo, uint32_t* hi) {
    *lo = 0x00100000;
    *hi = 0x0011fff1;
}

void hwi_resume(int line) {
    if (host::hwi_handlers[line] != nullptr) host::hwi_handlers[line]();
}

namespace host {

void (*hwi_handlers[16])();
void (*spl_lowered)(intrmask_t from, intrmask_t to);

static std::string console_text;
static bool echo = std::getenv("RK_HOST_CONSOLE") != nullptr;

static void host_putc(consdev*, int c) {
    if (c == '\r') return;
    console_text.push_back(static_cast<char>(c));
    if (echo) std::fputc(c, stderr);
}
// No keyboard unless a test types: a wait for a key ends at once.
std::string console_input;
static int host_getc(consdev*) {
    if (console_input.empty()) return -1;
    int c = static_cast<u_char>(console_input.front());
    console_input.erase(0, 1);
    return c;
}
static consdev host_cons = {"host", nullptr, nullptr, host_putc, nullptr, nullptr, nullptr, host_getc};

// The console is there before any test runs.
static struct ConsoleInit {
    ConsoleInit() { cn_tab = &host_cons; }
} console_init;

std::string console_take() {
    std::string s;
    s.swap(console_text);
    return s;
}

}  // namespace host
}  // namespace rk

namespace rk {
[[noreturn]] void cpu_halt() { throw host::Panic("cpu_halt"); }
}  // namespace rk

namespace rk {
// No time-of-day chip on the host: the clock stays the host's.
void inittodr(time_t) {}
}  // namespace rk

namespace rk {
// The clock's zone settings (sys/i386/clock/clock.cc in the kernel): UTC unless a test sets them.
int adjkerntz, wall_cmos_clock, tz_minuteswest;
}  // namespace rk
