// The debugger's requests: who may make which request of whom (a table of cases), what the
// requests do to the target (u-area words, registers, resume address, signal and single
// step, the parent after a detach), a traced process handing its stop signal to the
// debugger but never SIGKILL, and stop events raised and released through the process file
// system.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host.h"
#include "i386/base/pcb.h"
#include "i386/base/user.h"
#include "i386/bios/vm86.h"
#include "i386/proc/reg.h"
#include "i386/proc/uarea_image.h"
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "kern/proc/kinfo_proc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resource.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/trace/procfs.h"
#include "kern/trace/ptrace.h"
#include "proc_world.h"

namespace rk {

namespace {

// The processes of every test: a debugger, the child it works on (forked by ORIG), a
// process of another user, the superuser, init and process 0.
enum Who : int { DBG, CHILD, OTHER, ORIG, ROOT, INIT, SWAPPER, N };
constexpr pid_t PIDS[N] = {30, 31, 32, 33, 34, 1, 0};
constexpr int32_t UIDS[N] = {100, 100, 200, 100, 0, 0, 0};
constexpr uint32_t USER_CS = 0x1f, USER_EFLAGS = 0x202, START_EIP = 0x1000;
constexpr int FAR_PID = 99;

class Trace : public ::testing::Test {
public:  // the table of cases sets the fixture up through it
    void SetUp() override {
        saved_ = {initproc, securelevel, M_TEMP->ks_inuse};
        host::process_world_reset();
        for (auto& h : pidtbl_) h.init();
        pidhashtbl = pidtbl_;
        pidhash = HASH_MASK;
        grp_ = pgrp{};
        grp_.pg_members.init();
        grp_.pg_session = &sess_;
        grp_.pg_jobc = 1;
        for (int i = 0; i < N; i++) make(i);
        for (int i = 0; i < N; i++)
            if (i != SWAPPER) adopt(i == CHILD ? ORIG : i == INIT ? SWAPPER : INIT, i);
        initproc = &p(INIT);
        securelevel = -1;
        curproc = &p(DBG);
    }
    void TearDown() override {
        host::cpu_switch_hook = nullptr;
        curproc = nullptr;
        pidhashtbl = nullptr;
        cold = 1;
        astpending = 0;
        initproc = saved_.initproc;
        securelevel = saved_.securelevel;
        EXPECT_EQ(M_TEMP->ks_inuse, saved_.temp_inuse);
    }
    void make(int i) {
        proc& q = procs_[i];
        q = proc{};
        q.p_pid = PIDS[i];
        q.p_flag = P_RESIDENT;
        q.p_stat = PSTATE_RUN;
        q.p_priority = q.p_usrpri = PUSER;
        q.p_rtprio_type = RTP_PRIO_NORMAL;
        q.p_children.init();
        q.p_pgrp = &grp_;
        ps_[i] = procsig{};
        acts_[i] = sigacts{};
        ps_[i].ps_sigacts = &acts_[i];
        ps_[i].ps_refcnt = 1;
        q.p_procsig = &ps_[i];
        cred_[i] = cred{};
        cred_[i].cr_uid = UIDS[i];
        pcred_[i] = {&cred_[i], UIDS[i], UIDS[i], 0, 0, 1, nullptr};
        q.p_cred = &pcred_[i];
        memset(uarea_[i], 0, UAREA_SIZE);
        q.p_addr = reinterpret_cast<user*>(uarea_[i]);
        q.p_stats = &q.p_addr->u_stats;
        q.p_md_regs = reinterpret_cast<trapframe*>(uarea_[i] + UAREA_FRAME);
        q.p_md_regs->tf_cs = USER_CS;
        q.p_md_regs->tf_eflags = USER_EFLAGS;
        q.p_md_regs->tf_eip = START_EIP;
        siginit(&q);
        allproc.insert_head(&q);
        pidhashhead(q.p_pid)->insert_head(&q);
        grp_.pg_members.insert_head(&q);
    }
    void adopt(int parent, int child) {
        p(child).p_pptr = &p(parent);
        p(parent).p_children.insert_head(&p(child));
    }
    proc& p(int who) { return procs_[who]; }
    // The child as tracing leaves it for the debugger's requests: traced by DBG, stopped with
    // sig, the stop collected by wait.
    void traced_stop(int sig = SIGTRAP) {
        proc& c = p(CHILD);
        c.p_flag |= P_TRACED | P_STOPWAITED;
        c.p_oppid = p(ORIG).p_pid;
        proc_reparent(&c, &p(DBG));
        c.p_stat = PSTATE_STOP;
        c.p_xstat = static_cast<uint16_t>(sig);
    }
    int call(int caller, int req, pid_t pid, uint32_t addr = PT_RESUME_HERE, int32_t data = 0) {
        curproc = &p(caller);
        ptrace_args a = {req, pid, addr, data};
        p(caller).p_retval[0] = -1;
        return ptrace(&p(caller), &a);
    }
    int32_t result(int caller = DBG) { return p(caller).p_retval[0]; }
    void fresh() {
        TearDown();
        SetUp();
    }

