// Interrupt-driven configuration hooks: run in the order established, a hook may take itself
// off while they run, a second establish is refused, after start-up a hook runs at once.
#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "kern/conf/subr_autoconf.h"
#include "kern/kernel.h"

namespace rk {
namespace {

std::string ran;

struct Hook {
    intr_config_hook h{};
    char name;
    bool leaves;
};

void note(void* arg) {
    auto* hk = static_cast<Hook*>(arg);
    ran += hk->name;
    if (hk->leaves) config_intrhook_disestablish(&hk->h);
}

class ConfigHooks : public ::testing::Test {
protected:
    Hook a{{}, 'a', true}, b{{}, 'b', true}, c{{}, 'c', true};
    int cold0 = cold;
    void SetUp() override {
        for (Hook* hk : {&a, &b, &c}) {
            hk->h.ich_func = note;
            hk->h.ich_arg = hk;
        }
        ran.clear();
        cold = 1;
        host::console_take();
    }
    void TearDown() override {
        cold = cold0;
        EXPECT_TRUE(intr_config_hook_list.empty());
    }
};

TEST_F(ConfigHooks, RunInOrderAndMayTakeThemselvesOff) {
    for (Hook* hk : {&a, &b, &c}) ASSERT_EQ(config_intrhook_establish(&hk->h), 0);
    EXPECT_EQ(ran, "") << "not while cold";
    EXPECT_EQ(config_intrhook_establish(&b.h), 1);
    EXPECT_EQ(host::console_take(), "config_intrhook_establish: establishing an already established hook.\n");
    run_interrupt_driven_config_hooks(nullptr);
    EXPECT_EQ(ran, "abc");
}

TEST_F(ConfigHooks, AfterStartUpAHookRunsAtOnce) {
    cold = 0;
    ASSERT_EQ(config_intrhook_establish(&a.h), 0);
    EXPECT_EQ(ran, "a");
}

TEST_F(ConfigHooks, TakingOffAHookNotOnTheListPanics) {
    EXPECT_PANIC(config_intrhook_disestablish(&a.h), "config_intrhook_disestablish: disestablishing an unestablished hook");
}

}  // namespace
}  // namespace rk
