// Task queues. Task lists change only at splhigh; task functions run with the level
// their queue's runner had (software interrupt 24 for "swi").
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/spl.h"
#include "kern/swi.h"
#include "kern/systm.h"
#include "kern/support/taskqueue.h"

namespace rk {

static constinit Tailq<taskqueue, &taskqueue::tq_link> taskqueue_queues;

taskqueue* taskqueue_swi;

taskqueue* taskqueue_create(const char* name, int mflags, taskqueue_enqueue_fn enqueue, void* context) {
    void* mem = malloc(sizeof(taskqueue), M_TASKQUEUE, mflags);
    if (mem == nullptr) return nullptr;
    auto* queue = new (mem) taskqueue{};
    queue->tq_name = name;
    queue->tq_enqueue = enqueue;
    queue->tq_context = context;

    SplGuard g(splhigh);
    taskqueue_queues.insert_tail(queue);
    return queue;
}

void taskqueue_free(taskqueue* queue) {
    {
        SplGuard g(splhigh);
        queue->tq_draining = 1;
    }
    taskqueue_run(queue);
    {
        SplGuard g(splhigh);
        taskqueue_queues.remove(queue);
    }
    free(queue, M_TASKQUEUE);
}

taskqueue* taskqueue_find(const char* name) {
    SplGuard g(splhigh);
    for (taskqueue* queue : taskqueue_queues)
        if (strcmp(queue->tq_name, name) == 0) return queue;
    return nullptr;
}

int taskqueue_enqueue(taskqueue* queue, task* t) {
    SplGuard g(splhigh);
    if (queue->tq_draining) return EPIPE;
    if (t->ta_pending) {  // already queued: it runs once, told how often it was asked for
        t->ta_pending++;
        return 0;
    }

    // Higher priority first; a task goes behind every task of its own priority.
    auto& q = queue->tq_queue;
    task* last = q.last();
    if (last == nullptr || last->ta_priority >= t->ta_priority) {
        q.insert_tail(t);
    } else {
        for (task* ins : q) {
            if (ins->ta_priority < t->ta_priority) {
                q.insert_before(ins, t);
                break;
            }
        }
    }
    t->ta_pending = 1;
    if (queue->tq_enqueue != nullptr) queue->tq_enqueue(queue->tq_context);
    return 0;
}

void taskqueue_run(taskqueue* queue) {
    SplGuard g(splhigh);
    while (task* t = queue->tq_queue.first()) {
        queue->tq_queue.remove(t);
        int pending = t->ta_pending;
        t->ta_pending = 0;
        g.lowered([t, pending] { t->ta_func(t->ta_context, pending); });
    }
}

void taskqueue_swi_enqueue(void*) { setsofttq(); }

void taskqueue_swi_run() { taskqueue_run(taskqueue_swi); }

void taskqueue_define_swi(void*) {
    taskqueue_swi = taskqueue_create("swi", M_NOWAIT, taskqueue_swi_enqueue, nullptr);
    register_swi(SWI_TQ, taskqueue_swi_run);
}
SYSINIT(taskqueue_swi, STARTUP_CONFIGURE, STARTUP_ORDER_SECOND, taskqueue_define_swi, nullptr);

}  // namespace rk