    static constexpr u_long HASH_MASK = 7;
    pid_list pidtbl_[HASH_MASK + 1];
    proc procs_[N];
    procsig ps_[N];
    sigacts acts_[N];
    cred cred_[N];
    proc_cred pcred_[N];
    alignas(16) uint8_t uarea_[N][UAREA_SIZE];
    pgrp grp_;
    session sess_;
    prison jail_{};
    struct {
        proc* initproc;
        int securelevel;
        uint32_t temp_inuse;
    } saved_{};
};

TEST_F(Trace, WhoMayMakeWhichRequest) {
    using Setup = std::function<void(Trace&)>;
    const Setup none = [](Trace&) {};
    const Setup stopped = [](Trace& t) { t.traced_stop(); };
    const struct {
        const char* what;
        Setup setup;
        int caller;
        int req;
        pid_t pid;
        int32_t data;
        int want;
    } cases[] = {
        {"no such process", none, DBG, PT_ATTACH, FAR_PID, 0, ESRCH},
        {"a jailed caller, the target outside", [](Trace& t) { t.p(DBG).p_prison = &t.jail_; }, DBG, PT_ATTACH,
         PIDS[CHILD], 0, ESRCH},
        {"a target inside execve", [](Trace& t) { t.p(CHILD).p_flag |= P_EXECUTING; }, DBG, PT_ATTACH, PIDS[CHILD],
         0, EAGAIN},
        {"attaching to oneself", none, DBG, PT_ATTACH, PIDS[DBG], 0, EINVAL},
        {"attaching twice", [](Trace& t) { t.p(CHILD).p_flag |= P_TRACED; }, DBG, PT_ATTACH, PIDS[CHILD], 0, EBUSY},
        {"attaching to another user", none, DBG, PT_ATTACH, PIDS[OTHER], 0, EPERM},
        {"the superuser attaching to another user", none, ROOT, PT_ATTACH, PIDS[OTHER], 0, 0},
        {"attaching to a set-id process", [](Trace& t) { t.p(CHILD).p_flag |= P_SETID; }, DBG, PT_ATTACH,
         PIDS[CHILD], 0, EPERM},
        {"the superuser attaching to a set-id process", [](Trace& t) { t.p(CHILD).p_flag |= P_SETID; }, ROOT,
         PT_ATTACH, PIDS[CHILD], 0, 0},
        {"init at securelevel 1", [](Trace&) { securelevel = 1; }, ROOT, PT_ATTACH, 1, 0, EPERM},
        {"init at securelevel 0", [](Trace&) { securelevel = 0; }, ROOT, PT_ATTACH, 1, 0, 0},
        {"trace-me", none, CHILD, PT_TRACE_ME, FAR_PID, 0, 0},
        {"trace-me with init as the parent", [](Trace& t) { proc_reparent(&t.p(CHILD), &t.p(INIT)); }, CHILD,
         PT_TRACE_ME, FAR_PID, 0, EPERM},
        {"trace-me by init, a kernel process's child", [](Trace& t) { t.p(SWAPPER).p_flag |= P_KERNPROC; }, INIT,
         PT_TRACE_ME, FAR_PID, 0, EPERM},
        {"a request on an untraced process", none, DBG, PT_READ_U, PIDS[CHILD], 0, EPERM},
        {"a request on another debugger's process", [](Trace& t) {
             t.traced_stop();
             proc_reparent(&t.p(CHILD), &t.p(OTHER));
         }, DBG, PT_READ_U, PIDS[CHILD], 0, EBUSY},
        {"a request on a running traced process", [](Trace& t) {
             t.traced_stop();
             t.p(CHILD).p_stat = PSTATE_RUN;
         }, DBG, PT_READ_U, PIDS[CHILD], 0, EBUSY},
        {"a request before wait collected the stop", [](Trace& t) {
             t.traced_stop();
             t.p(CHILD).p_flag &= ~P_STOPWAITED;
         }, DBG, PT_CONTINUE, PIDS[CHILD], 0, EBUSY},
        {"a stopped and collected process", stopped, DBG, PT_CONTINUE, PIDS[CHILD], 0, 0},
        {"request 12", stopped, DBG, 12, PIDS[CHILD], 0, EINVAL},
        {"request 39", stopped, DBG, 39, PIDS[CHILD], 0, EINVAL},
        {"request -1", stopped, DBG, -1, PIDS[CHILD], 0, EINVAL},
        {"continue with signal 32", stopped, DBG, PT_CONTINUE, PIDS[CHILD], 32, EINVAL},
        {"step with signal -1", stopped, DBG, PT_STEP, PIDS[CHILD], -1, EINVAL},
        {"detach with signal 32", stopped, DBG, PT_DETACH, PIDS[CHILD], 32, EINVAL},
        {"continue with signal 31", stopped, DBG, PT_CONTINUE, PIDS[CHILD], 31, 0},
    };
    for (const auto& c : cases) {
        fresh();
        c.setup(*this);
        EXPECT_EQ(call(c.caller, c.req, c.pid, PT_RESUME_HERE, c.data), c.want) << c.what;
    }
}

TEST_F(Trace, AttachTakesTheProcessOverAndDetachGivesItBack) {
    for (bool orig_alive : {true, false}) {
        fresh();
        if (!orig_alive) pid_list::remove(&p(ORIG));
        ASSERT_EQ(call(DBG, PT_ATTACH, PIDS[CHILD]), 0);
        EXPECT_EQ(p(CHILD).p_pptr, &p(DBG));
        EXPECT_EQ(p(CHILD).p_oppid, PIDS[ORIG]);
        EXPECT_TRUE(p(CHILD).p_flag & P_TRACED);
        EXPECT_TRUE(sigismember(&p(CHILD).p_siglist, SIGSTOP)) << "the running target is sent SIGSTOP";
        p(CHILD).p_stat = PSTATE_STOP;
        p(CHILD).p_flag |= P_STOPWAITED;
        ASSERT_EQ(call(DBG, PT_DETACH, PIDS[CHILD]), 0);
        EXPECT_EQ(p(CHILD).p_pptr, orig_alive ? &p(ORIG) : &p(INIT)) << orig_alive;
        EXPECT_EQ(p(CHILD).p_flag & (P_TRACED | P_STOPWAITED), 0u);
        EXPECT_EQ(p(CHILD).p_oppid, 0);
        EXPECT_EQ(p(CHILD).p_stat, PSTATE_RUN);
    }
}

TEST_F(Trace, TraceMeKeepsTheParent) {
    ASSERT_EQ(call(CHILD, PT_TRACE_ME, 0), 0);
    EXPECT_TRUE(p(CHILD).p_flag & P_TRACED);
    EXPECT_EQ(p(CHILD).p_pptr, &p(ORIG));
    EXPECT_EQ(p(CHILD).p_oppid, PIDS[ORIG]);
}

TEST_F(Trace, ResumeSetsAddressSignalAndSingleStep) {
    const struct {
        int req;
        uint32_t addr;
        int32_t data;
        uint32_t eip;
        int xstat;
        bool stepping;
    } cases[] = {
        {PT_CONTINUE, PT_RESUME_HERE, 0, START_EIP, 0, false},
        {PT_CONTINUE, 0x2000, SIGUSR1, 0x2000, SIGUSR1, false},
        {PT_STEP, PT_RESUME_HERE, 0, START_EIP, 0, true},
        {PT_STEP, 0x3000, SIGINT, 0x3000, SIGINT, true},
        {PT_KILL, 0x4000, 0, START_EIP, SIGKILL, false},
    };
    for (const auto& c : cases) {
        fresh();
        traced_stop();
        ASSERT_EQ(call(DBG, c.req, PIDS[CHILD], c.addr, c.data), 0) << c.req;
        const trapframe* f = p(CHILD).p_md_regs;
        EXPECT_EQ(f->tf_eip, c.eip) << c.req << " " << c.addr;
        EXPECT_EQ(p(CHILD).p_xstat, c.xstat) << c.req;
        EXPECT_EQ((f->tf_eflags & PSL_T) != 0, c.stepping) << c.req;
        EXPECT_EQ(p(CHILD).p_stat, PSTATE_RUN);
        EXPECT_TRUE(p(CHILD).p_flag & P_TRACED);
    }
}

TEST_F(Trace, UareaReadsShowTheExportedImageOnly) {
    traced_stop();
    p(CHILD).p_addr->u_pcb.pcb_edi = 0xfeedf00d;
    uint32_t junk = 0xdeadbeef;
    memcpy(uarea_[CHILD] + UAREA_FRAME - 64, &junk, sizeof junk);  // kernel stack
    p(CHILD).p_md_regs->tf_ss = 0x2f;
    const struct {
        uint32_t off;
        int want;
        int32_t word;
    } cases[] = {
        {offsetof(pcb, pcb_edi), 0, static_cast<int32_t>(0xfeedf00d)},
        {UAREA_KINFO + offsetof(proc, p_pid), 0, PIDS[CHILD]},
        {UAREA_KINFO + sizeof(proc) + offsetof(eproc, e_ppid), 0, PIDS[DBG]},
        {UAREA_FRAME + offsetof(trapframe, tf_eip), 0, START_EIP},
        {UAREA_FRAME + offsetof(trapframe, tf_ss), 0, 0x2f},
        {UAREA_FRAME - 64, EFAULT, 0},
        {UAREA_EXPORTED, EFAULT, 0},
        {PT_UAREA_LAST, EFAULT, 0},  // past the user frame
        {PT_UAREA_LAST + 4, EFAULT, 0},
        {2, EFAULT, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(DBG, PT_READ_U, PIDS[CHILD], c.off), c.want) << c.off;
        EXPECT_EQ(result(), c.word) << c.off;
    }
    p(CHILD).p_flag &= ~P_RESIDENT;
    EXPECT_EQ(call(DBG, PT_READ_U, PIDS[CHILD], 0), EFAULT) << "swapped out";
    EXPECT_EQ(p(CHILD).p_lock, 0) << "the hold is dropped";
}

TEST_F(Trace, UareaWritesReachTheFrameUnderItsChecks) {
    traced_stop();
    const uint32_t eip_at = UAREA_FRAME + offsetof(trapframe, tf_eip);
    const uint32_t eflags_at = UAREA_FRAME + offsetof(trapframe, tf_eflags);
    EXPECT_EQ(call(DBG, PT_WRITE_U, PIDS[CHILD], eip_at, 0x5000), 0);
    EXPECT_EQ(p(CHILD).p_md_regs->tf_eip, 0x5000u);
    EXPECT_EQ(call(DBG, PT_WRITE_U, PIDS[CHILD], eflags_at, USER_EFLAGS | PSL_IOPL), EINVAL);
    EXPECT_EQ(call(DBG, PT_WRITE_U, PIDS[CHILD], UAREA_KINFO, 1), EFAULT);
}

TEST_F(Trace, RegisterRecordsGoBetweenTheCallerAndTheTarget) {
    traced_stop();
    reg r{};
    const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r));
    ASSERT_EQ(call(DBG, PT_GETREGS, PIDS[CHILD], at), 0);
    EXPECT_EQ(r.r_eip, START_EIP);
    EXPECT_EQ(r.r_cs, USER_CS);
    r.r_eax = 77;
    ASSERT_EQ(call(DBG, PT_SETREGS, PIDS[CHILD], at), 0);
    EXPECT_EQ(p(CHILD).p_md_regs->tf_eax, 77u);
    r.r_eflags |= PSL_IOPL;
    EXPECT_EQ(call(DBG, PT_SETREGS, PIDS[CHILD], at), EINVAL);
    dbreg d{};
    d.dr[0] = 0xc0000000;
    d.dr[7] = 1;
    EXPECT_EQ(call(DBG, PT_SETDBREGS, PIDS[CHILD], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&d))), EINVAL)
        << "a breakpoint on the kernel";

    reg untouched{};
    untouched.r_eax = 0x5a5a;
    const uint32_t uat = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&untouched));
    p(CHILD).p_flag &= ~P_RESIDENT;
    EXPECT_EQ(procfs_read_regs(&p(CHILD), &untouched), EIO) << "swapped out";
    EXPECT_EQ(untouched.r_eax, 0x5a5au);
    EXPECT_EQ(call(DBG, PT_GETREGS, PIDS[CHILD], uat), 0) << "the register transfer swaps it in first";
    EXPECT_TRUE(p(CHILD).p_flag & P_RESIDENT);
    p(CHILD).p_flag |= P_RESIDENT;
    EXPECT_EQ(call(DBG, PT_GETREGS, PIDS[CHILD], uat), 0) << "swapped in again";
    p(CHILD).p_flag |= P_KERNPROC;
    for (int req : {PT_GETREGS, PT_GETFPREGS, PT_GETDBREGS})
        EXPECT_EQ(call(DBG, req, PIDS[CHILD], uat), EINVAL) << "a kernel process, request " << req;
}

