// Processes in the booted kernel: kernel processes that sleep and wake, the request context
// across switches, CPU sharing by decay priorities and nice, fork-exit-wait cycles that leave
// nothing behind, pid wrap, and page zeroing in the idle loop.
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "ktest.h"
#include "machine/md_proc.h"
#include "netrtsock/core/rtsock.h"
#include "vm/page/vm_page.h"

namespace rk {

extern int vm_page_zero_count;
extern proc* netdaemon_proc;
extern u_int vm_page_prezeroed;

namespace {

// Processes run from here on (the scheduler stage would allow it anyway).
void processes_on() { cold = 0; }

volatile int stop_spinning;

// What a return to user mode does with a reschedule request.
void preempt_point() {
    if (!resched_wanted()) return;
    SplGuard g(splhigh);
    curproc->p_priority = curproc->p_usrpri;
    setrunqueue(curproc);
    mi_switch();
}

int ping_chan, pong_chan, ping_count;
rtcb* seen_rtcb[2];
rtcb* own_rtcb;

void sleeper_main(void*) {
    for (;;) {
        tsleep(&ping_chan, PWAIT, "kwait", 0);
        seen_rtcb[ping_count & 1] = rts_current_request();
        rts_set_current_request(own_rtcb);  // this process's own request context, across its sleep
        ping_count++;
        wakeup(&pong_chan);
    }
}

void exit_main(void*) { exit1(curproc, 7 << 8); }

// Forks a child that exits at once and reaps it; the child's pid.
pid_t fork_exit_wait(bool share) {
    proc* child;
    uint32_t flags = FORK_NEWPROC | FORK_COPYFD | (share ? FORK_SHAREMEM : 0);
    if (fork1(&proc0, flags, &child) != 0) return -1;
    cpu_set_fork_handler(child, exit_main, nullptr);
    pid_t pid = child->p_pid;
    wait4_args w = {pid, nullptr, 0, nullptr};
    if (wait1(&proc0, &w, 1) != 0 || proc0.p_retval[0] != pid || proc0.p_retval[1] != (7 << 8)) return -1;
    return pid;
}

struct usage {
    u_int free_pages;
    int nprocs;
    int64_t malloc_bytes, malloc_blocks;
};

usage measure() {
    usage u = {cnt.v_free_count + cnt.v_cache_count, nprocs, 0, 0};
    for (malloc_type* t = kmemstatistics; t != nullptr; t = t->ks_next) {
        u.malloc_bytes += t->ks_memuse;
        u.malloc_blocks += t->ks_inuse;
    }
    return u;
}

}  // namespace

KSCENARIO(proc_kernel, STARTUP_DAEMONS) {
    processes_on();
    KCHECK(curproc == &proc0, "start-up runs as process 0");
    KCHECK(initproc != nullptr && initproc->p_pid == 1, "process 1 exists");
    KCHECK_EQ(proc0.p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur, 0x800000, "process 0's stack limit");
    tsleep(&proc0, PWAIT, "let1", 2);
    KCHECK_STR(initproc->p_wmesg, "noinit", "process 1 waits: this run preloads no /sbin/init");
    // Guest ticks follow host time, so on a loaded host the daemon may need more than a tick to get going.
    for (int i = 0; i < 500 && netdaemon_proc != nullptr && netdaemon_proc->p_stat != PSTATE_SLEEP; ++i)
        tsleep(&proc0, PWAIT, "let1", 1);
    KCHECK(netdaemon_proc != nullptr && netdaemon_proc->p_stat == PSTATE_SLEEP, "the network daemon runs and waits");
    KCHECK_STR(netdaemon_proc->p_comm, "netdaemon", "named from its descriptor");

    proc* k;
    KCHECK_EQ(kthread_create(sleeper_main, nullptr, &k, "sleeper%d", 1), 0, "kthread_create");
    KCHECK_STR(k->p_comm, "sleeper1", "kernel process named");
    KCHECK((k->p_flag & (P_KERNPROC | P_RESIDENT)) == (P_KERNPROC | P_RESIDENT), "kernel process flags");
    for (int i = 0; i < 500 && !(k->p_stat == PSTATE_SLEEP && k->p_wchan == &ping_chan); ++i)
        tsleep(&proc0, PWAIT, "start", 1);
    KCHECK(k->p_stat == PSTATE_SLEEP && k->p_wchan == &ping_chan, "it runs and sleeps");

    rtcb *mine = reinterpret_cast<rtcb*>(0x1000), *its = reinterpret_cast<rtcb*>(0x2000);
    own_rtcb = its;
    for (int i = 0; i < 2; i++) {
        rts_set_current_request(mine);
        wakeup(&ping_chan);
        KCHECK_EQ(tsleep(&pong_chan, PWAIT, "pong", hz), 0, "woken by the kernel process");
        KCHECK(rts_current_request() == mine, "request context restored after the switch");
    }
    KCHECK_EQ(ping_count, 2, "two round trips");
    KCHECK(seen_rtcb[0] == nullptr, "another process never sees the request context");
    KCHECK(seen_rtcb[1] == its, "a process keeps its own context across its sleep");
    rts_set_current_request(nullptr);
    KCHECK_EQ(tsleep(&pong_chan, PWAIT, "tmo", 3), EWOULDBLOCK, "a sleep times out");
}

int cb_calls[8], ncb;
proc* cb_child;
void fork_cb1(proc* p1, proc* p2, int flags) {
    if (p1 == &proc0 && (flags & FORK_NEWPROC)) cb_calls[ncb++] = 1;
    cb_child = p2;
}
void fork_cb2(proc*, proc*, int) { cb_calls[ncb++] = 2; }
void exit_cb(proc* p) { cb_calls[ncb++] = p == cb_child ? 3 : -3; }

KSCENARIO(proc_fork_cycles, STARTUP_DAEMONS) {
    processes_on();
    KCHECK(at_fork(fork_cb2) == 0 && at_fork(fork_cb1) == 0 && at_fork(fork_cb2) == 0, "fork callbacks added");
    KCHECK_EQ(at_exit(exit_cb), 0, "exit callback added");
    KCHECK(fork_exit_wait(true) > 0, "one cycle");
    KCHECK(ncb == 4 && cb_calls[0] == 2 && cb_calls[1] == 1 && cb_calls[2] == 2 && cb_calls[3] == 3,
           "callbacks ran in registration order with their arguments");
    KCHECK_EQ(rm_at_fork(fork_cb2), 1, "first of two removed");
    KCHECK_EQ(rm_at_fork(fork_cb2), 1, "second removed");
    KCHECK_EQ(rm_at_fork(fork_cb2), 0, "none left");
    KCHECK(rm_at_fork(fork_cb1) == 1 && rm_at_exit(exit_cb) == 1, "the others removed");
    for (int i = 0; i < 8; i++) (void)fork_exit_wait(i & 1);  // zone and u-area pages warm
    usage before = measure();
    bool ok = true;
    for (int i = 0; i < 1000 && ok; i++) ok = fork_exit_wait(i & 1) > 0;
    usage after = measure();
    KCHECK(ok, "1000 fork-exit-wait cycles");
    KCHECK_EQ(after.free_pages, before.free_pages, "free pages unchanged");
    KCHECK_EQ(after.nprocs, before.nprocs, "process count unchanged");
    KCHECK_EQ(after.malloc_bytes, before.malloc_bytes, "allocator bytes unchanged");
    KCHECK_EQ(after.malloc_blocks, before.malloc_blocks, "allocator blocks unchanged");
    wait4_args w = {PID_MAX - 1, nullptr, WAIT_NOHANG, nullptr};
    KCHECK_EQ(wait1(&proc0, &w, 1), ECHILD, "no such child");
    w.options = 0x40;
    KCHECK_EQ(wait1(&proc0, &w, 1), EINVAL, "unknown wait option");
    proc* none;
    KCHECK_EQ(fork1(&proc0, FORK_NEWPROC | FORK_COPYFD | FORK_CLEANFD, &none), EINVAL, "both descriptor flags");
}

KSCENARIO(proc_pid_wrap, STARTUP_DAEMONS) {
    processes_on();
    proc* a;
    nextpid = 99;
    KCHECK_EQ(fork1(&proc0, FORK_NEWPROC | FORK_SHAREMEM, &a), 0, "fork");
    KCHECK_EQ(a->p_pid, 100, "first pid after 99");
    cpu_set_fork_handler(a, sleeper_main, nullptr);  // stays alive, holding pid 100
    nextpid = PID_MAX - 3;
    pid_t got[3];
    for (pid_t& g : got) {
        g = fork_exit_wait(true);
    }
    KCHECK_EQ(got[0], PID_MAX - 2, "counts up");
    KCHECK_EQ(got[1], PID_MAX - 1, "up to the last pid");
    KCHECK_EQ(got[2], 101, "wraps to 100 and skips the pid in use");
}

KSCENARIO(proc_share, STARTUP_DAEMONS) {
    processes_on();
    static uint32_t count[2];
    static auto spin = [](void* arg) {
        auto* c = static_cast<uint32_t*>(arg);
        for (;;) {
            while (!stop_spinning) {
                (*c)++;
                preempt_point();
            }
            tsleep(const_cast<int*>(&stop_spinning), PWAIT, "rest", 0);
        }
    };
    proc *a, *b;
    KCHECK_EQ(kthread_create(spin, &count[0], &a, "spinA"), 0, "spinner A");
    KCHECK_EQ(kthread_create(spin, &count[1], &b, "spinB"), 0, "spinner B");
    tsleep(&proc0, PWAIT, "share", 2 * hz);
    uint32_t a1 = count[0], b1 = count[1];
    printf("equal nice: %u : %u\n", a1, b1);
    KCHECK(a1 > b1 / 2 && b1 > a1 / 2, "two CPU-bound processes share the CPU");
    sched_nice(a, 20);
    tsleep(&proc0, PWAIT, "nice", 2 * hz);
    uint32_t a2 = count[0] - a1, b2 = count[1] - b1;
    printf("A at nice 20: %u : %u\n", a2, b2);
    KCHECK(a2 < b2 / 2, "nice 20 moves the share away");
    KCHECK(a->p_usrpri > b->p_usrpri, "nice 20 gives a worse user priority");
    stop_spinning = 1;
}

KSCENARIO(proc_idle_zero, STARTUP_DAEMONS) {
    processes_on();
    int before = vm_page_zero_count;
    u_int steps = vm_page_prezeroed;
    tsleep(&proc0, PWAIT, "idle", hz / 2);
    KCHECK(vm_page_prezeroed > steps, "the idle loop zeroed pages");
    KCHECK(vm_page_zero_count > before, "zeroed free pages counted");
    u_int free = cnt.v_free_count;
    KCHECK(static_cast<u_int>(vm_page_zero_count) <= free * 4 / 5 + 1, "no more than four fifths zeroed");
}

}  // namespace rk

