// FPU probe and attach: whether an FPU exists, how it reports errors (exception 16 or IRQ 13),
// and at attach the measured choice of the FPU-based block routines. Runs once at start-up.
#include "dev/bus/bus.h"
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/clock/clock.h"
#include "i386/cpu/identcpu.h"
#include "i386/intr/icu.h"
#include "i386/npx/npx.h"
#include "i386/npx/npx_asm.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"

namespace rk {

uint8_t npx_exists;
uint8_t npx_ex16;
uint8_t npx_irq13;
int hw_float;
constexpr int HW_FLOATINGPOINT = 10;
SYSCTL_INT(_hw, HW_FLOATINGPOINT, floatingpoint, CTLFLAG_RD, &hw_float, 0);
int npx_irq = NPX_DEFAULT_IRQ;
int npx_intrno = ICU_VECTOR_BASE + NPX_DEFAULT_IRQ;
intrmask_t npx0_imask = SWI_CLOCK_MASK;
gate_descriptor npx_intrgate;  // the probe's interrupt gate, reused by npxsave

constexpr uint16_t NPX_STATUS_NONE_BITS = 0xb8ff;  // set in the status of a missing FPU
constexpr uint16_t NPX_CONTROL_CHECK = 0x1f3f;
constexpr uint16_t NPX_CONTROL_FRESH = 0x033f;
constexpr uint16_t NPX_ZE = 0x0004;                // zero-divide exception (mask bit)
constexpr uint16_t NPX_PATTERN = 0x5a5a;
constexpr int TIMEZERO_SIZE = 1000000;
constexpr uint8_t ICU_ONLY_CASCADE = 0xfb;

static void npx_irq13_handler(void*) { npx_intr(nullptr); }

// With the probe's handlers in place: initialise, check that something answers like an FPU,
// then raise a zero divide and see where the error arrives.
static void npx_probe1() {
    outb(IO_NPX_RESET, 0);
    outb(IO_NPX, 0);
    load_cr0(rcr0() | CR0_MP | CR0_NE);
    npx_clts();
    npx_fninit();
    DELAY(1000);  // (the description "math processor" waits for the device tree)
    uint16_t status = NPX_PATTERN;
    npx_fnstsw(&status);
    if ((status & NPX_STATUS_NONE_BITS) != 0) return;
    uint16_t control = NPX_PATTERN;
    npx_fnstcw(&control);
    if ((control & NPX_CONTROL_CHECK) != NPX_CONTROL_FRESH) return;
    npx_exists = 1;
    hw_float = 1;
    npx_traps_while_probing = 0;
    npx_intrs_while_probing = 0;
    control &= static_cast<uint16_t>(~NPX_ZE);
    npx_fldcw(&control);
    npx_divide_by_zero();
    if (npx_traps_while_probing != 0) {
        npx_ex16 = 1;
    } else if (npx_intrs_while_probing != 0) {
        npx_irq13 = 1;
        npx0_imask |= 1u << npx_irq;
        if (inthand_add("npx0", npx_irq, npx_irq13_handler, nullptr, &npx0_imask, 0) == nullptr)
            panic("npx: can't create intr");
    }
}

void npx_probe() {
    int irq = NPX_DEFAULT_IRQ;
    (void)resource_int_value("npx", 0, "irq", &irq);
    npx_irq = irq;
    npx_intrno = ICU_VECTOR_BASE + irq;
    uint32_t eflags = read_eflags();
    disable_intr();
    uint8_t master = inb(IO_ICU1 + 1), slave = inb(IO_ICU2 + 1);
    gate_descriptor save_mf = idt[IDT_MF], save_intr = idt[npx_intrno];
    outb(IO_ICU1 + 1, ICU_ONLY_CASCADE);
    outb(IO_ICU2 + 1, static_cast<uint8_t>(~(1u << (irq & 7))));
    setidt(IDT_MF, npx_probetrap, SDT_SYS386TGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
    setidt(npx_intrno, npx_probeintr, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
    npx_intrgate = idt[npx_intrno];
    enable_intr();
    npx_probe1();
    disable_intr();
    outb(IO_ICU1 + 1, master);
    outb(IO_ICU2 + 1, slave);
    idt[IDT_MF] = save_mf;
    idt[npx_intrno] = save_intr;
    write_eflags(eflags);
}

long timezero(const char* name, void (*zero)(void*, size_t)) {
    void* buf = malloc(TIMEZERO_SIZE, M_TEMP, M_NOWAIT);
    if (buf == nullptr) return TIMEZERO_SIZE;
    timeval start, finish;
    microtime(&start);
    zero(buf, TIMEZERO_SIZE);
    microtime(&finish);
    long usec = (finish.tv_sec - start.tv_sec) * 1000000L + (finish.tv_usec - start.tv_usec);
    if (usec <= 0) usec = 1;
    // 64-bit: a 32-bit long overflows for any copy faster than 233 microseconds.
    if (bootverbose) printf("%s bandwidth = %lld bytes/sec\n", name, 1000000000000LL / usec);
    free(buf, M_TEMP);
    return usec;
}

void npx_attach() {
    int flags = 0;
    if (resource_int_value("npx", 0, "flags", &flags) != 0) flags = 0;
    if (flags != 0) printf("npx0: flags 0x%x ", flags);
    if (npx_irq13) {
        printf("npx0: using IRQ 13 interface\n");
    } else if (npx_ex16) {
        printf("npx0: INT 16 interface\n");
        if (flags & NPX_PREFER_EMULATOR)
            printf("npx0: emulator requested, but none compiled into kernel, using FPU\n");
    } else {
        printf("npx0: no 387 emulator in kernel and no FPU!\n");
    }
    npxinit(NPX_CONTROL_DEFAULT);
    if (!npx_should_time(cpu_class, npx_exists, npx_ex16)) return;
    long fpu = timezero("i586_bzero()", i586_bzero);
    long integer = timezero("bzero()", bzero);
    (void)npx_select_routines(fpu, integer, flags, {i586_bcopy, i586_bzero, i586_copyin, i586_copyout});
}

}  // namespace rk