TEST_F(Trace, MemoryTransfersRefuseAnExecutingOrForeignProcess) {
    int32_t word = 0;
    iovec iov = {&word, sizeof word};
    const struct {
        const char* what;
        int caller;
        uint32_t flag;
        int resid;
        int want;
    } cases[] = {
        {"nothing to move", DBG, 0, 0, 0},
        {"a target inside execve", DBG, P_EXECUTING, 4, EAGAIN},
        {"another user's process", OTHER, 0, 4, EPERM},
    };
    for (const auto& c : cases) {
        fresh();
        p(CHILD).p_flag |= c.flag;
        uio u = {&iov, 1, START_EIP, c.resid, UIO_SYSSPACE, UIO_READ, &p(c.caller)};
        EXPECT_EQ(procfs_domem(&p(c.caller), &p(CHILD), nullptr, &u), c.want) << c.what;
        EXPECT_EQ(u.uio_resid, c.resid) << c.what;
    }
}

TEST_F(Trace, SingleStepOfTheControlFileNeedsTheUareaInMemory) {
    EXPECT_EQ(procfs_sstep(&p(CHILD)), 0);
    EXPECT_TRUE(p(CHILD).p_md_regs->tf_eflags & PSL_T);
    p(CHILD).p_flag &= ~P_RESIDENT;
    EXPECT_EQ(procfs_sstep(&p(CHILD)), EIO);
}

