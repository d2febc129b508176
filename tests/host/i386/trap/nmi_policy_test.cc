// The NMI policy: watchdogs always panic, a hardware failure panics only when panic_on_nmi
// is set; otherwise the kernel goes on and an interrupted user process is killed.
#include <gtest/gtest.h>

#include "i386/trap/trap.h"

namespace rk {
namespace {

TEST(NmiPolicy, Table) {
    const struct {
        bool watchdog, failure, user;
        int panic_on_nmi, ddb_on_nmi;
        nmi_action want;
    } cases[] = {
        {true, false, true, 0, 0, nmi_action::panic_watchdog},
        {true, false, false, 1, 1, nmi_action::panic_watchdog},
        {false, false, true, 1, 1, nmi_action::debugger},
        {false, false, false, 1, 0, nmi_action::none},
        {false, true, false, 1, 1, nmi_action::fatal},
        {false, true, true, 1, 1, nmi_action::panic_failure},
        // A parity error while a user process runs: that process is killed.
        {false, true, true, 0, 1, nmi_action::kill_process},
        {false, true, true, 0, 0, nmi_action::kill_process},
        // In the kernel the failure is survived without a word.
        {false, true, false, 0, 1, nmi_action::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nmi_decide(c.watchdog, c.failure, c.user, c.panic_on_nmi, c.ddb_on_nmi), c.want)
            << c.watchdog << c.failure << c.user << c.panic_on_nmi << c.ddb_on_nmi;
}

}  // namespace
}  // namespace rk
