// The i8259 pair after configure: registration, multiplexed lines, refusals, strays, and
// handlers that arm callouts, all through the real entry stubs.
#include "i386/base/cpufunc.h"
#include "i386/clock/clock.h"
#include "i386/intr/icu.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/support/log.h"
#include "kern/time/callout.h"
#include "ktest.h"

namespace rk {

namespace {

int runs[3];
int fired;
uint32_t fast_flags;
void count(void* arg) { runs[reinterpret_cast<intptr_t>(arg)]++; }
void fast(void*) { fast_flags = read_eflags(); }
void note_fired(void*) { fired++; }
callout_handle armed;
void arm_from_interrupt(void*) { armed = timeout(note_fired, nullptr, 2); }
void disarm_from_interrupt(void*) { untimeout(note_fired, nullptr, armed); }

// The controllers' own mask registers.
uint32_t hw_imr() { return static_cast<uint32_t>(inb(IO_ICU1 + 1)) | (static_cast<uint32_t>(inb(IO_ICU2 + 1)) << 8); }

const char* counter_name(int irq) {
    const char* p = intrnames;
    for (u_long* c = intrcnt; c != intr_countp[irq]; c++) p += strlen(p) + 1;
    return p;
}

// Raises line 10's vector as the controller would.
void raise10() { __asm__ volatile("int $0x2a" ::: "memory"); }
void raise7() { __asm__ volatile("int $0x27" ::: "memory"); }

int read_log(char* buf, int size) {
    iovec iov = {buf, static_cast<size_t>(size - 1)};
    uio u{&iov, 1, 0, size - 1, UIO_SYSSPACE, UIO_READ, nullptr};
    int error = logread(nullptr, &u, IO_NDELAY);
    buf[size - 1 - u.uio_resid] = '\0';
    return error;
}

int occurrences(const char* text, const char* what) {
    int n = 0;
    size_t len = strlen(what);
    for (const char* p = text; *p != '\0'; p++)
        if (strncmp(p, what, len) == 0) n++;
    return n;
}

void wait_ticks(int n) {
    int until = ticks + n;
    while (ticks - until < 0) halt();
}

}  // namespace

KSCENARIO(icu_lines, STARTUP_CLOCKS) {
    KCHECK_EQ(hw_imr(), imen & 0xffff, "the controllers' masks are imen after configure");
    KCHECK((imen & 0x1) == 0 && (imen & 0x100) == 0 && (imen & 0x4) == 0, "clock, RTC and cascade unmasked");

    // Three handlers share line 10.
    intrmask_t net_before = net_imask;
    intrec* r[3];
    for (int i = 0; i < 3; i++) r[i] = inthand_add("kt", 10, count, reinterpret_cast<void*>(i), &net_imask, 0);
    KCHECK(r[0] && r[1] && r[2], "three handlers on line 10");
    KCHECK_STR(counter_name(10), "mux irq10", "the line counts as \"mux irq10\"");
    KCHECK(net_imask & (1u << 10), "the class mask gained line 10");
    KCHECK_EQ(hw_imr(), imen & 0xffff, "line 10 unmasked in the controller");
    raise10();
    KCHECK(runs[0] == 1 && runs[1] == 1 && runs[2] == 1, "one interrupt runs all three");
    KCHECK_EQ(inthand_remove(r[0]), 0, "the head is removed");
    raise10();
    KCHECK(runs[0] == 1 && runs[1] == 2 && runs[2] == 2, "the two others still run");
    KCHECK_STR(counter_name(10), "mux irq10", "still multiplexed under the same name");
    KCHECK_EQ(inthand_remove(r[0]), -1, "a removed record is not found again");
    KCHECK_EQ(inthand_remove(r[1]), 0, "second removed");
    KCHECK_EQ(inthand_remove(r[2]), 0, "third removed");
    KCHECK(intr_handler[10] == isa_strayintr && (imen & (1u << 10)), "line 10 stray and masked again");
    KCHECK_EQ(hw_imr(), imen & 0xffff, "the controller agrees");
    KCHECK_EQ(net_imask, net_before, "the class mask lost line 10");

    // Refusals.
    intrec* ex = inthand_add("excl", 11, count, nullptr, nullptr, INTR_EXCL);
    KCHECK(ex != nullptr && inthand_add("second", 11, count, nullptr, nullptr, 0) == nullptr,
           "an exclusive line takes no second handler");
    KCHECK(intr_handler[11] == count, "the exclusive handler stays");
    KCHECK_EQ(inthand_remove(ex), 0, "exclusive handler removed");
    KCHECK(inthand_add("cascade", 2, count, nullptr, nullptr, 0) == nullptr, "line 2 is refused");
    KCHECK(inthand_add("high", 16, count, nullptr, nullptr, 0) == nullptr, "line 16 is refused");
    KCHECK(inthand_add("neg", -1, count, nullptr, nullptr, 0) == nullptr, "a negative line is refused");
    KCHECK_EQ(icu_setup(-3, count, nullptr, nullptr, 0), EINVAL, "icu_setup refuses a negative line");
    KCHECK_EQ(icu_unset(-3, nullptr), EINVAL, "icu_unset refuses a negative line");
    KCHECK_EQ(inthand_remove(nullptr), -1, "removing nothing fails");

    // Strays: five logged, the fifth announces the silence, the rest are only counted.
    static char logged[2048];
    (void)logopen(nullptr, 0, 0, nullptr);
    while (read_log(logged, sizeof logged) == 0) {}
    u_long before = *intr_countp[7];
    for (int i = 0; i < 7; i++) raise7();
    (void)read_log(logged, sizeof logged);
    (void)logclose(nullptr, 0, 0, nullptr);
    KCHECK_EQ(*intr_countp[7] - before, 7, "seven strays counted on line 7");
    KCHECK_EQ(occurrences(logged, "<3>stray irq 7\n"), 5, "five logged at LOG_ERR");
    KCHECK_EQ(occurrences(logged, "<2>too many stray irq 7's; not logging any more\n"), 1, "silenced once, at LOG_CRIT");
    KCHECK((imen & 0x80) != 0 && hw_imr() == (imen & 0xffff), "a stray line stays masked");

    // Names: a name too long for the table counts as "???"; a known one reuses its slot. Line 5
    // has no device under QEMU (12 is the mouse's).
    intrec* longname = inthand_add("a-name-much-too-long-for-the-table", 5, count, nullptr, nullptr, 0);
    KCHECK(longname != nullptr && intr_countp[5] == &intrcnt[0], "an overlong name counts as \"???\"");
    (void)inthand_remove(longname);
    intrec* n1 = inthand_add("kt", 5, count, nullptr, nullptr, 0);
    u_long* slot = intr_countp[5];
    (void)inthand_remove(n1);
    intrec* n2 = inthand_add("kt", 5, count, nullptr, nullptr, 0);
    KCHECK(intr_countp[5] == slot && slot != &intrcnt[0], "the same name finds its slot again");
    (void)inthand_remove(n2);

    // The clock held back by the level stays pending and runs when the level drops. The line
    // is masked meanwhile, so the controller latches at most one more edge.
    {
        int t0 = ticks;
        intrmask_t s = splhigh();
        // Wait for the edge itself rather than a fixed time: a descheduled guest's DELAY may
        // end before a clock period has passed.
        for (int i = 0; i < 1000 && (ipending & 1) == 0; i++) DELAY(1000);
        bool held = ticks == t0 && (ipending & 1) != 0;
        splx(s);
        int ran = ticks - t0;
        KCHECK(held, "an interrupt the level masks waits in ipending");
        KCHECK(ran >= 1 && ran <= 2, "and runs when the level drops, the later edges coalesced");
    }

    // A fast handler runs with interrupts disabled, through its own stub.
    intrec* f = inthand_add("fast", 10, fast, nullptr, nullptr, INTR_FAST);
    raise10();
    KCHECK(fast_flags != 0 && (fast_flags & 0x200) == 0, "a fast handler runs with interrupts disabled");
    KCHECK_EQ(inthand_remove(f), 0, "fast handler removed");

    // Callouts armed and disarmed from interrupt handlers.
    intrec* a = inthand_add("arm", 10, arm_from_interrupt, nullptr, nullptr, 0);
    raise10();
    wait_ticks(4);
    KCHECK_EQ(fired, 1, "timeout from an interrupt handler fires");
    (void)inthand_remove(a);
    armed = timeout(note_fired, nullptr, 3);
    intrec* d = inthand_add("disarm", 10, disarm_from_interrupt, nullptr, nullptr, 0);
    raise10();
    wait_ticks(5);
    KCHECK_EQ(fired, 1, "untimeout from an interrupt handler cancels");
    (void)inthand_remove(d);
}

}  // namespace rk