// A traced process taking a signal stops and lets the debugger choose what it gets instead;
// hook plays the debugger while the process is switched away.
class TracedStop : public Trace {
protected:
    static inline std::function<void()> debugger;
    static inline int stops;
    static void switch_away(proc* q) {
        if (q->p_stat == PSTATE_STOP) stops++;
        if (q->p_stat == PSTATE_STOP && debugger) {
            auto act = debugger;
            debugger = nullptr;
            act();
        }
        curproc = q;
    }
    int take(int sig, std::function<void()> act) {
        debugger = std::move(act);
        stops = 0;
        host::cpu_switch_hook = switch_away;
        curproc = &p(CHILD);
        psignal(&p(CHILD), sig);
        int got = issignal(&p(CHILD));
        curproc = &p(DBG);
        return got;
    }
};

TEST_F(TracedStop, TheDebuggerReplacesDropsOrLetsGoTheSignal) {
    const struct {
        const char* what;
        int req;
        int32_t data;
        int got;
        bool traced;
    } cases[] = {
        {"continued with another signal", PT_CONTINUE, SIGUSR2, SIGUSR2, true},
        {"continued without one", PT_CONTINUE, 0, 0, true},
        {"detached without one: it runs on", PT_DETACH, 0, 0, false},
    };
    for (const auto& c : cases) {
        fresh();
        traced_stop();
        p(CHILD).p_stat = PSTATE_RUN;
        int got = take(SIGSTOP, [&] {
            p(CHILD).p_flag |= P_STOPWAITED;
            EXPECT_EQ(call(DBG, c.req, PIDS[CHILD], PT_RESUME_HERE, c.data), 0) << c.what;
        });
        EXPECT_EQ(got, c.got) << c.what;
        EXPECT_FALSE(sigismember(&p(CHILD).p_siglist, SIGSTOP)) << c.what;
        EXPECT_NE(p(CHILD).p_stat, PSTATE_STOP) << c.what;
        EXPECT_EQ((p(CHILD).p_flag & P_TRACED) != 0, c.traced) << c.what;
    }
}

