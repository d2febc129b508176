// The kernel debugger driven from the host over the serial console (tests/kernel/ddb_session.py):
// one boot that stops in the debugger by the boot flag, by Debugger, at a breakpoint, at a
// watchpoint, by a BREAK on the console line and by a panic. The host checks the answers
// against the kernel's symbol table and QEMU's monitor; this side checks what the host changed.
#include "ddb/ddb.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/clock.h"
#include "ktest.h"
#include "tty/cons.h"
#include "vm/vm_kern.h"

extern "C" {
// Named without C++ decoration, so the host finds them with nm as they are.
volatile uint32_t ddb_probe_word = 0x12345678;
char ddb_probe_string[] = "probe\001";
volatile uint32_t* ddb_watch_page;
uint32_t ddb_loop_frame[2];  // a saved frame pointer that points at itself
volatile uint32_t ddb_typed_done;  // the host writes it at the end of its hardclock stop

__attribute__((noinline)) int ddb_probe_leaf(int x) {
    asm volatile("" ::: "memory");
    return x * 3 + static_cast<int>(ddb_probe_word & 0xff);
}

__attribute__((noinline)) int ddb_probe_caller(int x) {
    int r = ddb_probe_leaf(x);
    asm volatile("" ::: "memory");
    return r + 1;
}

// Where "continue/c" stops, a few instructions after ddb_probe_caller returns.
__attribute__((noinline)) void ddb_probe_mark() { asm volatile("" ::: "memory"); }
}

