// The user test-program harness: check lines go to the kernel's test console call (a free
// loadable-call slot the test kernel fills), the exit status is the number of failed checks.
#pragma once

#include "rk_libc.h"

// Calls the test kernel installs in loadable-call slots while it runs a program.
enum : int {
    KT_PRINT = 210,    // (text, length): the text on the console
    KT_COPY = 211,     // (operation, user address, length): the copy routine's result
    KT_ECHO = 212,     // (a, b, error): error, or a and b as the two results
    KT_RESTART = 213,  // (): restart once, then return how often it ran
    KT_AST = 214,      // (): asks for an AST on the way back to user mode
    KT_EXIT = 215,     // (failed): ends QEMU with the verdict (init's test runs)
};
enum : int { KT_COPYIN, KT_COPYOUT, KT_FUBYTE, KT_SUBYTE, KT_COPYINSTR, KT_FAULTQ, KT_COPYIN_SPAN };

void ut_print(const char* text);
void ut_check(bool ok, const char* what);
// Failed checks so far.
int ut_failed();
// The verdict: exits with the number of failed checks.
[[noreturn]] void ut_done();