// A debugger that never continues (init, to which orphans fall, or one that waits elsewhere)
// cannot keep SIGKILL from ending the process: it takes no stop for SIGKILL, and SIGKILL
// posted during a stop for another signal runs it to its end.
TEST_F(TracedStop, SigkillEndsItWhateverTheDebuggerDoes) {
    const struct {
        const char* what;
        int sig;
        bool kill_in_stop;
        int stops;
    } cases[] = {
        {"SIGKILL to a running traced process", SIGKILL, false, 0},
        {"SIGKILL during a stop for SIGHUP", SIGHUP, true, 1},
        {"SIGKILL during a stop for SIGSTOP", SIGSTOP, true, 1},
    };
    for (const auto& c : cases) {
        fresh();
        traced_stop();
        p(CHILD).p_stat = PSTATE_RUN;
        p(CHILD).p_flag &= ~P_STOPWAITED;
        int got = take(c.sig, [&] {
            if (!c.kill_in_stop) return;
            psignal(&p(CHILD), SIGKILL);
            EXPECT_EQ(p(CHILD).p_stat, PSTATE_RUN) << c.what << ": SIGKILL sets it running";
        });
        EXPECT_EQ(got, SIGKILL) << c.what;
        EXPECT_EQ(stops, c.stops) << c.what;
    }
}

