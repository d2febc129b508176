// Pending interrupts for host tests. Host tests normally run at a level that masks
// everything, so no claim about interrupt levels can be tested; this harness runs the code
// under test at a given level and makes one software-interrupt line pending at every point
// where the level drops so as to unmask it. splz then runs the handler there, exactly where
// the machine could take a real interrupt, with that line and the ones above it masked.
// One harness at a time; it restores the level, the line's handler and the hook when it ends.
#pragma once

#include <functional>

#include "host.h"
#include "i386/intr/spl.h"

namespace rk::host {

class PendingInterrupt {
public:
    PendingInterrupt(int line, std::function<void()> handler, intrmask_t level)
        : line_(line), handler_(std::move(handler)), saved_cpl_(cpl), saved_handler_(ihandlers[line]) {
        current_ = this;
        ihandlers[line] = trampoline;
        spl_lowered = lowered;
        cpl = level;
    }
    ~PendingInterrupt() {
        spl_lowered = nullptr;
        __atomic_fetch_and(&ipending, ~SWI_MASK(line_), __ATOMIC_SEQ_CST);
        ihandlers[line_] = saved_handler_;
        cpl = saved_cpl_;
        current_ = nullptr;
    }
    PendingInterrupt(const PendingInterrupt&) = delete;
    PendingInterrupt& operator=(const PendingInterrupt&) = delete;

    // Times the handler ran.
    int runs() const { return runs_; }

private:
    static void lowered(intrmask_t from, intrmask_t to) {
        intrmask_t bit = SWI_MASK(current_->line_);
        if (from & ~to & bit) __atomic_fetch_or(&ipending, bit, __ATOMIC_SEQ_CST);
    }
    static void trampoline() {
        current_->runs_++;
        current_->handler_();
    }

    static inline PendingInterrupt* current_;
    int line_;
    std::function<void()> handler_;
    intrmask_t saved_cpl_;
    inthand_t saved_handler_;
    int runs_ = 0;
};

}  // namespace rk::host