namespace rk {
namespace {

int bench_a, bench_b;
volatile int bench_rounds;

void pong_main(void*) {
    for (;;) {
        tsleep(&bench_b, PWAIT, "pong", 0);
        bench_rounds = bench_rounds + 1;
        wakeup(&bench_a);
    }
}

int64_t usec_since(const timeval& t0) {
    timeval t1;
    microuptime(&t1);
    return (static_cast<int64_t>(t1.tv_sec) - t0.tv_sec) * 1000000 + (t1.tv_usec - t0.tv_usec);
}

}  // namespace

// Printed, not bounded: lmbench-style context switch between two processes, and fork, exit
// and wait of a kernel-process child.
KSCENARIO(proc_bench, STARTUP_DAEMONS) {
    processes_on();
    proc* p;
    KCHECK_EQ(kthread_create(pong_main, nullptr, &p, "pong"), 0, "partner process");
    tsleep(&proc0, PWAIT, "start", 2);
    constexpr int ROUNDS = 20000;
    timeval t0;
    microuptime(&t0);
    for (int i = 0; i < ROUNDS; i++) {
        wakeup(&bench_b);
        tsleep(&bench_a, PWAIT, "ping", 0);
    }
    int64_t us = usec_since(t0);
    KCHECK_EQ(bench_rounds, ROUNDS, "every round trip made");
    printf("bench: context switch %d.%03d us (%d round trips in %d ms)\n", static_cast<int>(us * 1000 / (2 * ROUNDS) / 1000),
           static_cast<int>(us * 1000 / (2 * ROUNDS) % 1000), ROUNDS, static_cast<int>(us / 1000));
    constexpr int FORKS = 2000;
    for (int share = 1; share >= 0; share--) {
        microuptime(&t0);
        bool ok = true;
        for (int i = 0; i < FORKS && ok; i++) ok = fork_exit_wait(share != 0) > 0;
        us = usec_since(t0);
        KCHECK(ok, "fork-exit-wait cycles");
        printf("bench: fork+exit+wait (%s address space) %d us\n", share ? "shared" : "copied",
               static_cast<int>(us / FORKS));
    }
}

}  // namespace rk