// Stop events: the stopping process waits in stopevent while hook plays the process file
// system, which sees why it stopped and releases it.
class StopEvents : public Trace {
protected:
    static inline procfs_status seen;
    static inline uint32_t no_signal = 0;
    static inline int switches;
    static void release(proc* q) {
        switches++;
        EXPECT_EQ(procfs_stopctl(nullptr, q, PIOCSTATUS, &seen), 0);
        EXPECT_EQ(procfs_stopctl(nullptr, q, PIOCCONT, &no_signal), 0);
        curproc = procrunnable() ? chooseproc() : q;
    }
    void SetUp() override {
        Trace::SetUp();
        switches = 0;
        seen = {};
        host::cpu_switch_hook = release;
        curproc = &p(CHILD);
    }
};

TEST_F(StopEvents, RaisedOnlyWhenAskedAndReleasedByTheFileSystem) {
    proc* c = &p(CHILD);
    STOPEVENT(c, S_EXEC, 0);
    EXPECT_EQ(switches, 0) << "no mask, no stop";
    uint32_t events = S_EXEC | S_EXIT;
    ASSERT_EQ(procfs_stopctl(nullptr, c, PIOCBIS, &events), 0);
    STOPEVENT(c, S_SIG, SIGINT);
    EXPECT_EQ(switches, 0) << "an event outside the mask";
    STOPEVENT(c, S_EXIT, 0x100);
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(seen.why, S_EXIT);
    EXPECT_EQ(seen.val, 0x100u);
    EXPECT_EQ(seen.state, 1);
    EXPECT_EQ(c->p_step, 0) << "released";
    EXPECT_EQ(c->p_stat, PSTATE_RUN);
    uint32_t exec_only = S_EXIT;
    ASSERT_EQ(procfs_stopctl(nullptr, c, PIOCBIC, &exec_only), 0);
    EXPECT_EQ(c->p_stops, S_EXEC);
    EXPECT_EQ(procfs_stopctl(nullptr, c, 99, nullptr), ENOTTY);
}

