// Event handler lists: priority order, deregistration, a handler removing itself.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "host.h"
#include "kern/support/eventhandler.h"

namespace rk {
namespace {

// (handler argument, event value), in call order
std::vector<std::pair<int, int>> calls;

void handler(void* arg, int event) {
    calls.push_back({static_cast<int>(reinterpret_cast<intptr_t>(arg)), event});
}

void* id(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

class EventHandler : public ::testing::Test {
protected:
    void TearDown() override { calls.clear(); }
};

TEST_F(EventHandler, RunsInPriorityOrderEqualOnesInRegistrationOrder) {
    const char* name = "eh_order";
    EXPECT_EQ(eventhandler_find_list(name), nullptr);
    ASSERT_NE(eventhandler_register(nullptr, name, handler, id(1), 20100), nullptr);
    eventhandler_list* list = eventhandler_find_list(name);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->el_name, name);
    eventhandler_register(nullptr, name, handler, id(2), 0);
    eventhandler_register(list, nullptr, handler, id(3), 20100);  // by list, no name needed
    eventhandler_register(nullptr, name, handler, id(4), 20200);
    eventhandler_register(nullptr, name, handler, id(5), SHUTDOWN_PRI_DEFAULT);

    eventhandler_invoke(name, 8);
    std::vector<std::pair<int, int>> want = {{2, 8}, {5, 8}, {1, 8}, {3, 8}, {4, 8}};
    EXPECT_EQ(calls, want);
    EXPECT_EQ(eventhandler_find_list(name), list);
}

TEST_F(EventHandler, DeregisterOneOrAllKeepsTheList) {
    const char* name = "eh_dereg";
    eventhandler_tag a = eventhandler_register(nullptr, name, handler, id(1), 0);
    eventhandler_register(nullptr, name, handler, id(2), 0);
    eventhandler_register(nullptr, name, handler, id(3), 0);
    eventhandler_list* list = eventhandler_find_list(name);

    eventhandler_deregister(list, a);
    eventhandler_invoke(name, 0);
    std::vector<std::pair<int, int>> want = {{2, 0}, {3, 0}};
    EXPECT_EQ(calls, want);

    calls.clear();
    eventhandler_deregister(list, nullptr);
    eventhandler_invoke(name, 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(eventhandler_find_list(name), list);

    eventhandler_register(nullptr, name, handler, id(4), 0);
    eventhandler_invoke(name, 1);
    want = {{4, 1}};
    EXPECT_EQ(calls, want);
    eventhandler_invoke("eh_absent", 1);  // no list: nothing to run
    EXPECT_EQ(calls, want);
}

eventhandler_tag self_tag;
void removes_itself(void* arg, int event) {
    handler(arg, event);
    eventhandler_deregister(eventhandler_find_list("eh_self"), self_tag);
}

TEST_F(EventHandler, HandlerMayRemoveItselfWhileInvoked) {
    self_tag = eventhandler_register(nullptr, "eh_self", removes_itself, id(1), 0);
    eventhandler_register(nullptr, "eh_self", handler, id(2), 1);
    eventhandler_invoke("eh_self", 0);
    eventhandler_invoke("eh_self", 1);
    std::vector<std::pair<int, int>> want = {{1, 0}, {2, 0}, {2, 1}};
    EXPECT_EQ(calls, want);
}

}  // namespace
}  // namespace rk