namespace rk {
namespace {

// A process that waits until told to exit; a signal it takes ends it, as a return to user
// mode would.
struct worker {
    volatile int exit_code = -1;
};

void worker_main(void* arg) {
    auto* w = static_cast<worker*>(arg);
    for (;;) {
        (void)tsleep(w, PWAIT | PCATCH, "work", 0);
        if (int sig = CURSIG(curproc)) postsig(sig);
        if (w->exit_code >= 0) exit1(curproc, w->exit_code << 8);
    }
}

proc* start_worker(proc* parent, uint32_t extra, worker* w) {
    proc* p;
    if (fork1(parent, FORK_NEWPROC | FORK_SHAREMEM | extra, &p) != 0) return nullptr;
    cpu_set_fork_handler(p, worker_main, w);
    return p;
}

void let_run() { tsleep(&proc0, PWAIT, "letrun", 2); }

}  // namespace

KSCENARIO(proc_exit_faults, STARTUP_DAEMONS) {
    processes_on();
    // A thread-group leader's exit kills its peers (SIGKILL, posted directly) and waits for
    // them; a peer with another identity must not survive it.
    static worker lw, pw[2];
    proc* leader = start_worker(&proc0, 0, &lw);
    proc* peers[2];
    for (int i = 0; i < 2; i++) peers[i] = start_worker(leader, FORK_THREAD, &pw[i]);
    let_run();
    KCHECK(leader->p_peers == peers[1] && peers[1]->p_peers == peers[0], "peers chained after the leader");
    KCHECK(peers[0]->p_leader == leader, "peers know their leader");
    peers[0]->p_cred = nullptr;  // a peer whose identity changed
    lw.exit_code = 3;
    wakeup(&lw);
    wait4_args w = {leader->p_pid, nullptr, 0, nullptr};
    KCHECK_EQ(wait1(&proc0, &w, 1), 0, "the leader exits and is reaped");
    KCHECK_EQ(proc0.p_retval[1], 3 << 8, "with its status");
    KCHECK(peers[0]->p_stat == PSTATE_ZOMBIE && peers[1]->p_stat == PSTATE_ZOMBIE, "both peers died");

    // A traced zombie goes back to its original parent, but not to a process that reused
    // that parent's pid after the parent died.
    static worker aw, cw, bw, cw2;
    proc* a = start_worker(&proc0, 0, &aw);
    proc* c = start_worker(a, 0, &cw);
    let_run();
    proc_reparent(c, &proc0);  // proc0 traces c
    c->p_oppid = a->p_pid;
    c->p_flag |= P_TRACED;
    cw.exit_code = 5;
    wakeup(&cw);
    let_run();
    wait4_args wc = {c->p_pid, nullptr, 0, nullptr};
    KCHECK_EQ(wait1(&proc0, &wc, 1), 0, "the debugger's wait");
    KCHECK(c->p_pptr == a && c->p_stat == PSTATE_ZOMBIE, "the zombie went back to its first parent");

    proc* c2 = start_worker(a, 0, &cw2);
    let_run();
    proc_reparent(c2, &proc0);
    c2->p_oppid = a->p_pid;
    c2->p_flag |= P_TRACED;
    pid_t apid = a->p_pid;
    aw.exit_code = 0;
    wakeup(&aw);
    wait4_args wa = {apid, nullptr, 0, nullptr};
    KCHECK_EQ(wait1(&proc0, &wa, 1), 0, "the first parent exits and is reaped");
    nextpid = apid - 1;
    pidchecked = 0;
    proc* b = start_worker(&proc0, 0, &bw);
    KCHECK_EQ(b->p_pid, apid, "an unrelated process reuses the pid");
    cw2.exit_code = 6;
    wakeup(&cw2);
    pid_t c2pid = c2->p_pid;
    wait4_args wc2 = {c2pid, nullptr, 0, nullptr};
    KCHECK_EQ(wait1(&proc0, &wc2, 1), 0, "the debugger's wait");
    KCHECK(zpfind(c2pid) == nullptr && proc0.p_retval[0] == c2pid, "the debugger reaped it");
    KCHECK(b->p_children.empty(), "the unrelated process got nothing");
}

}  // namespace rk
