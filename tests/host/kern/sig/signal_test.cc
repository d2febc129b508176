// Signal posting, choice and delivery decisions, actions, masks, the sending calls and
// core-file names, with a recorded sendsig and processes built by hand.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host.h"
#include "host_sig.h"
#include "i386/base/user.h"
#include "i386/intr/spl.h"
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/sigio.h"
#include "kern/sig/signalvar.h"
#include "kern/support/malloc.h"
#include "proc_world.h"

namespace rk {
namespace {

uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

class Signals : public ::testing::Test {
protected:
    void SetUp() override {
        host::process_world_reset();
        session0_ = session{};
        grp_ = pgrp{};
        grp_.pg_members.init();
        grp_.pg_session = &session0_;
        grp_.pg_id = 20;
        grp_.pg_jobc = 1;
        for (auto& h : pidtbl_) h.init();
        for (auto& h : pgrptbl_) h.init();
        pidhashtbl = pidtbl_;
        pidhash = HASH_MASK;
        pgrphashtbl = pgrptbl_;
        pgrphash = HASH_MASK;
        pgrphashhead(grp_.pg_id)->insert_head(&grp_);
        for (int i = 0; i < N; i++) make_proc(i);
        parent().p_pptr = nullptr;
        curproc = &target();
        hosttest::sendsig_calls = 0;
    }
    void TearDown() override {
        curproc = nullptr;
        pidhashtbl = nullptr;
        pgrphashtbl = nullptr;
        cold = 1;
        astpending = 0;
    }
    void make_proc(int i) {
        proc& p = procs_[i];
        p = proc{};
        p.p_pid = 20 + i;
        p.p_flag = P_RESIDENT;
        p.p_stat = PSTATE_RUN;
        p.p_priority = p.p_usrpri = PUSER;
        p.p_rtprio_type = RTP_PRIO_NORMAL;
        p.p_pptr = &procs_[0];
        p.p_pgrp = &grp_;
        ps_[i] = procsig{};
        acts_[i] = sigacts{};
        ps_[i].ps_sigacts = &acts_[i];
        ps_[i].ps_refcnt = 1;
        p.p_procsig = &ps_[i];
        p.p_stats = &stats_[i];
        stats_[i] = proc_stats{};
        pcred_[i] = {&cred_, 0, 0, 0, 0, 1, nullptr};  // all the same user: each may signal each
        p.p_cred = &pcred_[i];
        siginit(&p);
        allproc.insert_head(&p);
        pidhashhead(p.p_pid)->insert_head(&p);
        grp_.pg_members.insert_head(&p);
    }
    proc& parent() { return procs_[0]; }
    proc& target() { return procs_[1]; }
    static bool pending(const proc& p, int sig) { return sigismember(&p.p_siglist, sig); }
    void catch_sig(proc& p, int sig, int flags = 0, uint32_t handler = 0x1000) {
        sigaction_rec act{handler, flags, {}};
        ASSERT_EQ(do_sigaction(&p, sig, &act, nullptr, false), 0);
    }
    // p asleep interruptibly as tsleep with PCATCH leaves it while another process runs.
    void put_to_sleep(proc& p, const void* chan) {
        proc* saved = curproc;
        curproc = &p;
        (void)asleep(chan, PWAIT, "test", 0);
        p.p_stat = PSTATE_SLEEP;
        p.p_flag |= P_INTRSLEEP;
        curproc = saved;
    }

