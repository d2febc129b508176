// The "swi" task queue drains on software interrupt 24.
#include "i386/intr/spl.h"
#include "kern/support/malloc.h"
#include "kern/support/taskqueue.h"
#include "ktest.h"

namespace rk {

namespace {

int seen[8];
int pendings[8];
int nseen;
intrmask_t level;

void note(void* context, int pending) {
    if (nseen < 8) {
        seen[nseen] = static_cast<int>(reinterpret_cast<intptr_t>(context));
        pendings[nseen] = pending;
    }
    nseen++;
    level = cpl;
}

void* id(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

}  // namespace

KSCENARIO(taskqueue, STARTUP_CONFIGURE) {
    intrmask_t saved = splhigh();
    splx(saved & ~softtty_imask);

    KCHECK(taskqueue_swi != nullptr, "swi queue made at start-up");
    KCHECK(taskqueue_find("swi") == taskqueue_swi, "found by name");
    KCHECK(ihandlers[SWI_TQ] == taskqueue_swi_run, "runner on software interrupt 24");

    task t[4] = {
        {.ta_priority = 1, .ta_func = note, .ta_context = id(0)},
        {.ta_priority = 5, .ta_func = note, .ta_context = id(1)},
        {.ta_priority = 5, .ta_func = note, .ta_context = id(2)},
        {.ta_priority = 3, .ta_func = note, .ta_context = id(3)},
    };
    intrmask_t s = splsofttq();
    for (auto& x : t) (void)taskqueue_enqueue(taskqueue_swi, &x);  // checked by what runs
    (void)taskqueue_enqueue(taskqueue_swi, &t[0]);
    (void)taskqueue_enqueue(taskqueue_swi, &t[0]);
    KCHECK_EQ(nseen, 0, "nothing runs while the level masks 24");
    splx(s);
    KCHECK_EQ(nseen, 4, "drained when the level dropped");
    KCHECK(seen[0] == 1 && seen[1] == 2 && seen[2] == 3 && seen[3] == 0, "priority order 5, 5, 3, 1");
    KCHECK_EQ(pendings[3], 3, "thrice-queued task ran once with pending 3");
    KCHECK((level & imasks[SWI_TQ]) == imasks[SWI_TQ], "tasks ran at the software-interrupt level");

    taskqueue* q = taskqueue_create("ktest_tq", M_NOWAIT, nullptr, nullptr);
    KCHECK(q != nullptr, "queue made");
    taskqueue_free(q);
    KCHECK(taskqueue_find("ktest_tq") == nullptr, "freed queue gone");

    splx(saved);
}

}  // namespace rk
