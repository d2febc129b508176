// The i8259 interrupt controller pair and the hardware-interrupt registration tables.
// Table updates run with interrupts disabled; handler lists change at splq of the line's bit.
#pragma once

#include "i386/intr/spl.h"
#include "kern/types.h"

namespace rk {

constexpr int ICU_LEN = 16;           // lines 0-15
constexpr int ICU_SLAVEID = 2;        // the master's line that carries the slave
constexpr int ICU_VECTOR_BASE = 0x20; // vector of line 0; the slave's lines follow at 0x28
constexpr uint16_t IO_ICU1 = 0x20, IO_ICU2 = 0xa0;
constexpr uint8_t ICU_EOI = 0x20;     // non-specific end of interrupt
constexpr intrmask_t SWI_CLOCK_MASK = 0x02000000;  // bit 25, added to every line's run mask

// Record flags.
constexpr int INTR_FAST = 0x1;
constexpr int INTR_EXCL = 0x10000;

constexpr int NR_INTRNAMES = 1 + ICU_LEN + 32;  // "???", the strays, the registered
constexpr int INTRNAME_LEN = 32;

using inthand2_t = void (*)(void* arg);

// One handler on a line; several records on a line share it through intr_mux.
struct intrec {
    intrmask_t mask;    // copy of *maskptr, kept current
    inthand2_t handler;
    void* argument;
    intrec* next;
    char* name;         // own copy
    int intr;           // line
    intrmask_t* maskptr;
    int flags;
};
static_assert(sizeof(intrec) == 32, "the statistics tools read these records");

extern "C" {
extern volatile uint32_t imen;             // a set bit masks the line
extern inthand2_t intr_handler[ICU_LEN];   // read by the entry stubs
extern void* intr_unit[ICU_LEN];
extern intrmask_t intr_mask[ICU_LEN];
extern volatile int clkintr_pending;       // set by the IRQ 0 stub, cleared by the clock handler
}
extern intrmask_t* intr_mptr[ICU_LEN];
extern u_long* intr_countp[ICU_LEN];
extern intrec* intreclist_head[ICU_LEN];
extern char intrnames[NR_INTRNAMES * INTRNAME_LEN];
extern char* eintrnames;
extern u_long intrcnt[NR_INTRNAMES];

void isa_defaultirq();
[[nodiscard]] int icu_setup(int intr, inthand2_t handler, void* arg, intrmask_t* maskptr, int flags);
[[nodiscard]] int icu_unset(int intr, inthand2_t handler);
intrec* inthand_add(const char* name, int irq, inthand2_t handler, void* arg, intrmask_t* maskptr, int flags);
[[nodiscard]] int inthand_remove(intrec* idesc);
void intr_mux(void* list);
int update_intr_masks();
void update_intrname(int intr, const char* name);
void isa_strayintr(void* unit);
u_int isa_irq_pending();
int isa_nmi(int code);
void icu_write_masks();  // imen to both controllers
// Fast handlers ignore the level: a debugger stop masks their lines in the controllers and
// unmasks exactly the lines it masked.
intrmask_t icu_hold_fast();
void icu_release_fast(intrmask_t held);

// The trap frame of the interrupt being handled (the clock handlers read the mode from it).
struct trapframe;
extern trapframe* intr_frame;

}  // namespace rk
