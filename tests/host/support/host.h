// Host test support: what lies below the code under test (panic, console, interrupt lines).
#pragma once

#include <stdexcept>
#include <string>

#include "kern/types.h"

namespace rk {
struct proc;
}

namespace rk::host {

// A kernel panic under test: thrown by the host's machine-dependent panic stop.
struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything the kernel printed on its console since the last call (carriage returns removed).
std::string console_take();
// What the console's keyboard gives next, a character at a time; empty: no key (cngetc -1).
extern std::string console_input;

// Hardware-line handlers that splz runs for pending lines 0-15 (host stand-in for the stubs).
extern void (*hwi_handlers[16])();

// Called before each copyin (out = false) and copyout (out = true); a non-zero result is
// returned by the copy instead of copying.
extern int (*copy_hook)(const void* from, void* to, size_t len, bool out);

// Called by splx and spl0 whenever they unmask something (see spl_intr.h).
extern void (*spl_lowered)(intrmask_t from, intrmask_t to);

// The u-area swap-in fails when set; cpu_restart_in records the process and the function.
extern bool swapin_fails;
extern proc* restarted;
extern void (*restart_func)(void*);

}  // namespace rk::host

// Runs `stmt` and checks that it panics with a message containing `text`.
#define EXPECT_PANIC(stmt, text)                                                         \
    do {                                                                                 \
        bool panicked_ = false;                                                          \
        try {                                                                            \
            stmt;                                                                        \
        } catch (const ::rk::host::Panic& p_) {                                          \
            panicked_ = true;                                                            \
            EXPECT_NE(std::string(p_.what()).find(text), std::string::npos) << p_.what(); \
        }                                                                                \
        EXPECT_TRUE(panicked_) << "expected a panic: " << (text);                        \
        ::rk::panicstr = nullptr;                                                        \
    } while (0)

namespace rk {
extern const char* panicstr;
}
