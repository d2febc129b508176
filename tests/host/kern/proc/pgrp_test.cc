// Process groups and sessions: the setsid/setpgid rules, job-control counts and orphaning,
// and the kern.proc listing (selectors, record contents, argument cache). Each test builds a
// small process tree of its own and leaves the group and session allocations as it found them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "kern/conf/conf.h"
#include "kern/proc/kinfo_proc.h"
#include "kern/support/malloc.h"
#include "kern/proc/pgrp.h"
#include "kern/proc/proc.h"
#include "kern/proc/proc_args.h"
#include "kern/sig/signalvar.h"
#include "kern/sysctl/sysctl.h"
#include "kern/cred/ucred.h"
#include "tty/tty.h"

namespace rk {
namespace {

bool pending(const proc* p, int sig) { return (p->p_siglist.bits[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }

class Pgrp : public ::testing::Test {
protected:
    // Process 0 leads session 0, init (1) session 1, and the shell (2), its child, session 2.
    void SetUp() override {
        saved_pid = {pidhashtbl, pidhash};
        saved_pg = {pgrphashtbl, pgrphash};
        pidhashtbl = pids;
        pidhash = 7;
        pgrphashtbl = groups;
        pgrphash = 7;
        allproc.init();
        zombproc.init();
        pg_inuse = M_PGRP->ks_inuse;
        sess_inuse = M_SESSION->ks_inuse;
        proc* p0 = spawn(0, nullptr);
        ASSERT_EQ(enterpgrp(p0, 0, 1), 0);
        init = spawn(1, p0);
        ASSERT_EQ(setsid(init, nullptr), 0);
        sh = spawn(2, init);
        curproc = sh;
        ASSERT_EQ(setsid(sh, nullptr), 0);
    }
    void TearDown() override {
        for (proc& p : procs) leavepgrp(&p);
        curproc = nullptr;
        pidhashtbl = saved_pid.first;
        pidhash = saved_pid.second;
        pgrphashtbl = saved_pg.first;
        pgrphash = saved_pg.second;
        EXPECT_EQ(M_PGRP->ks_inuse, pg_inuse);
        EXPECT_EQ(M_SESSION->ks_inuse, sess_inuse);
    }
    // A live child of parent in parent's group, as fork leaves it.
    proc* spawn(pid_t pid, proc* parent) {
        proc* p = &procs[nprocs_used++];
        *p = proc{};
        p->p_pid = pid;
        p->p_stat = PSTATE_RUN;
        p->p_flag = P_RESIDENT;
        p->p_children.init();
        if (parent != nullptr) {
            p->p_pptr = parent;
            parent->p_children.insert_head(p);
            p->p_pgrp = parent->p_pgrp;
            parent->p_pgrp->pg_members.insert_head(p);
        }
        pidhashhead(pid)->insert_head(p);
        allproc.insert_head(p);
        return p;
    }
    // The job-control side of exit: the children go to init.
    void exit_jobc(proc* p) {
        fixjobc(p, p->p_pgrp, 0);
        while (proc* c = p->p_children.first()) {
            decltype(proc::p_children)::remove(c);
            c->p_pptr = init;
            init->p_children.insert_head(c);
        }
    }
    int call_setpgid(proc* caller, pid_t pid, pid_t pgid) {
        curproc = caller;
        setpgid_args a{pid, pgid};
        return setpgid(caller, &a);
    }
    int call_getsid(proc* caller, pid_t pid) {
        getsid_args a{pid};
        int error = getsid(caller, &a);
        return error != 0 ? -error : caller->p_retval[0];
    }

    pid_list pids[8]{};
    pgrp_list groups[8]{};
    proc procs[10]{};
    tty t{};  // outlives the groups that may name it
    int nprocs_used = 0;
    proc* init = nullptr;
    proc* sh = nullptr;
    std::pair<pid_list*, u_long> saved_pid;
    std::pair<pgrp_list*, u_long> saved_pg;
    uint32_t pg_inuse = 0, sess_inuse = 0;
};

TEST_F(Pgrp, SetsidMakesSessionAndGroupOfThePid) {
    EXPECT_EQ(sh->p_retval[0], 2);
    EXPECT_EQ(sh->p_pgrp->pg_id, 2);
    EXPECT_EQ(proc_session(sh)->s_sid, 2);
    EXPECT_EQ(proc_session(sh)->s_leader, sh);
    EXPECT_EQ(proc_session(sh)->s_ttyp, nullptr);
    EXPECT_EQ(proc_session(sh)->s_count, 1);
    EXPECT_EQ(call_getsid(init, 2), 2);  // another process's session
    EXPECT_EQ(call_getsid(sh, 0), 2);
    EXPECT_EQ(call_getsid(sh, 77), -ESRCH);
    EXPECT_EQ(setsid(sh, nullptr), EPERM);  // already a group leader
}

TEST_F(Pgrp, SetsidCopiesLoginAndDropsTerminal) {
    strcpy(proc_session(sh)->s_login, "op");
    proc* c = spawn(3, sh);
    c->p_flag |= P_CTTY;
    ASSERT_EQ(setsid(c, nullptr), 0);
    EXPECT_STREQ(proc_session(c)->s_login, "op");
    EXPECT_FALSE(c->p_flag & P_CTTY);
}

TEST_F(Pgrp, SetpgidRules) {
    proc* a = spawn(3, sh);   // a job of the shell
    proc* b = spawn(4, sh);
    proc* lone = spawn(5, sh);
    ASSERT_EQ(setsid(lone, nullptr), 0);  // now in another session
    proc* grandchild = spawn(6, a);
    proc* execed = spawn(7, sh);
    execed->p_flag |= P_EXECED;
    ASSERT_EQ(call_setpgid(sh, 3, 0), 0);  // group 3 in the shell's session

    struct Case {
        proc* caller;
        pid_t pid, pgid;
        int error;
    } cases[] = {
        {sh, 4, -1, EINVAL},
        {sh, 99, 0, ESRCH},       // no such process
        {a, 2, 0, ESRCH},         // the parent is no descendant
        {sh, 5, 0, EPERM},        // another session
        {sh, 7, 0, EACCES},       // executed a program
        {sh, 0, 0, EPERM},        // the session leader itself
        {sh, 2, 2, EPERM},
        {sh, 4, 50, EPERM},       // no such group
        {sh, 4, 5, EPERM},        // a group of another session
        {sh, 6, 3, 0},            // a grandchild may be moved
        {b, 0, 3, 0},             // into an existing group of the session
        {sh, 4, 0, 0},            // out again into its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "caller " << c.caller->p_pid << " pid " << c.pid << " pgid " << c.pgid);
        EXPECT_EQ(call_setpgid(c.caller, c.pid, c.pgid), c.error);
    }
    EXPECT_EQ(grandchild->p_pgrp->pg_id, 3);
    EXPECT_EQ(b->p_pgrp->pg_id, 4);
    EXPECT_EQ(b->p_pgrp->pg_session, proc_session(sh));
    EXPECT_EQ(proc_session(sh)->s_count, 3);  // groups 2, 3, 4
}

TEST_F(Pgrp, SetsidRefusedWhileItsGroupIdIsTaken) {
    proc* a = spawn(3, sh);
    spawn(4, a);
    ASSERT_EQ(call_setpgid(sh, 3, 0), 0);
    ASSERT_EQ(call_setpgid(sh, 4, 3), 0);
    ASSERT_EQ(call_setpgid(sh, 3, 2), 0);  // a leaves; b keeps group 3 alive
    EXPECT_EQ(setsid(a, nullptr), EPERM);
}

TEST_F(Pgrp, LastMemberLeavingDeletesTheGroup) {
    proc* a = spawn(3, sh);
    ASSERT_EQ(call_setpgid(sh, 3, 0), 0);
    uint32_t before = M_PGRP->ks_inuse;
    ASSERT_EQ(call_setpgid(sh, 3, 2), 0);
    EXPECT_EQ(pgfind(3), nullptr);
    EXPECT_EQ(M_PGRP->ks_inuse, before - 1);
    EXPECT_EQ(a->p_pgrp, sh->p_pgrp);
    getpgid_args g{3};
    ASSERT_EQ(getpgid(sh, &g), 0);
    EXPECT_EQ(sh->p_retval[0], 2);
}

// A two-process job in group 3 linked to the session by the shell.
class Job : public Pgrp {
protected:
    void SetUp() override {
        Pgrp::SetUp();
        a = spawn(3, sh);
        b = spawn(4, sh);
        ASSERT_EQ(call_setpgid(sh, 3, 0), 0);
        ASSERT_EQ(call_setpgid(sh, 4, 3), 0);
        job = a->p_pgrp;
    }
    proc* a = nullptr;
    proc* b = nullptr;
    pgrp* job = nullptr;
};

TEST_F(Job, CountsMembersWhoseParentLinksTheSession) {
    EXPECT_EQ(job->pg_jobc, 2);
    EXPECT_EQ(sh->p_pgrp->pg_jobc, 0);  // its parent is in another session
    ASSERT_EQ(call_setpgid(sh, 4, 0), 0);
    EXPECT_EQ(job->pg_jobc, 1);
    EXPECT_EQ(pgfind(4)->pg_jobc, 1);
}

TEST_F(Job, OrphanedWithAStoppedMemberGetsHangupAndContinue) {
    b->p_stat = PSTATE_STOP;
    proc* other = spawn(5, sh);  // in the shell's group: not signalled
    exit_jobc(sh);
    EXPECT_EQ(job->pg_jobc, 0);
    for (proc* p : {a, b}) {
        SCOPED_TRACE(p->p_pid);
        // SIGCONT follows; what it does to a stopped process is the signal code's business.
        EXPECT_TRUE(pending(p, SIGHUP));
    }
    EXPECT_FALSE(pending(other, SIGHUP));
}

TEST_F(Job, NoSignalsWithoutAStoppedMemberOrWhileStillLinked) {
    b->p_stat = PSTATE_STOP;
    // The job's own member a forks a child into the job: no new link, no change.
    proc* c = spawn(5, a);
    EXPECT_EQ(job->pg_jobc, 2);
    // One link of two gone: still not orphaned.
    ASSERT_EQ(call_setpgid(sh, 4, 0), 0);
    EXPECT_EQ(job->pg_jobc, 1);
    EXPECT_FALSE(pending(a, SIGHUP));
    b->p_stat = PSTATE_RUN;
    a->p_stat = PSTATE_RUN;
    exit_jobc(sh);
    EXPECT_EQ(job->pg_jobc, 0);
    EXPECT_FALSE(pending(a, SIGHUP) || pending(c, SIGHUP) || pending(b, SIGHUP));
}

TEST_F(Job, ListingSelectorsAndRecord) {
    sh->p_flag |= P_CTTY;
    t.t_dev = 0x0c00;
    t.t_pgrp = job;
    t.t_session = proc_session(sh);
    proc_session(sh)->s_ttyp = &t;
    strcpy(proc_session(sh)->s_login, "root");
    cred cr0{}, cr7{};
    cr7.cr_uid = 7;
    proc_cred pc0{&cr0}, pc7{&cr7};
    pc7.p_ruid = 8;
    for (proc& p : procs) p.p_cred = &pc0;
    b->p_cred = &pc7;

    pid_list::remove(&procs[0]);  // process 0 is listed but, as in the kernel, never hashed
    auto list = [&](int what, std::vector<int> name, int* error) {
        sysctl_oid oid{};
        oid.oid_number = what;
        std::vector<kinfo_proc> out(8);
        sysctl_req req{};
        req.p = sh;
        req.oldptr = out.data();
        req.oldlen = out.size() * sizeof(kinfo_proc);
        req.oldfunc = sysctl_old_kernel;
        req.newfunc = sysctl_new_kernel;
        *error = sysctl_kern_proc(&oid, name.data(), static_cast<intptr_t>(name.size()), &req);
        out.resize(req.oldidx / sizeof(kinfo_proc));
        return out;
    };
    auto pids_of = [](const std::vector<kinfo_proc>& v) {
        std::vector<int> r;
        for (const kinfo_proc& k : v) r.push_back(k.kp_proc.p_pid);
        std::sort(r.begin(), r.end());
        return r;
    };
    int error = 0;
    EXPECT_EQ(pids_of(list(KERN_PROC_ALL, {}, &error)), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pids_of(list(KERN_PROC_PGRP, {3}, &error)), (std::vector<int>{3, 4}));
    EXPECT_EQ(pids_of(list(KERN_PROC_TTY, {0x0c00}, &error)), (std::vector<int>{2}));
    EXPECT_EQ(pids_of(list(KERN_PROC_UID, {7}, &error)), (std::vector<int>{4}));
    EXPECT_EQ(pids_of(list(KERN_PROC_RUID, {8}, &error)), (std::vector<int>{4}));
    EXPECT_TRUE(list(KERN_PROC_PID, {99}, &error).empty());
    EXPECT_EQ(error, 0);
    list(KERN_PROC_PGRP, {}, &error);
    EXPECT_EQ(error, EINVAL);
    list(KERN_PROC_ALL, {1}, &error);
    EXPECT_EQ(error, EINVAL);
    list(KERN_PROC_PID, {1, 2}, &error);
    EXPECT_EQ(error, EINVAL);
    b->p_stat = PSTATE_NEW;
    EXPECT_EQ(pids_of(list(KERN_PROC_PGRP, {3}, &error)), (std::vector<int>{3}));
    b->p_stat = PSTATE_RUN;

    std::vector<kinfo_proc> shrec = list(KERN_PROC_PID, {2}, &error);
    ASSERT_EQ(shrec.size(), 1u);
    const eproc& e = shrec[0].kp_eproc;
    EXPECT_EQ(memcmp(&shrec[0].kp_proc, sh, sizeof(proc)), 0);
    EXPECT_EQ(e.e_paddr, reinterpret_cast<uintptr_t>(sh));
    EXPECT_EQ(e.e_ppid, 1);
    EXPECT_EQ(e.e_pgid, 2);
    EXPECT_EQ(e.e_tdev, 0x0c00u);
    EXPECT_EQ(e.e_tpgid, 3);
    EXPECT_EQ(e.e_flag, EPROC_SLEADER);
    EXPECT_STREQ(e.e_login, "root");
    std::vector<kinfo_proc> brec = list(KERN_PROC_PID, {4}, &error);
    ASSERT_EQ(brec.size(), 1u);
    EXPECT_EQ(brec[0].kp_eproc.e_jobc, 2);
    EXPECT_EQ(brec[0].kp_eproc.e_tdev, NOUDEV);  // no P_CTTY
    EXPECT_EQ(memcmp(brec[0].kp_eproc.e_ucred, &cr7, sizeof(cr7)), 0);

    t.t_pgrp = nullptr;
    EXPECT_EQ(list(KERN_PROC_PID, {2}, &error)[0].kp_eproc.e_tpgid, NO_PID);

    // Sizing without a buffer: five records.
    sysctl_oid oid{};
    oid.oid_number = KERN_PROC_ALL;
    sysctl_req req{};
    req.oldfunc = sysctl_old_kernel;
    ASSERT_EQ(sysctl_kern_proc(&oid, nullptr, 0, &req), 0);
    EXPECT_EQ(req.oldidx, 5280u);
}

TEST_F(Pgrp, ArgumentCache) {
    proc* c = spawn(3, sh);
    uint32_t inuse = M_PARGS->ks_inuse;
    auto args = [&](proc* caller, pid_t pid, const std::string* in, std::string* out) {
        char buf[300] = {};
        sysctl_req req{};
        req.p = caller;
        req.oldptr = out != nullptr ? buf : nullptr;
        req.oldlen = out != nullptr ? sizeof(buf) : 0;
        req.newptr = in != nullptr ? in->data() : nullptr;
        req.newlen = in != nullptr ? in->size() : 0;
        req.oldfunc = sysctl_old_kernel;
        req.newfunc = sysctl_new_kernel;
        int name = pid;
        int error = sysctl_kern_proc_args(nullptr, &name, 1, &req);
        if (out != nullptr) out->assign(buf, req.oldidx < sizeof(buf) ? req.oldidx : sizeof(buf));
        return error;
    };
    std::string fits(248, 'x'), big(249, 'y'), got;
    EXPECT_EQ(args(c, 3, &fits, nullptr), 0);
    ASSERT_NE(c->p_args, nullptr);
    EXPECT_EQ(args(sh, 3, nullptr, &got), 0);
    EXPECT_EQ(got, fits);
    EXPECT_EQ(args(sh, 3, &fits, nullptr), EPERM);  // only one's own
    EXPECT_EQ(args(c, 3, &big, nullptr), 0);
    EXPECT_EQ(c->p_args, nullptr);
    EXPECT_EQ(args(sh, 3, nullptr, &got), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(args(sh, 99, nullptr, &got), 0);  // no such process: empty
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(M_PARGS->ks_inuse, inuse);
}

TEST_F(Pgrp, LoginNames) {
    cred root{};
    proc_cred pc{&root};
    sh->p_cred = &pc;
    struct Case {
        std::string name;
        int error;
    } cases[] = {{"operator", 0}, {std::string(16, 'n'), 0}, {std::string(17, 'l'), EINVAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setlogin_args s{c.name.c_str()};
        EXPECT_EQ(setlogin(sh, &s), c.error);
    }
    char buf[32];
    memset(buf, 'z', sizeof(buf));
    getlogin_args g{buf, static_cast<u_int>(-1)};
    EXPECT_EQ(getlogin(sh, &g), EINVAL) << "a negative size is refused";
    g.namelen = 1000;  // a large size is clamped to the name's field
    ASSERT_EQ(getlogin(sh, &g), 0);
    EXPECT_EQ(std::string(buf), std::string(16, 'n'));
    EXPECT_EQ(buf[17], 'z');
    cred user{};
    user.cr_uid = 5;
    pc.pc_ucred = &user;
    setlogin_args s{"x"};
    EXPECT_EQ(setlogin(sh, &s), EPERM);
}

}  // namespace
}  // namespace rk
