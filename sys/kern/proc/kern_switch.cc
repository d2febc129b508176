// Run queues: 32 queues per class (real time, time sharing, idle), each with a bit in its
// class's mask while not empty. Changed only with interrupts blocked (splhigh or cli).
#include "kern/proc/kern_synch.h"
#include "kern/proc/proc.h"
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

void setrunqueue(proc* p) {
    uint32_t* bits;
    runq* q = class_queues(p->p_rtprio_type, &bits);
    if (q == nullptr) panic("setrunqueue: invalid rtprio type");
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

int procrunnable() { return (rtqueuebits | queuebits | idqueuebits) != 0; }

}  // namespace rk