    static constexpr int N = 3;
    cred cred_{};
    proc_cred pcred_[N]{};
    static constexpr u_long HASH_MASK = 7;
    pid_list pidtbl_[HASH_MASK + 1];
    pgrp_list pgrptbl_[HASH_MASK + 1];
    proc procs_[N];
    procsig ps_[N];
    sigacts acts_[N];
    proc_stats stats_[N];
    pgrp grp_;
    session session0_;
    int chan_ = 0;
};

TEST(SignalTable, DefaultPropertiesOfTheThirtyOneSignals) {
    const int K = SA_KILL, C = SA_CORE, S = SA_STOP, T = SA_TTYSTOP, I = SA_IGNORE, O = SA_CONT;
    const int expected[NSIG_OLD] = {K,     K,     K | C, K | C, K | C, K | C, K | C, K | C, K, K | C, K | C,
                                    K | C, K,     K,     K,     I,     S,     S | T, I | O, I, S | T, S | T,
                                    I,     K,     K,     K,     K,     I,     I,     K,     K};
    for (int sig = 1; sig <= NSIG_OLD; sig++) EXPECT_EQ(sigprop(sig), expected[sig - 1]) << "signal " << sig;
    EXPECT_EQ(sigprop(0), 0);
    EXPECT_EQ(sigprop(32), 0);
    EXPECT_EQ(sigprop(NSIG), 0);
}

TEST_F(Signals, SigactionRefusesBadNumbersAndCatchingKillOrStop) {
    sigaction_rec act{0x1000, 0, {}};
    for (int sig : {0, -1, NSIG + 1}) EXPECT_EQ(do_sigaction(&target(), sig, &act, nullptr, false), EINVAL);
    EXPECT_EQ(do_sigaction(&target(), SIGKILL, &act, nullptr, false), EINVAL);
    act.sa_func = SIG_IGN;
    EXPECT_EQ(do_sigaction(&target(), SIGSTOP, &act, nullptr, false), EINVAL);
    act.sa_func = SIG_DFL;
    EXPECT_EQ(do_sigaction(&target(), SIGKILL, &act, nullptr, false), 0);
    act.sa_func = 0x1000;
    EXPECT_EQ(do_sigaction(&target(), NSIG, &act, nullptr, false), 0);  // signals above 31 are real
    EXPECT_TRUE(sigismember(&ps_[1].ps_sigcatch, NSIG));
}

TEST_F(Signals, SigactionReportsWhatWasInstalledAndMasksTheUnblockable) {
    sigaction_rec act{0x2000, SA_ONSTACK | SA_RESTART | SA_RESETHAND | SA_NODEFER | SA_SIGINFO, {}};
    act.sa_mask.bits[0] = 0xffffffff;
    act.sa_mask.bits[3] = 0x80000000;
    ASSERT_EQ(do_sigaction(&target(), SIGUSR1, &act, nullptr, false), 0);
    sigaction_rec old{};
    ASSERT_EQ(do_sigaction(&target(), SIGUSR1, nullptr, &old, false), 0);
    EXPECT_EQ(old.sa_func, 0x2000u);
    EXPECT_EQ(old.sa_flags, act.sa_flags);
    EXPECT_EQ(old.sa_mask.bits[0], SIG_CANTMASK_W0);
    EXPECT_EQ(old.sa_mask.bits[3], 0x80000000u);
    EXPECT_FALSE(sig_interrupts(&target(), SIGUSR1));

    act = {0x2000, 0, {}};
    ASSERT_EQ(do_sigaction(&target(), SIGUSR1, &act, &old, false), 0);
    ASSERT_EQ(do_sigaction(&target(), SIGUSR1, nullptr, &old, false), 0);
    EXPECT_EQ(old.sa_flags, 0);
    EXPECT_TRUE(sig_interrupts(&target(), SIGUSR1));
}

TEST_F(Signals, IgnoringDropsThePendingSignalButSigcontIsNeverInTheIgnoredSet) {
    psignal(&target(), SIGUSR2);
    ASSERT_TRUE(pending(target(), SIGUSR2));
    sigaction_rec ign{SIG_IGN, 0, {}};
    ASSERT_EQ(do_sigaction(&target(), SIGUSR2, &ign, nullptr, false), 0);
    EXPECT_FALSE(pending(target(), SIGUSR2));
    EXPECT_TRUE(sigismember(&ps_[1].ps_sigignore, SIGUSR2));
    psignal(&target(), SIGUSR2);
    EXPECT_FALSE(pending(target(), SIGUSR2));

    ASSERT_EQ(do_sigaction(&target(), SIGCONT, &ign, nullptr, false), 0);
    EXPECT_FALSE(sigismember(&ps_[1].ps_sigignore, SIGCONT));
    EXPECT_FALSE(sigismember(&ps_[1].ps_sigignore, SIGCONT)) << "siginit leaves SIGCONT out too";
    EXPECT_TRUE(sigismember(&ps_[1].ps_sigignore, SIGCHLD)) << "siginit";
}

TEST_F(Signals, SigchldFlagsAndTheOldStyleSet) {
    sigaction_rec act{0x3000, SA_NOCLDSTOP | SA_NOCLDWAIT, {}};
    ASSERT_EQ(do_sigaction(&target(), SIGCHLD, &act, nullptr, true), 0);
    EXPECT_EQ(ps_[1].ps_flag, PS_NOCLDSTOP | PS_NOCLDWAIT);
    EXPECT_TRUE(sigismember(&acts_[1].ps_osigset, SIGCHLD));
    sigaction_rec old{};
    ASSERT_EQ(do_sigaction(&target(), SIGCHLD, nullptr, &old, false), 0);
    EXPECT_EQ(old.sa_flags & (SA_NOCLDSTOP | SA_NOCLDWAIT), SA_NOCLDSTOP | SA_NOCLDWAIT);

    target().p_pid = 1;  // process 1 keeps its zombies
    act.sa_func = SIG_DFL;
    ASSERT_EQ(do_sigaction(&target(), SIGCHLD, &act, nullptr, true), 0);
    EXPECT_EQ(ps_[1].ps_flag, PS_NOCLDSTOP);
    EXPECT_FALSE(sigismember(&acts_[1].ps_osigset, SIGCHLD));
}

TEST_F(Signals, MasksNeverHoldKillOrStopAndTheOldFormTouchesOnlyTheFirstWord) {
    sigset_t all, old;
    for (auto& w : all.bits) w = 0xffffffff;
    ASSERT_EQ(do_sigprocmask(&target(), SIG_BLOCK, &all, &old, false), 0);
    EXPECT_EQ(target().p_sigmask.bits[0], SIG_CANTMASK_W0);
    EXPECT_EQ(target().p_sigmask.bits[2], 0xffffffffu);
    EXPECT_EQ(do_sigprocmask(&target(), 4, &all, &old, false), EINVAL);
    EXPECT_EQ(do_sigprocmask(&target(), 0, &all, &old, false), EINVAL);

    osigprocmask_args args = {SIG_SETMASK, 0x5};
    ASSERT_EQ(osigprocmask(&target(), &args), 0);
    EXPECT_EQ(static_cast<uint32_t>(target().p_retval[0]), SIG_CANTMASK_W0);
    EXPECT_EQ(target().p_sigmask.bits[0], 0x5u);
    EXPECT_EQ(target().p_sigmask.bits[1], 0xffffffffu);

    osigblock_args blk = {0xffffffff};
    ASSERT_EQ(osigblock(&target(), &blk), 0);
    EXPECT_EQ(target().p_sigmask.bits[0], SIG_CANTMASK_W0);
}

TEST_F(Signals, SyscallsCopyRecordsInAndOut) {
    sigaction_rec act{0x4000, SA_RESTART, {}}, old{};
    sigaction_args a = {SIGUSR1, uaddr(&act), 0};
    ASSERT_EQ(sigaction(&target(), &a), 0);
    sigaction_args b = {SIGUSR1, 0, uaddr(&old)};
    ASSERT_EQ(sigaction(&target(), &b), 0);
    EXPECT_EQ(old.sa_func, 0x4000u);

    osigaction_rec ov{0x5000, 0x3, SV_INTERRUPT}, oold{};
    osigvec_args c = {SIGUSR2, uaddr(&ov), uaddr(&oold)};
    ASSERT_EQ(osigvec(&target(), &c), 0);
    EXPECT_TRUE(sig_interrupts(&target(), SIGUSR2)) << "osigvec's flag 2 means interrupt";
    osigvec_args d = {SIGUSR2, 0, uaddr(&oold)};
    ASSERT_EQ(osigvec(&target(), &d), 0);
    EXPECT_EQ(oold.sa_flags & SV_INTERRUPT, SV_INTERRUPT);
    osigaction_args e = {32, uaddr(&ov), 0};
    EXPECT_EQ(osigaction(&target(), &e), EINVAL) << "old forms stop at 31";

    sigset_t set{}, oset{};
    sigaddset(&set, SIGINT);
    sigprocmask_args f = {SIG_BLOCK, uaddr(&set), uaddr(&oset)};
    ASSERT_EQ(sigprocmask(&target(), &f), 0);
    EXPECT_TRUE(sigismember(&target().p_sigmask, SIGINT));
}

TEST_F(Signals, SigsuspendEndsWithEintrAndKeepsTheMaskForTheHandlersReturn) {
    catch_sig(target(), SIGUSR1);
    sigaddset(&target().p_sigmask, SIGUSR1);
    sigset_t before = target().p_sigmask;
    psignal(&target(), SIGUSR1);
    sigset_t none{};
    sigsuspend_args a = {uaddr(&none)};
    EXPECT_EQ(sigsuspend(&target(), &a), EINTR);
    EXPECT_TRUE(target().p_flag & P_SAVEDMASK);
    EXPECT_EQ(memcmp(&target().p_oldsigmask, &before, sizeof before), 0);
    ASSERT_EQ(issignal(&target()), SIGUSR1);
    postsig(SIGUSR1);
    EXPECT_EQ(memcmp(&hosttest::last_sendsig.mask, &before, sizeof before), 0) << "restored by sigreturn";
    EXPECT_FALSE(target().p_flag & P_SAVEDMASK);
}

TEST_F(Signals, SigaltstackSizesAndDisablingWhileOnIt) {
    sigaltstack_t ss{0x10000, MINSIGSTKSZ - 1, 0}, old{};
    sigaltstack_args a = {uaddr(&ss), uaddr(&old)};
    EXPECT_EQ(sigaltstack(&target(), &a), ENOMEM);
    EXPECT_EQ(old.ss_flags & SS_DISABLE, SS_DISABLE);
    ss.ss_size = MINSIGSTKSZ;
    ASSERT_EQ(sigaltstack(&target(), &a), 0);
    EXPECT_TRUE(target().p_flag & P_ALTSTACK);
    target().p_sigstk.ss_flags |= SS_ONSTACK;
    sigaltstack_t off{0, 0, SS_DISABLE};
    sigaltstack_args b = {uaddr(&off), 0};
    EXPECT_EQ(sigaltstack(&target(), &b), EINVAL);
    target().p_sigstk.ss_flags &= ~SS_ONSTACK;
    EXPECT_EQ(sigaltstack(&target(), &b), 0);
    EXPECT_FALSE(target().p_flag & P_ALTSTACK);
}

TEST_F(Signals, PostingHeldAndStopAndContinueInteractions) {
    sigaddset(&target().p_sigmask, SIGUSR1);
    psignal(&target(), SIGUSR1);
    EXPECT_TRUE(pending(target(), SIGUSR1)) << "held";
    EXPECT_EQ(issignal(&target()), 0);

    target().p_stat = PSTATE_SLEEP;  // uninterruptible: nothing moves
    psignal(&target(), SIGTSTP);
    psignal(&target(), SIGTTIN);
    EXPECT_TRUE(pending(target(), SIGTSTP));
    psignal(&target(), SIGCONT);
    EXPECT_FALSE(pending(target(), SIGTSTP));
    EXPECT_FALSE(pending(target(), SIGTTIN));
    EXPECT_TRUE(pending(target(), SIGCONT));
    psignal(&target(), SIGSTOP);
    EXPECT_FALSE(pending(target(), SIGCONT)) << "a stop cancels a pending continue";
}

TEST_F(Signals, TerminalStopsToAnOrphanedGroupAreDiscardedButSigstopIsNot) {
    grp_.pg_jobc = 0;
    target().p_stat = PSTATE_SLEEP;
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        psignal(&target(), sig);
        EXPECT_FALSE(pending(target(), sig)) << sig;
    }
    psignal(&target(), SIGSTOP);
    EXPECT_TRUE(pending(target(), SIGSTOP));
}

TEST_F(Signals, InterruptibleSleeperStopsOnADefaultStopAndTheParentHearsOfIt) {
    put_to_sleep(target(), &chan_);
    psignal(&target(), SIGSTOP);
    EXPECT_EQ(target().p_stat, PSTATE_STOP);
    EXPECT_EQ(target().p_xstat, SIGSTOP);
    EXPECT_FALSE(pending(target(), SIGSTOP));
    EXPECT_TRUE(pending(parent(), SIGCHLD) || sigismember(&ps_[0].ps_sigignore, SIGCHLD));

    // SIGCONT with default action: back to the sleep the stop interrupted, continue dropped.
    psignal(&target(), SIGCONT);
    EXPECT_EQ(target().p_stat, PSTATE_SLEEP);
    EXPECT_EQ(target().p_wchan, &chan_);
    EXPECT_FALSE(pending(target(), SIGCONT));

    // A catchable signal wakes the sleeper.
    psignal(&target(), SIGUSR1);
    EXPECT_EQ(target().p_stat, PSTATE_RUN);
}

TEST_F(Signals, StoppedProcessWokenBySigkillOnly) {
    put_to_sleep(target(), &chan_);
    psignal(&target(), SIGSTOP);
    ASSERT_EQ(target().p_stat, PSTATE_STOP);
    psignal(&target(), SIGUSR1);
    EXPECT_EQ(target().p_stat, PSTATE_STOP);
    EXPECT_TRUE(pending(target(), SIGUSR1));
    psignal(&target(), SIGTSTP);
    EXPECT_FALSE(pending(target(), SIGTSTP)) << "a stop to a stopped process";
    target().p_priority = 90;
    psignal(&target(), SIGKILL);
    EXPECT_EQ(target().p_stat, PSTATE_RUN);
    EXPECT_EQ(target().p_priority, 50);
}

TEST_F(Signals, RunningProcessGetsAnAstAndNiceIsResetForADeadlySignal) {
    target().p_nice = 10;
    astpending = 0;
    psignal(&target(), SIGTERM);
    EXPECT_NE(astpending & AST_PENDING, 0u);
    EXPECT_EQ(target().p_nice, 0);
    target().p_flag |= P_EXITING;
    psignal(&target(), SIGUSR1);
    EXPECT_FALSE(pending(target(), SIGUSR1));
}

TEST_F(Signals, PsignalPanicsOnAKernelBadNumber) {
    EXPECT_PANIC(psignal(&target(), 0), "psignal signal number");
    EXPECT_PANIC(psignal(&target(), NSIG + 1), "psignal signal number");
}

TEST_F(Signals, IssignalTakesTheLowestDeliverableAndDropsIgnoredOnes) {
    catch_sig(target(), SIGUSR1);
    catch_sig(target(), SIGUSR2);
    psignal(&target(), SIGUSR2);
    psignal(&target(), SIGUSR1);
    EXPECT_EQ(issignal(&target()), SIGUSR1);
    sigaddset(&target().p_sigmask, SIGUSR1);
    EXPECT_EQ(issignal(&target()), SIGUSR2);

    // Made pending behind psignal's back, as a stop or ignore change can leave it.
    proc& p = procs_[2];
    sigaddset(&p.p_siglist, SIGCHLD);  // ignored by default
    sigaddset(&p.p_siglist, SIGWINCH);
    EXPECT_EQ(issignal(&p), 0);
    EXPECT_TRUE(sigisempty(&p.p_siglist));
    sigaddset(&p.p_siglist, SIGTERM);
    EXPECT_EQ(issignal(&p), SIGTERM) << "default action that ends the process";
    sigaddset(&p.p_sigmask, SIGKILL);
    sigaddset(&p.p_siglist, SIGKILL);
    EXPECT_EQ(issignal(&p), SIGKILL) << "never blocked";
}

TEST_F(Signals, IssignalLeavesStopsAloneWhileTheParentWaitsAndSparesProcessOne) {
    proc& p = procs_[2];
    p.p_flag |= P_PARENTWAIT;
    sigaddset(&p.p_siglist, SIGSTOP);
    EXPECT_EQ(issignal(&p), 0);
    EXPECT_TRUE(pending(p, SIGSTOP));

    p.p_flag &= ~P_PARENTWAIT;
    p.p_pid = 1;
    sigemptyset(&p.p_siglist);
    sigaddset(&p.p_siglist, SIGTERM);
    EXPECT_EQ(issignal(&p), 0) << "process 1 takes no default actions";
    EXPECT_FALSE(pending(p, SIGTERM));
}

TEST_F(Signals, ADefaultStopStopsTheRunningProcessAndTellsTheParentUnlessAskedNotTo) {
    for (bool nocldstop : {false, true}) {
        sigaction_rec act{0x1000, nocldstop ? SA_NOCLDSTOP : 0, {}};
        ASSERT_EQ(do_sigaction(&parent(), SIGCHLD, &act, nullptr, false), 0);
        sigemptyset(&parent().p_siglist);
        target().p_stat = PSTATE_RUN;
        curproc = &target();
        psignal(&target(), SIGSTOP);
        EXPECT_EQ(issignal(&target()), 0);
        EXPECT_EQ(target().p_stat, PSTATE_STOP);
        EXPECT_EQ(target().p_xstat, SIGSTOP);
        EXPECT_FALSE(pending(target(), SIGSTOP));
        EXPECT_EQ(pending(parent(), SIGCHLD), !nocldstop) << nocldstop;
    }
}

TEST_F(Signals, PostsigRunsTheHandlerWithItsMaskAndResets) {
    sigaction_rec act{0x1234, SA_RESETHAND, {}};
    sigaddset(&act.sa_mask, SIGINT);
    ASSERT_EQ(do_sigaction(&target(), SIGUSR1, &act, nullptr, false), 0);
    sigaddset(&target().p_sigmask, SIGHUP);
    sigset_t before = target().p_sigmask;
    psignal(&target(), SIGUSR1);
    ASSERT_EQ(issignal(&target()), SIGUSR1);
    postsig(SIGUSR1);
    ASSERT_EQ(hosttest::sendsig_calls, 1);
    EXPECT_EQ(hosttest::last_sendsig.handler, 0x1234u);
    EXPECT_EQ(hosttest::last_sendsig.sig, SIGUSR1);
    EXPECT_EQ(memcmp(&hosttest::last_sendsig.mask, &before, sizeof before), 0);
    EXPECT_TRUE(sigismember(&target().p_sigmask, SIGINT));
    EXPECT_TRUE(sigismember(&target().p_sigmask, SIGUSR1)) << "deferred";
    EXPECT_EQ(acts_[1].ps_sigact[SIGUSR1 - 1], SIG_DFL) << "reset when caught";
    EXPECT_FALSE(sigismember(&ps_[1].ps_sigcatch, SIGUSR1));
    EXPECT_EQ(stats_[1].p_ru.ru_nsignals, 1);
}

TEST_F(Signals, PostsigRestoresTheSavedMaskOfSigsuspendAndPassesTheTrapCode) {
    catch_sig(target(), SIGSEGV, SA_NODEFER);
    sigset_t saved{};
    sigaddset(&saved, SIGPIPE);
    target().p_oldsigmask = saved;
    target().p_flag |= P_SAVEDMASK;
    target().p_sig = SIGSEGV;
    target().p_code = 0xdead;
    sigaddset(&target().p_siglist, SIGSEGV);
    postsig(SIGSEGV);
    EXPECT_EQ(memcmp(&hosttest::last_sendsig.mask, &saved, sizeof saved), 0);
    EXPECT_EQ(hosttest::last_sendsig.code, 0xdeadu);
    EXPECT_FALSE(target().p_flag & P_SAVEDMASK);
    EXPECT_FALSE(sigismember(&target().p_sigmask, SIGSEGV)) << "no defer";
    EXPECT_EQ(target().p_sig, 0);
}

TEST_F(Signals, TrapsignalDeliversACaughtUnblockedSignalAtOnce) {
    catch_sig(target(), SIGFPE);
    trapsignal(&target(), SIGFPE, 7);
    EXPECT_EQ(hosttest::sendsig_calls, 1);
    EXPECT_EQ(hosttest::last_sendsig.code, 7u);
    EXPECT_FALSE(pending(target(), SIGFPE));

    sigaddset(&target().p_sigmask, SIGFPE);
    trapsignal(&target(), SIGFPE, 9);
    EXPECT_EQ(hosttest::sendsig_calls, 1);
    EXPECT_TRUE(pending(target(), SIGFPE));
    EXPECT_EQ(target().p_sig, SIGFPE);
    EXPECT_EQ(target().p_code, 9u);
}

TEST_F(Signals, KillTakesTheSignalNumberAsUnsignedAndSignalZeroPostsNothing) {
    struct {
        uint32_t pid, sig;
        int error;
    } cases[] = {
        {22, 0xffffffffu, EINVAL},  // -1
        {22, 0x80000000u, EINVAL},
        {22, NSIG + 1, EINVAL},
        {999, SIGTERM, ESRCH},
        {22, 0, 0},
        {static_cast<uint32_t>(-77), SIGTERM, ESRCH},  // no group 77
    };
    for (auto& c : cases) {
        kill_args a = {c.pid, c.sig};
        EXPECT_EQ(kill(&target(), &a), c.error) << c.pid << " " << c.sig;
    }
    EXPECT_TRUE(sigisempty(&procs_[2].p_siglist));
    okillpg_args neg = {0, 0xfffffff0u};
    EXPECT_EQ(okillpg(&target(), &neg), EINVAL);
}

TEST_F(Signals, KillToTheGroupSkipsProcessOneAndZombies) {
    parent().p_pid = 1;
    procs_[2].p_stat = PSTATE_ZOMBIE;
    kill_args a = {0, SIGUSR1};
    EXPECT_EQ(kill(&target(), &a), 0);  // the caller itself is a member
    EXPECT_TRUE(pending(target(), SIGUSR1));
    EXPECT_FALSE(pending(parent(), SIGUSR1));
    EXPECT_FALSE(pending(procs_[2], SIGUSR1));
    kill_args all = {static_cast<uint32_t>(-1), SIGUSR2};
    EXPECT_EQ(kill(&target(), &all), ESRCH) << "everybody but the caller, process 1 and zombies";
}

TEST_F(Signals, ExecResetsCaughtSignalsAndTheAlternateStack) {
    catch_sig(target(), SIGUSR1);
    catch_sig(target(), SIGCHLD);
    sigaddset(&target().p_siglist, SIGCHLD);
    ps_[1].ps_flag |= PS_NOCLDWAIT;
    target().p_flag |= P_ALTSTACK;
    target().p_sigstk = {0x1000, 0x4000, 0};
    execsigs(&target());
    EXPECT_EQ(acts_[1].ps_sigact[SIGUSR1 - 1], SIG_DFL);
    EXPECT_TRUE(sigisempty(&ps_[1].ps_sigcatch));
    EXPECT_TRUE(sigismember(&ps_[1].ps_sigignore, SIGCHLD));
    EXPECT_FALSE(pending(target(), SIGCHLD));
    EXPECT_EQ(target().p_sigstk.ss_flags, SS_DISABLE);
    EXPECT_EQ(target().p_sigstk.ss_size, 0u);
    EXPECT_FALSE(target().p_flag & P_ALTSTACK);
    EXPECT_EQ(ps_[1].ps_flag & PS_NOCLDWAIT, 0);
}

TEST_F(Signals, SigioReachesOnlyTargetsTheOwnersCredentialMaySignal) {
    cred owner_cr{}, cr[N]{};
    proc_cred pc[N]{};
    for (int i = 0; i < N; i++) {
        cr[i].cr_uid = static_cast<int32_t>(100 + i);
        pc[i] = {&cr[i], static_cast<int32_t>(100 + i), 0, 0, 0, 1, nullptr};
        procs_[i].p_cred = &pc[i];
    }
    pc[2].p_ruid = 7;  // effective 102, real 7
    procs_[2].p_flag |= P_CTTY;
    struct {
        uid_t euid, ruid;
        pid_t pgid;
        int checkctty;
        bool got[N];
    } cases[] = {
        {0, 5, 21, 0, {false, true, false}},     // the superuser reaches the process
        {5, 5, 21, 0, {false, false, false}},    // nobody in common
        {5, 101, 21, 0, {false, true, false}},   // owner's real uid = target's
        {5, 5, -20, 0, {false, false, false}},
        {7, 5, -20, 0, {false, false, true}},    // owner's euid = target's real uid
        {0, 0, -20, 0, {true, true, true}},
        {0, 0, -20, 1, {false, false, true}},    // only members with a terminal
    };
    for (auto& c : cases) {
        for (proc& p : procs_) sigemptyset(&p.p_siglist);
        owner_cr.cr_uid = c.euid;
        sigio s{};
        if (c.pgid > 0) s.sio_u.siu_proc = pfind(c.pgid);
        else s.sio_u.siu_pgrp = &grp_;
        s.sio_ucred = &owner_cr;
        s.sio_ruid = c.ruid;
        s.sio_pgid = c.pgid;
        pgsigio(&s, SIGUSR1, c.checkctty);
        for (int i = 0; i < N; i++)
            EXPECT_EQ(pending(procs_[i], SIGUSR1), c.got[i]) << c.euid << " " << c.ruid << " " << c.pgid << " " << i;
    }
    for (proc& p : procs_) p.p_cred = nullptr;
}

// Core-file names, with a file layer that knows which names exist.
std::set<std::string> existing;
int fake_open(const char* name, bool exclusive, vnode** vpp) {
    if (exclusive && existing.count(name)) return EEXIST;
    existing.insert(name);
    *vpp = nullptr;
    return 0;
}

class CoreNames : public Signals {
protected:
    void SetUp() override {
        Signals::SetUp();
        strlcpy(target().p_comm, "foo", sizeof target().p_comm);
        saved_ = corefilename;
        saved_ncores_ = num_cores;
        existing.clear();
    }
    void TearDown() override {
        strlcpy(corefilename, saved_.c_str(), sizeof corefilename);
        num_cores = saved_ncores_;
        core_vn_open_hook = nullptr;
        Signals::TearDown();
    }
    std::string expand(const char* tmpl) {
        strlcpy(corefilename, tmpl, sizeof corefilename);
        char* name = expand_name(target().p_comm, 1001, &target());
        if (name == nullptr) return "(null)";
        std::string s = name;
        free(name, M_TEMP);
        return s;
    }
    std::string saved_;
    int saved_ncores_ = 0;
};

TEST_F(CoreNames, TemplateEscapes) {
    num_cores = 0;
    EXPECT_EQ(expand("%N.core.%I"), "foo.core.0");
    EXPECT_EQ(expand("/var/crash/%U-%P-%%"), "/var/crash/1001-21-%");
    EXPECT_EQ(expand("a%Xb"), "ab") << "an unknown escape is logged and dropped";
    EXPECT_EQ(expand("tail%"), "tail");
    std::string longname = std::string(1021, 'x') + "%N";
    EXPECT_EQ(expand(longname.c_str()), "(null)") << "a name reaching 1024 characters fails";
    std::string fits = std::string(1020, 'x') + "%N";
    EXPECT_EQ(expand(fits.c_str()), std::string(1020, 'x') + "foo");
}

TEST_F(CoreNames, NumberedCoresTakeTheFirstFreeDigitThenOverwriteTheLast) {
    num_cores = 5;
    core_vn_open_hook = fake_open;
    for (int i = 0; i < 5; i++) EXPECT_EQ(expand("%N.core.%I"), "foo.core." + std::to_string(i));
    EXPECT_EQ(expand("%N.core.%I"), "foo.core.4");
    EXPECT_EQ(expand("%N.core.%I"), "foo.core.4");
}

TEST_F(CoreNames, ZeroCoreLimitIsNotAWrittenCore) {
    proc_limits lim{};
    for (auto& r : lim.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
    lim.pl_rlimit[RLIMIT_CORE] = {0, RLIM_INFINITY};
    target().p_limit = &lim;
    EXPECT_NE(coredump(&target()), 0);
    int saved = do_coredump;
    do_coredump = 0;
    lim.pl_rlimit[RLIMIT_CORE] = {RLIM_INFINITY, RLIM_INFINITY};
    EXPECT_EQ(coredump(&target()), EFAULT);
    do_coredump = saved;
    EXPECT_EQ(coredump(&target()), ENOSYS) << "no core writer yet";
    target().p_limit = nullptr;
}

}  // namespace
}  // namespace rk