namespace rk {

KSCENARIO(ddb_session, STARTUP_DAEMONS) {
    ddb_watch_page = reinterpret_cast<volatile uint32_t*>(kmem_alloc(kernel_map, PAGE_SIZE));
    KCHECK(ddb_watch_page != nullptr, "a page to watch");
    if (ddb_watch_page == nullptr) return;
    ddb_watch_page[1] = 0;
    ddb_loop_frame[0] = reinterpret_cast<uint32_t>(&ddb_loop_frame[0]);
    ddb_loop_frame[1] = reinterpret_cast<uint32_t>(&ddb_probe_caller) + 4;
    printf("ddb: watch page at %p\n", const_cast<uint32_t*>(ddb_watch_page));

    // The host examines and writes here, sets a breakpoint on ddb_probe_leaf and a watchpoint
    // on the page's second word.
    Debugger("ddb session");
    KCHECK_EQ(ddb_probe_word, 0xcafe0042u, "the host's write reached the word");
    KCHECK_STR(ddb_probe_string, "PRobe\001", "the host's byte writes reached the string");

    // The breakpoint stops in the leaf; the host traces, steps, runs until the caller's return
    // and counts the instructions up to a breakpoint in ddb_probe_mark.
    int r = ddb_probe_caller(2);
    ddb_probe_mark();
    KCHECK_EQ(r, 2 * 3 + 0x42 + 1, "the call went on after the breakpoint");
    // The host's breakpoint with count 3 stops at the third arrival only.
    for (int i = 0; i < 3; i++) r += ddb_probe_leaf(i);
    KCHECK_EQ(r, 2 * 3 + 0x42 + 1 + 9 + 3 * 0x42, "the calls past the counted breakpoint went on");

    // A write elsewhere on the watched page completes silently; one into the range stops,
    // and completes when the host continues.
    ddb_watch_page[0] = 0x11;
    ddb_watch_page[1] = 0x22;
    KCHECK_EQ(ddb_watch_page[0], 0x11u, "the write beside the watched range completed");
    KCHECK_EQ(ddb_watch_page[1], 0x22u, "the watched write completed after the stop");
    ddb_watch_page[1] = 0x33;  // the host deleted the watchpoint: no stop now
    KCHECK_EQ(ddb_watch_page[1], 0x33u, "a deleted watchpoint leaves the page writable");

    // A BREAK on the console line enters the debugger from the serial interrupt, which runs
    // once the line is open (init opens it in a running system).
    specinfo* con = cn_tab != nullptr ? cn_tab->cn_dev : nullptr;
    cdevsw* sw = con != nullptr ? devsw(con) : nullptr;
    KCHECK(sw != nullptr && sw->d_open(con, FREAD | FWRITE, 0, curproc) == 0, "the console line opens");
    printf("ddb: waiting for a break\n");
    intrmask_t s = splhigh();
    spl0();
    for (int i = 0; i < 600000 && ktest::console_count("manual escape to debugger") == 0; i++) DELAY(1000);
    // At that stop the host set a breakpoint in hardclock, which runs with interrupts enabled:
    // it stops there with the line still open and types at a person's speed.
    for (int i = 0; i < 600000 && ddb_typed_done == 0; i++) DELAY(1000);
    splx(s);
    if (sw != nullptr) (void)sw->d_close(con, FREAD | FWRITE, 0, curproc);
    KCHECK(ktest::console_count("Debugger(\"manual escape to debugger\")") > 0, "the BREAK entered the debugger");
    KCHECK_EQ(ddb_typed_done, 1u, "the host's stop in hardclock ended");

    // The console's debug key (Ctrl-Alt-Esc on the keyboard, sent by the host through QEMU's
    // monitor) enters the debugger from the keyboard interrupt.
    int before = ktest::console_count("Debugger(\"manual escape to debugger\")");
    printf("ddb: waiting for the debug key\n");
    s = splhigh();
    spl0();
    for (int i = 0; i < 600000 && ktest::console_count("Debugger(\"manual escape to debugger\")") == before; i++)
        DELAY(1000);
    splx(s);
    KCHECK(ktest::console_count("Debugger(\"manual escape to debugger\")") > before, "the debug key entered the debugger");

    // A non-maskable interrupt (QEMU's monitor injects one) enters the debugger as trap 19.
    // Unlike Debugger, the trap entry turns the watchdog off and leaves it off.
    KCHECK(wdog_countdown > 0, "Debugger's stops left the watchdog running");
    printf("ddb: waiting for an NMI\n");
    for (int i = 0; i < 600000 && ktest::console_count("NMI ... entering debugger") == 0; i++) DELAY(1000);
    KCHECK(ktest::console_count("NMI ... entering debugger") == 1, "the NMI entered the debugger");
    KCHECK_EQ(wdog_countdown, 0, "the NMI's stop left the watchdog off");

    // Writing "ddb" to debug.enter_debugger enters the local debugger; "xyz" enters nothing.
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID};
    int oid[CTL_MAXNAME];
    size_t oidlen = sizeof oid;
    const char name[] = "debug.enter_debugger";
    KCHECK(kernel_sysctl(nullptr, meta, 2, oid, &oidlen, name, sizeof name - 1, &oidlen) == 0, "its oid");
    auto n = static_cast<u_int>(oidlen / sizeof(int));
    KCHECK_EQ(kernel_sysctl(nullptr, oid, n, nullptr, nullptr, "xyz", 4, nullptr), EINVAL, "xyz: EINVAL");
    KCHECK_EQ(kernel_sysctl(nullptr, oid, n, nullptr, nullptr, "ddb", 4, nullptr), 0, "ddb: back from the debugger");
    KCHECK_EQ(ktest::console_count("Debugger(\"debug.enter_debugger\")"), 1, "one stop, from ddb only");

    // A panic enters the debugger when asked to; "continue" goes on to the reboot.
    debugger_on_panic = 1;
    ktest::expect_panic("ddb session done");
    panic("ddb session done");
}

}  // namespace rk

namespace rk {

// gdb drives the remote stub over the console line (tests/kernel/ddb_gdb.py): it reads and
// writes, stops at a breakpoint in ddb_probe_leaf, steps and detaches; the system runs on.
KSCENARIO(ddb_gdb, STARTUP_DAEMONS) {
    KCHECK(gdbdev != nullptr, "the console line is the remote debugger's port");
    boothowto |= BOOT_REMOTE_DEBUG;
    Debugger("gdb session");
    KCHECK_EQ(ddb_probe_caller(1), 1 * 3 + 0x5a + 1, "the call went on after gdb's breakpoint");
    KCHECK_EQ(ddb_probe_word, 0x5a5a5a5au, "gdb's memory write reached the word");
    KCHECK_EQ(boothowto & BOOT_REMOTE_DEBUG, 0u, "detaching leaves the remote mode");
}

}  // namespace rk
