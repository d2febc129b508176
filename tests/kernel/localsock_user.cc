// Local sockets from user programs: the test program (pairs, descriptor and credential
// passing, the collector, datagrams on paths, refused connections) and the benchmark, each in
// a process with a descriptor table; nothing of theirs may stay behind.
#include "ipc/socketvar.h"
#include "ipc/unpcb.h"
#include "kern/file.h"
#include "kern/filedesc.h"
#include "kern/kern_exit_standin.h"
#include "kern/malloc.h"
#include "kern/proc.h"
#include "kern/resourcevar.h"
#include "kern/signalvar.h"
#include "kern/ucred.h"
#include "ktest.h"
#include "user_run.h"

extern "C" const uint8_t user_image_localsock_test_start[], user_image_localsock_test_end[];
extern "C" const uint8_t user_image_localsock_bench_start[], user_image_localsock_bench_end[];

namespace rk {

namespace {

proc_limits limits;
proc_cred pcred;

void setup(proc* p) {
    for (rlimit& r : limits.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
    limits.pl_rlimit[RLIMIT_NOFILE] = {64, 64};
    limits.p_cpulimit = RLIM_INFINITY;  // a context switch checks it
    pcred = {};
    pcred.pc_ucred = crget();
    pcred.pc_ucred->cr_ngroups = 1;
    pcred.pc_ucred->cr_uidinfo = uifind(0);
    p->p_cred = &pcred;
    p->p_limit = &limits;
    p->p_leader = p;
    p->p_fd = fdinit(p);
}

void teardown(proc* p) {
    fdfree(p);
    crfree(pcred.pc_ucred);
    p->p_cred = nullptr;
    p->p_limit = nullptr;
}

ktest::user_outcome run(const ktest::user_image& prog) {
    ktest::user_run_setup = setup;
    ktest::user_run_teardown = teardown;
    const char* argv[] = {prog.name};
    ktest::user_outcome o = ktest::user_run(prog, argv, 1);
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    return o;
}

}  // namespace

KSCENARIO(user_localsock, STARTUP_CONFIG_HOOKS) {
    ktest::TestCalls calls;
    int files = nfiles, sockets = numopensockets, pcbs = unp_count;
    ktest::user_outcome o = run({"localsock_test", user_image_localsock_test_start, user_image_localsock_test_end});
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the local-socket program passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK_EQ(unp_rights, 0, "no descriptor left in flight");
    KCHECK(nfiles == files && numopensockets == sockets && unp_count == pcbs, "its files, sockets and pcbs are gone");
}

KSCENARIO(user_localsock_bench, STARTUP_CONFIG_HOOKS) {
    ktest::TestCalls calls;
    ktest::user_outcome o = run({"localsock_bench", user_image_localsock_bench_start, user_image_localsock_bench_end});
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the benchmark ran to its end");
}

}  // namespace rk
