// Task queues: pending counts, priority order, requeueing and freeing.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/support/malloc.h"
#include "kern/swi.h"
#include "kern/support/taskqueue.h"

namespace rk {
namespace {

// (task id, pending count), in run order
std::vector<std::pair<int, int>> runs;
int hook_calls;
void* hook_context;

void run_task(void* context, int pending) {
    runs.push_back({static_cast<int>(reinterpret_cast<intptr_t>(context)), pending});
}

void hook(void* context) {
    hook_calls++;
    hook_context = context;
}

void* id(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

task make_task(int n, int priority, task_fn_t fn = run_task) {
    return task{.ta_priority = priority, .ta_func = fn, .ta_context = id(n)};
}

class TaskQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite() { taskqueue_define_swi(nullptr); }
    void SetUp() override {
        spl0();
        runs.clear();
        hook_calls = 0;
        hook_context = nullptr;
        q = taskqueue_create("tq_test", M_WAITOK, hook, &hook_calls);
        ASSERT_NE(q, nullptr);
    }
    void TearDown() override { taskqueue_free(q); }

    taskqueue* q = nullptr;
};

TEST_F(TaskQueue, RepeatedEnqueueRunsOnceWithPendingCount) {
    task t = make_task(1, 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(taskqueue_enqueue(q, &t), 0);
    EXPECT_EQ(hook_calls, 1);  // only the enqueue that queued it calls the hook
    EXPECT_EQ(hook_context, &hook_calls);
    taskqueue_run(q);
    std::vector<std::pair<int, int>> want = {{1, 3}};
    EXPECT_EQ(runs, want);
    EXPECT_EQ(t.ta_pending, 0);
    taskqueue_run(q);
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(TaskQueue, HigherPriorityFirstEqualInArrivalOrder) {
    struct Case { std::vector<int> prio; std::vector<int> order; } cases[] = {
        {{1, 5, 5, 3}, {1, 2, 3, 0}},
        {{3, 3, 3}, {0, 1, 2}},
        {{1, 2, 3}, {2, 1, 0}},
        {{5, 1, 5, 1, 9}, {4, 0, 2, 1, 3}},
    };
    for (const auto& c : cases) {
        runs.clear();
        std::vector<task> tasks;
        for (size_t i = 0; i < c.prio.size(); i++) tasks.push_back(make_task(static_cast<int>(i), c.prio[i]));
        for (auto& t : tasks) EXPECT_EQ(taskqueue_enqueue(q, &t), 0);
        taskqueue_run(q);
        std::vector<int> got;
        for (auto& r : runs) got.push_back(r.first);
        EXPECT_EQ(got, c.order) << ::testing::PrintToString(c.prio);
    }
}

taskqueue* requeue_queue;
task* requeue_task;
void requeue_once(void* context, int pending) {
    run_task(context, pending);
    if (runs.size() == 1) EXPECT_EQ(taskqueue_enqueue(requeue_queue, requeue_task), 0);
}

TEST_F(TaskQueue, TaskRequeuedByItselfRunsAgainInSameRun) {
    task t = make_task(1, 0, requeue_once);
    requeue_queue = q;
    requeue_task = &t;
    EXPECT_EQ(taskqueue_enqueue(q, &t), 0);
    taskqueue_run(q);
    std::vector<std::pair<int, int>> want = {{1, 1}, {1, 1}};
    EXPECT_EQ(runs, want);
}

task* refused_task;
int refused_error;
void enqueue_during_free(void* context, int pending) {
    run_task(context, pending);
    refused_error = taskqueue_enqueue(requeue_queue, refused_task);
}

TEST_F(TaskQueue, FreeRunsWhatIsQueuedAndRefusesNewTasks) {
    taskqueue* doomed = taskqueue_create("tq_doomed", M_WAITOK, nullptr, nullptr);
    ASSERT_EQ(taskqueue_find("tq_doomed"), doomed);
    task t = make_task(1, 0, enqueue_during_free);
    task late = make_task(2, 0);
    requeue_queue = doomed;
    refused_task = &late;
    EXPECT_EQ(taskqueue_enqueue(doomed, &t), 0);
    taskqueue_free(doomed);
    EXPECT_EQ(refused_error, EPIPE);
    EXPECT_EQ(late.ta_pending, 0);
    std::vector<std::pair<int, int>> want = {{1, 1}};
    EXPECT_EQ(runs, want);
    EXPECT_EQ(taskqueue_find("tq_doomed"), nullptr);
    EXPECT_EQ(taskqueue_find("tq_test"), q);
}

int level_seen;
void note_level(void* context, int pending) {
    run_task(context, pending);
    level_seen = static_cast<int>(cpl);
}

TEST_F(TaskQueue, SwiQueueDrainsOnSoftwareInterrupt24) {
    ASSERT_NE(taskqueue_swi, nullptr);
    EXPECT_EQ(taskqueue_find("swi"), taskqueue_swi);
    EXPECT_EQ(ihandlers[SWI_TQ], taskqueue_swi_run);

    task t = make_task(1, 0, note_level);
    intrmask_t s = splsofttq();
    EXPECT_EQ(taskqueue_enqueue(taskqueue_swi, &t), 0);
    EXPECT_EQ(taskqueue_enqueue(taskqueue_swi, &t), 0);
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(ipending & SWI_MASK(SWI_TQ));
    splx(s);
    std::vector<std::pair<int, int>> want = {{1, 2}};
    EXPECT_EQ(runs, want);
    EXPECT_EQ(static_cast<intrmask_t>(level_seen), imasks[SWI_TQ]);  // run at its own level
    EXPECT_FALSE(ipending & SWI_MASK(SWI_TQ));

    // At level 0 the request runs as soon as the enqueue lowers the level again.
    EXPECT_EQ(taskqueue_enqueue(taskqueue_swi, &t), 0);
    EXPECT_EQ(runs.size(), 2u);
}

}  // namespace
}  // namespace rk