TEST_F(StopEvents, ASignalEventTakesTheDefaultPathAndSetIdClearsTheMaskUnlessKept) {
    proc* c = &p(CHILD);
    sigaddset(&c->p_procsig->ps_sigignore, SIGUSR1);
    uint32_t sig_events = S_SIG;
    ASSERT_EQ(procfs_stopctl(nullptr, c, PIOCBIS, &sig_events), 0);
    psignal(c, SIGUSR1);
    EXPECT_TRUE(sigismember(&c->p_siglist, SIGUSR1)) << "an ignored signal is kept for the stop";
    EXPECT_EQ(issignal(c), 0);
    EXPECT_EQ(seen.why, S_SIG);
    EXPECT_EQ(seen.val, static_cast<uint32_t>(SIGUSR1));
    for (uint32_t flags : {0u, 2u}) {
        c->p_stops = S_SIG;
        ASSERT_EQ(procfs_stopctl(nullptr, c, PIOCSFL, &flags), 0);
        setsugid(c);
        EXPECT_EQ(c->p_stops, flags != 0 ? S_SIG : 0u) << flags;
    }
}

// The process file system's control file and text files, called as procfs_rw calls them.
class ProcfsFiles : public Trace {
protected:
    int write_ctl(int caller, int target, const char* text, off_t off = 0) {
        iovec iov = {const_cast<char*>(text), strlen(text)};
        uio u = {&iov, 1, off, static_cast<int>(strlen(text)), UIO_SYSSPACE, UIO_WRITE, &p(caller)};
        curproc = &p(caller);
        return procfs_doctl(&p(caller), &p(target), nullptr, &u);
    }
    std::string read_text(int (*handler)(proc*, proc*, pfsnode*, uio*), int target, off_t off = 0, int size = 512,
                          int* error = nullptr) {
        std::string buf(static_cast<size_t>(size), '\0');
        iovec iov = {buf.data(), buf.size()};
        uio u = {&iov, 1, off, size, UIO_SYSSPACE, UIO_READ, &p(DBG)};
        int e = handler(&p(DBG), &p(target), nullptr, &u);
        if (error != nullptr) *error = e;
        buf.resize(static_cast<size_t>(size - u.uio_resid));
        return buf;
    }
};

TEST_F(ProcfsFiles, ControlWordsAttachAndRefuse) {
    const struct {
        const char* what;
        int caller, target;
        const char* text;
        off_t off;
        int want;
    } cases[] = {
        {"attach to oneself", DBG, DBG, "attach", 0, EINVAL},
        {"an unknown word", DBG, CHILD, "bogus", 0, EOPNOTSUPP},
        {"a 9-byte write", DBG, CHILD, "123456789", 0, EMSGSIZE},
        {"an offset", DBG, CHILD, "run", 1, EINVAL},
        {"another user's process", OTHER, CHILD, "attach", 0, EPERM},
        {"step of an untraced process", DBG, CHILD, "step", 0, EBUSY},
        {"the superuser's init", DBG, INIT, "attach", 0, EPERM},
    };
    for (const auto& c : cases) {
        fresh();
        EXPECT_EQ(write_ctl(c.caller, c.target, c.text, c.off), c.want) << c.what;
        EXPECT_FALSE(p(CHILD).p_flag & P_TRACED) << c.what;
    }
    fresh();
    ASSERT_EQ(write_ctl(DBG, CHILD, "attach\n"), 0);
    EXPECT_TRUE(p(CHILD).p_flag & P_TRACED);
    EXPECT_EQ(p(CHILD).p_pptr, &p(DBG)) << "reparented to the debugger";
    EXPECT_EQ(p(CHILD).p_oppid, PIDS[ORIG]);
    EXPECT_TRUE(sigismember(&p(CHILD).p_siglist, SIGSTOP));
    EXPECT_EQ(write_ctl(DBG, CHILD, "attach"), EBUSY) << "already traced";
    p(CHILD).p_stat = PSTATE_STOP;
    EXPECT_EQ(write_ctl(DBG, CHILD, "kill"), 0);
    EXPECT_EQ(p(CHILD).p_xstat, SIGKILL) << "a stopped traced child takes the signal as its stop status";
    // Made runnable, it ran (off its run queue) and stopped again.
    if (on_runqueue(&p(CHILD))) remrunqueue(&p(CHILD));
    p(CHILD).p_stat = PSTATE_STOP;
    ASSERT_EQ(write_ctl(DBG, CHILD, "detach"), 0);
    EXPECT_FALSE(p(CHILD).p_flag & P_TRACED);
    EXPECT_EQ(p(CHILD).p_pptr, &p(ORIG)) << "back to the parent it had";
    iovec iov = {nullptr, 0};
    uio u = {&iov, 1, 0, 0, UIO_SYSSPACE, UIO_READ, &p(DBG)};
    EXPECT_EQ(procfs_doctl(&p(DBG), &p(CHILD), nullptr, &u), EOPNOTSUPP) << "ctl is not read";
}

