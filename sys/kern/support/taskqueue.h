// Task queues: work items that run later, outside the caller's context. The queue "swi"
// runs its tasks from software interrupt 24.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

using task_fn_t = void (*)(void* context, int pending);

// Owned by its user; ta_pending 0 means not queued.
struct task {
    TailqEntry<task> ta_link;
    int ta_pending;
    int ta_priority;  // higher runs first
    task_fn_t ta_func;
    void* ta_context;
};

using taskqueue_enqueue_fn = void (*)(void* context);

struct taskqueue {
    TailqEntry<taskqueue> tq_link;  // on taskqueue_queues
    Tailq<task, &task::ta_link> tq_queue;
    const char* tq_name;
    taskqueue_enqueue_fn tq_enqueue;  // called when a task is added
    void* tq_context;
    int tq_draining;
};

taskqueue* taskqueue_create(const char* name, int mflags, taskqueue_enqueue_fn enqueue, void* context);
// Refuses new tasks, runs what is queued, then frees the queue.
void taskqueue_free(taskqueue* queue);
taskqueue* taskqueue_find(const char* name);
// 0, or EPIPE when the queue is being freed.
[[nodiscard]] int taskqueue_enqueue(taskqueue* queue, task* t);
void taskqueue_run(taskqueue* queue);

// The queue "swi", made at start-up (STARTUP_CONFIGURE, order 1).
extern taskqueue* taskqueue_swi;
void taskqueue_define_swi(void*);
void taskqueue_swi_enqueue(void* context);
void taskqueue_swi_run();

}  // namespace rk
