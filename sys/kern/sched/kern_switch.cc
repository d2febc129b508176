// Run queues: 32 queues per class (real time, time sharing, idle), each with a bit in its
// class's mask while not empty. Changed only with interrupts blocked (splhigh or cli).
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

using runq = Tailq<proc, &proc::p_procq>;

static runq queues[NQS], rtqueues[NQS], idqueues[NQS];
static uint32_t queuebits, rtqueuebits, idqueuebits;

void rqinit(void*) {
    for (int i = 0; i < NQS; i++) {
        queues[i].init();
        rtqueues[i].init();
        idqueues[i].init();
    }
    queuebits = rtqueuebits = idqueuebits = 0;
}

// The queue array and mask of a class; null for an invalid class.
static runq* class_queues(uint16_t type, uint32_t** bits) {
    switch (type) {
    case RTP_PRIO_NORMAL: *bits = &queuebits; return queues;
    case RTP_PRIO_REALTIME:
    case RTP_PRIO_FIFO: *bits = &rtqueuebits; return rtqueues;
    case RTP_PRIO_IDLE: *bits = &idqueuebits; return idqueues;
    default: return nullptr;
    }
}

// A process links into one queue at a time (the sleep queues share the link): on a run queue
// it is linked and has no wait channel.
bool on_runqueue(const proc* p) { return runq::linked(p) && p->p_wchan == nullptr; }

void setrunqueue(proc* p) {
    uint32_t* bits;
    runq* q = class_queues(p->p_rtprio_type, &bits);
    if (q == nullptr) panic("setrunqueue: invalid rtprio type");
    // A second insert would loop the queue onto the process and lose it at the next removal.
    if (runq::linked(p)) panic("setrunqueue: process %d is already on a queue", p->p_pid);
    uint8_t pri = p->p_rtprio_type == RTP_PRIO_NORMAL ? p->p_priority / PPQ : p->p_rtprio_prio & RTP_PRIO_MAX;
    p->p_rqindex = pri;
    q[pri].insert_tail(p);
    *bits |= 1u << pri;
}

void remrunqueue(proc* p) {
    uint32_t* bits;
    runq* q = class_queues(p->p_rtprio_type, &bits);
    if (q == nullptr) panic("remrunqueue: invalid rtprio type");
    uint8_t pri = p->p_rqindex;
    q[pri].remove(p);
    if (q[pri].empty()) *bits &= ~(1u << pri);
}

static proc* take_first(runq* q, uint32_t* bits) {
    int pri = ffs(static_cast<int>(*bits)) - 1;
    proc* p = q[pri].first();
    q[pri].remove(p);
    if (q[pri].empty()) *bits &= ~(1u << pri);
    return p;
}

proc* chooseproc() {
    if (rtqueuebits != 0) return take_first(rtqueues, &rtqueuebits);
    if (queuebits != 0) return take_first(queues, &queuebits);
    if (idqueuebits != 0) return take_first(idqueues, &idqueuebits);
    return nullptr;
}

// The queue follows the class and its priority: a queued process is taken off under the old
// ones and put back under the new, or the next removal would look in the wrong class.
void sched_set_rtprio(proc* p, uint16_t type, uint16_t prio) {
    SplGuard g(splhigh);
    bool queued = on_runqueue(p);
    if (queued) remrunqueue(p);
    p->p_rtprio_type = type;
    p->p_rtprio_prio = prio;
    if (queued) setrunqueue(p);
}

int procrunnable() { return (rtqueuebits | queuebits | idqueuebits) != 0; }

}  // namespace rk