TEST_F(ProcfsFiles, RlimitAndStatusHonourTheOffset) {
    proc_limits lim{};
    for (auto& l : lim.pl_rlimit) l = {RLIM_INFINITY, RLIM_INFINITY};
    lim.pl_rlimit[RLIMIT_NOFILE] = {64, 128};
    p(CHILD).p_limit = &lim;
    std::string text = read_text(procfs_dorlimit, CHILD);
    EXPECT_EQ(text.substr(0, 11), "cpu -1 -1\nf");
    EXPECT_NE(text.find("nofile 64 128\n"), std::string::npos) << text;
    EXPECT_EQ(read_text(procfs_dorlimit, CHILD, 4), text.substr(4));
    EXPECT_EQ(read_text(procfs_dorlimit, CHILD, 10000), "") << "past the text: nothing";
    memcpy(p(CHILD).p_comm, "child", 6);
    p(CHILD).p_flag &= ~P_RESIDENT;
    grp_.pg_id = 7;
    std::string status = read_text(procfs_dostatus, CHILD);
    EXPECT_EQ(status, "child 31 33 7 0 -1,-1 noflags -1,-1 -1,-1 -1,-1 nochan 100 100 0 -\n");
    EXPECT_EQ(read_text(procfs_dostatus, CHILD, 6), status.substr(6));
    int error = 0;
    read_text(procfs_dotype, CHILD, 0, 512, &error);
    EXPECT_EQ(error, 0);
}

TEST_F(ProcfsFiles, RegisterWritesWaitForAStop) {
    reg r{};
    iovec iov = {&r, sizeof r};
    uio u = {&iov, 1, 0, sizeof r, UIO_SYSSPACE, UIO_WRITE, &p(DBG)};
    EXPECT_EQ(procfs_doregs(&p(DBG), &p(CHILD), nullptr, &u), EBUSY) << "a running process";
    EXPECT_EQ(u.uio_offset, 0) << "the offset is reset";
    uio o = {&iov, 1, 0, sizeof r, UIO_SYSSPACE, UIO_READ, &p(OTHER)};
    EXPECT_EQ(procfs_doregs(&p(OTHER), &p(CHILD), nullptr, &o), EPERM) << "another user's process";
    uio neg = {&iov, 1, -4, sizeof r, UIO_SYSSPACE, UIO_READ, &p(DBG)};
    EXPECT_EQ(procfs_doregs(&p(DBG), &p(CHILD), nullptr, &neg), EINVAL) << "a negative offset";
}

TEST(Procfs, NamesMatchWholeWords) {
    const vfs_namemap names[] = {{"run", 4}, {"wait", 5}, {nullptr, 0}};
    EXPECT_EQ(vfs_findname(names, "run", 3)->nm_val, 4);
    EXPECT_EQ(vfs_findname(names, "ru", 2), nullptr);
    EXPECT_EQ(vfs_findname(names, "runx", 4), nullptr);
    EXPECT_EQ(PROCFS_FILENO(0, Proot), 2u);
    EXPECT_EQ(PROCFS_FILENO(0, Pcurproc), 3u);
    EXPECT_EQ(PROCFS_FILENO(5, Pmem), 100u);
}

TEST(Ktrace, TracingToAFileIsAbsent) {
    EXPECT_EQ(ktrace(nullptr, nullptr), ENOSYS);
    EXPECT_EQ(utrace(nullptr, nullptr), ENOSYS);
    EXPECT_EQ(ktrace_isroot(nullptr), 0);
}

}  // namespace
}  // namespace rk
