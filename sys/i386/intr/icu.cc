// The i8259 pair: programming, the per-line tables the entry stubs read, the C half of the
// entry stubs, stray interrupts and NMI decoding. Table updates run with interrupts disabled.
#include "i386/intr/icu.h"

#include "dev/pci/pci_hostb.h"
#include "i386/base/cpufunc.h"
#include "i386/base/frame.h"
#include "i386/base/segments.h"
#include "i386/base/trapframe_asm.h"
#include "kern/systm.h"
#include "vm/page/vm_page.h"

extern "C" {
// Entry stubs of icu_vector.S, one per line.
extern void (*const intr_stubs[rk::ICU_LEN])();
extern void (*const fastintr_stubs[rk::ICU_LEN])();

volatile uint32_t imen = 0x0000ffff;
rk::inthand2_t intr_handler[rk::ICU_LEN];
void* intr_unit[rk::ICU_LEN];
rk::intrmask_t intr_mask[rk::ICU_LEN];
volatile int clkintr_pending;
}

namespace rk {

intrmask_t* intr_mptr[ICU_LEN];
u_long* intr_countp[ICU_LEN];
trapframe* intr_frame;

constexpr intrmask_t line_bit(int intr) { return 1u << intr; }
static intrmask_t fast_lines;  // lines whose handler runs through the fast stub
static bool line_ok(int intr) { return intr >= 0 && intr < ICU_LEN && intr != ICU_SLAVEID; }

void icu_write_masks() {
    outb(IO_ICU1 + 1, static_cast<uint8_t>(imen));
    outb(IO_ICU2 + 1, static_cast<uint8_t>(imen >> 8));
}

intrmask_t icu_hold_fast() {
    IntrDisabled off;
    intrmask_t held = fast_lines & ~imen;
    imen = imen | held;
    icu_write_masks();
    return held;
}

void icu_release_fast(intrmask_t held) {
    IntrDisabled off;
    imen = imen & ~(held & fast_lines);
    icu_write_masks();
}

static void set_gate(int intr, bool fast) {
    void (*stub)() = fast ? fastintr_stubs[intr] : intr_stubs[intr];
    setidt(ICU_VECTOR_BASE + intr, stub, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
}

static void program_icu(uint16_t port, uint8_t vector, uint8_t icw3, bool master) {
    outb(port, 0x11);          // ICW1: edge triggered, cascaded, ICW4 follows
    outb(port + 1, vector);    // ICW2: vector base
    outb(port + 1, icw3);      // ICW3: slave on line 2 / slave identity 2
    outb(port + 1, 0x01);      // ICW4: 8086 mode
    outb(port + 1, 0xff);      // all masked
    outb(port, 0x0a);          // reads of the command port return the request register
    if (master) outb(port, 0xc2);  // rotate priorities: line 3 highest
}

void isa_defaultirq() {
    for (int i = 0; i < ICU_LEN; i++) (void)icu_unset(i, nullptr);
    program_icu(IO_ICU1, ICU_VECTOR_BASE, 1 << ICU_SLAVEID, true);
    program_icu(IO_ICU2, ICU_VECTOR_BASE + 8, ICU_SLAVEID, false);
}

int icu_setup(int intr, inthand2_t handler, void* arg, intrmask_t* maskptr, int flags) {
    if (!line_ok(intr)) return EINVAL;
    if (intr_handler[intr] != isa_strayintr) return EBUSY;
    IntrDisabled off;
    intr_handler[intr] = handler;
    intr_mptr[intr] = maskptr;
    intr_mask[intr] = (maskptr != nullptr ? *maskptr : 0) | line_bit(intr) | SWI_CLOCK_MASK;
    intr_unit[intr] = arg;
    set_gate(intr, (flags & INTR_FAST) != 0);
    if (flags & INTR_FAST) fast_lines |= line_bit(intr);
    else fast_lines &= ~line_bit(intr);
    imen = imen & ~line_bit(intr);
    icu_write_masks();
    return 0;
}

int icu_unset(int intr, inthand2_t handler) {
    if (intr < 0 || intr >= ICU_LEN || intr_handler[intr] != handler) return EINVAL;
    IntrDisabled off;
    imen = imen | line_bit(intr);
    fast_lines &= ~line_bit(intr);
    icu_write_masks();
    intr_countp[intr] = &intrcnt[1 + intr];
    intr_handler[intr] = isa_strayintr;
    intr_mptr[intr] = nullptr;
    intr_mask[intr] = 0xffffffffu;
    intr_unit[intr] = &intr_unit[intr];  // lets the stray handler tell the line
    set_gate(intr, false);
    return 0;
}

u_int isa_irq_pending() {
    // Command 0x0a left both controllers returning their request registers.
    return static_cast<u_int>(inb(IO_ICU1)) | (static_cast<u_int>(inb(IO_ICU2)) << 8);
}

void isa_strayintr(void* unit) {
    int intr = static_cast<int>(static_cast<void**>(unit) - intr_unit);
    u_long n = *intr_countp[intr];
    if (n <= 5) log(LOG_ERR, "stray irq %d\n", intr);
    if (n == 5) log(LOG_CRIT, "too many stray irq %d's; not logging any more\n", intr);
}

int isa_nmi(int) {
    int isa = inb(0x61), eisa = inb(0x461);
    int failed = 0;
    log(LOG_CRIT, "NMI ISA %x, EISA %x\n", isa, eisa);
    if (isa & 0x80) {
        log(LOG_CRIT, "%s\n", "RAM parity error, likely hardware failure.");
        if (ecc_mbe_check != nullptr) ecc_mbe_check();
        outb(0x61, static_cast<uint8_t>((isa & 0x0f) | 0x04));  // re-arm the parity check
        outb(0x61, static_cast<uint8_t>(isa & 0x0b));
        failed = 1;
    } else if (isa & 0x40) {
        log(LOG_CRIT, "%s\n", "I/O channel check, likely hardware failure.");
        outb(0x61, static_cast<uint8_t>((isa & 0x0f) | 0x08));
        outb(0x61, static_cast<uint8_t>(isa & 0x07));
        failed = 1;
    }
    if (eisa != 0xff) {
        static const char* const why[] = {"EISA watchdog timer expired, likely hardware failure.",
                                          "EISA bus timeout, likely hardware failure.",
                                          "EISA I/O port status error."};
        for (int b = 0; b < 3; b++)
            if (eisa & (0x80 >> b)) {
                log(LOG_CRIT, "%s\n", why[b]);
                failed = 1;
            }
    }
    return failed;
}

}  // namespace rk

// The C half of the entry stubs; they run with interrupts disabled.
// Masks and acknowledges the line; false when the level holds it back (it stays pending).
extern "C" int intr_entry(int intr) {
    using namespace rk;
    intrmask_t bit = line_bit(intr);
    if (intr == 0) clkintr_pending = 1;
    imen = imen | bit;
    if (intr >= 8) {
        outb(IO_ICU2 + 1, static_cast<uint8_t>(imen >> 8));
        outb(IO_ICU2, ICU_EOI);
    } else {
        outb(IO_ICU1 + 1, static_cast<uint8_t>(imen));
    }
    outb(IO_ICU1, ICU_EOI);
    // INTR_NESTING_MAX frames deep the line waits, masked, for the doreti loop of an outer frame: each
    // doreti enables interrupts while it runs pending work, and a burst of interrupts (a clock
    // catching up, a disk completing at once) nested a frame at every one of those windows
    // until the kernel stack ran out.
    if ((cpl & bit) || intr_nesting_level >= INTR_NESTING_MAX) {
        __atomic_fetch_or(&ipending, bit, __ATOMIC_SEQ_CST);
        return 0;
    }
    return 1;
}

// Runs the line's handler at its mask and unmasks the line again; the caller's level comes
// back. Entered from a stub or from doreti with interrupts disabled.
extern "C" void intr_run(int intr, rk::trapframe* frame) {
    using namespace rk;
    (*intr_countp[intr])++;
    cnt.v_intr++;
    intrmask_t level = cpl;
    cpl = level | intr_mask[intr];
    trapframe* outer = intr_frame;
    intr_frame = frame;
    enable_intr();
    intr_handler[intr](intr_unit[intr]);
    disable_intr();
    intr_frame = outer;
    // A free line stays masked: its stray handler has been told, nothing more will come.
    if (intr_handler[intr] != isa_strayintr) {
        imen = imen & ~line_bit(intr);
        icu_write_masks();
    }
    cpl = level;
}

// Fast handlers run with interrupts disabled at the current level, before the acknowledge.
extern "C" void fastintr_run(int intr) {
    using namespace rk;
    intr_handler[intr](intr_unit[intr]);
    if (intr >= 8) outb(IO_ICU2, ICU_EOI);
    outb(IO_ICU1, ICU_EOI);
    (*intr_countp[intr])++;
    cnt.v_intr++;
}

// doreti found the line pending and no longer masked: run it within doreti's frame.
extern "C" void hwi_resume_line(int intr, rk::trapframe* frame) { intr_run(intr, frame); }
