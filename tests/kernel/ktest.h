// Kernel scenarios: test code linked into the test kernel image only.
// A scenario runs as a start-up record at the stage it needs, only when the kernel
// environment entry "test" names it (comma-separated list). Each check prints one line;
// the last record prints "N passed, N failed" and ends QEMU with the result.
#pragma once

#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk::ktest {

struct scenario {
    const char* name;
    void (*run)();
};

void scenario_run(void* sc);  // start-up record function of every scenario
bool check(bool ok, const char* what, const char* file, int line);
bool check_eq(long long got, long long want, const char* what, const char* file, int line);
bool check_str(const char* got, const char* want, const char* what, const char* file, int line);
bool selected(const char* name);
[[noreturn]] void qemu_exit(int failed);
// The scenario ends in this panic: the panic becomes a passing check and ends the run.
void expect_panic(const char* message);
// Set by a scenario that leaves the verdict to user programs run by process 1: the start-up
// sequence goes on after the scenarios instead of ending QEMU.
extern bool hand_over_to_init;
// The scenario ends in boot's reset (run it with qemu-run --expect-reset): the last
// shutdown handler reports the checks and lets the reset happen when all passed.
void expect_reset();
// Reports the checks and ends QEMU: the machine stopped for good.
[[noreturn]] void halt_exit();
// Whether the console text so far (the message buffer) holds `text`; how many times.
int console_count(const char* text);

}  // namespace rk::ktest

// Declares scenario `name` run at `stage` (late in it).
#define KSCENARIO(name, stage)                                                              \
    static void name##_scenario();                                                          \
    static ::rk::ktest::scenario name##_sc = {#name, name##_scenario};                      \
    SYSINIT(name##_kscen, stage, 0xffffff0, ::rk::ktest::scenario_run, &name##_sc);         \
    static void name##_scenario()

#define KCHECK(cond, what) ::rk::ktest::check((cond), what, __FILE__, __LINE__)
#define KCHECK_EQ(got, want, what) \
    ::rk::ktest::check_eq((long long)(got), (long long)(want), what, __FILE__, __LINE__)
#define KCHECK_STR(got, want, what) ::rk::ktest::check_str((got), (want), what, __FILE__, __LINE__)
