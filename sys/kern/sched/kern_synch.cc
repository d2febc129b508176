// Sleep queues: tsleep, asleep/await and wakeup. A channel hashes to one of 128 buckets;
// queues change only at splhigh. A process is on a sleep queue exactly while its wait
// channel is set.
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/time/callout.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

using slpq = Tailq<proc, &proc::p_procq>;
static slpq slpque[SLPQUE_SIZE];

static slpq* lookup(const void* ident) {
    return &slpque[(reinterpret_cast<uintptr_t>(ident) >> 8) & (SLPQUE_SIZE - 1)];
}

void sleepinit() {
    sched_quantum = hz / 10;
    hogticks = 2 * sched_quantum;
    for (slpq& q : slpque) q.init();
}

void unsleep(proc* p) {
    SplGuard g(splhigh);
    if (p->p_wchan != nullptr) {
        lookup(p->p_wchan)->remove(p);
        p->p_wchan = nullptr;
    }
}

static void enqueue_sleep(proc* p, const void* ident, const char* wmesg) {
    p->p_wchan = ident;
    p->p_wmesg = wmesg;
    p->p_slptime = 0;
    lookup(ident)->insert_tail(p);
}

// A signal for an interruptible sleep: pending and traced, or pending and not masked, and
// then what issignal takes.
static int pending_signal(proc* p) {
    bool any = false, unmasked = false;
    for (int i = 0; i < 4; i++) {
        any |= p->p_siglist.bits[i] != 0;
        unmasked |= (p->p_siglist.bits[i] & ~p->p_sigmask.bits[i]) != 0;
    }
    if (((p->p_flag & P_TRACED) && any) || unmasked) return issignal(p);
    return 0;
}

// The wait of a sleep: the timeout, the signal checks before and after the switch, and the
// switch itself. Entered at splhigh with p queued; s is the level to restore.
static int sleep_wait(proc* p, int priority, int timo, intrmask_t s) {
    int sig = 0;
    bool catch_ = (priority & PCATCH) != 0;
    callout_handle th{};
    if (timo != 0) th = timeout(endtsleep, p, timo);
    bool do_switch = true;
    if (catch_) {
        p->p_flag |= P_INTRSLEEP;
        if ((sig = pending_signal(p)) != 0) {
            if (p->p_wchan != nullptr) unsleep(p);
            p->p_stat = PSTATE_RUN;
            do_switch = false;
        } else if (p->p_wchan == nullptr) {
            catch_ = false;
            do_switch = false;
        }
    }
    if (do_switch) {
        p->p_stat = PSTATE_SLEEP;
        if (p->p_stats != nullptr) p->p_stats->p_ru.ru_nvcsw++;
        mi_switch();
    }
    curpriority = p->p_usrpri;
    splx(s);
    p->p_flag &= ~P_INTRSLEEP;
    if (p->p_flag & P_TIMEDOUT) {
        p->p_flag &= ~P_TIMEDOUT;
        if (sig == 0) return EWOULDBLOCK;
    } else if (timo != 0) {
        untimeout(endtsleep, p, th);
    }
    if (catch_ && (sig != 0 || (sig = pending_signal(p)) != 0))
        return sig_interrupts(p, sig) ? EINTR : ERESTART;
    return 0;
}

int tsleep(const void* ident, int priority, const char* wmesg, int timo) {
    intrmask_t s = splhigh();
    proc* p = curproc;
    if (cold || panicstr != nullptr || p == nullptr) {
        splx(safepri);
        splx(s);
        return 0;
    }
    if (p->p_wchan != nullptr) unsleep(p);
    enqueue_sleep(p, ident, wmesg);
    p->p_priority = static_cast<uint8_t>(priority & PRIMASK);
    return sleep_wait(p, priority, timo, s);
}

int asleep(const void* ident, int priority, const char* wmesg, int timo) {
    SplGuard g(splhigh);
    proc* p = curproc;
    if (p == nullptr) return 0;
    if (p->p_wchan != nullptr) unsleep(p);
    if (ident != nullptr) {
        enqueue_sleep(p, ident, wmesg);
        p->p_asleep_pri = priority;
        p->p_asleep_timo = timo;
    }
    return 0;
}

int await(int priority, int timo) {
    intrmask_t s = splhigh();
    proc* p = curproc;
    if (p == nullptr || cold || panicstr != nullptr) {
        splx(s);
        return 0;
    }
    if (p->p_wchan != nullptr) {
        if (priority < 0) priority = p->p_asleep_pri;
        if (timo < 0) timo = p->p_asleep_timo;
        p->p_priority = static_cast<uint8_t>(priority & PRIMASK);
        int error = sleep_wait(p, priority, timo, s);
        if (error == 0 || error == EWOULDBLOCK) p->p_asleep_pri = 0;
        return error;
    }
    if (p->p_asleep_pri == 0) {
        p->p_stat = PSTATE_RUN;
        setrunqueue(p);
        mi_switch();
    }
    splx(s);
    p->p_asleep_pri = 0;
    return 0;
}

void endtsleep(void* arg) {
    auto* p = static_cast<proc*>(arg);
    SplGuard g(splhigh);
    if (p->p_wchan != nullptr) {
        if (p->p_stat == PSTATE_SLEEP) setrunnable(p);
        else unsleep(p);
        p->p_flag |= P_TIMEDOUT;
    }
}

// A woken sleeper: runnable, and queued or handed to the swapper.
static bool wake_sleeper(proc* p) {
    if (p->p_slptime > 1) updatepri(p);
    p->p_slptime = 0;
    p->p_stat = PSTATE_RUN;
    if (p->p_flag & P_RESIDENT) {
        setrunqueue(p);
        maybe_resched(p);
        return true;
    }
    p->p_flag |= P_SWAPINWANTED;
    wakeup(&proc0);
    return false;
}

static void wakeup_chan(const void* ident, bool one) {
    SplGuard g(splhigh);
    slpq* q = lookup(ident);
restart:
    for (proc* p = q->first(); p != nullptr;) {
        proc* next = slpq::next(p);
        if (p->p_wchan == ident) {
            q->remove(p);
            p->p_wchan = nullptr;
            if (p->p_stat == PSTATE_SLEEP) {
                if (wake_sleeper(p) && one) return;
                goto restart;
            }
        }
        p = next;
    }
}

void wakeup(const void* ident) { wakeup_chan(ident, false); }
void wakeup_one(const void* ident) { wakeup_chan(ident, true); }

void setrunnable(proc* p) {
    {
        SplGuard g(splhigh);
        switch (p->p_stat) {
        case PSTATE_SLEEP:
        case PSTATE_STOP:
            unsleep(p);
            break;
        case PSTATE_NEW: break;
        default: panic("setrunnable");
        }
        p->p_stat = PSTATE_RUN;
        if (p->p_flag & P_RESIDENT) setrunqueue(p);
    }
    if (p->p_slptime > 1) updatepri(p);
    p->p_slptime = 0;
    if (!(p->p_flag & P_RESIDENT)) {
        p->p_flag |= P_SWAPINWANTED;
        wakeup(&proc0);
    } else {
        maybe_resched(p);
    }
}

}  // namespace rk
