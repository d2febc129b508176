// Identities, limits and host names from a user program: the process gets a root identity,
// limits and statistics, and the program checks the calls' rules from user mode.
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/cred/ucred.h"
#include "ktest.h"
#include "user_run.h"


namespace rk {

namespace {

proc_stats ident_stats;

void give_identity(proc* p) {
    p->p_cred = static_cast<proc_cred*>(malloc(sizeof(proc_cred), M_SUBPROC, M_WAITOK | M_ZERO));
    p->p_cred->p_refcnt = 1;
    p->p_cred->p_uidinfo = uifind(0);
    (void)chgproccnt(p->p_cred->p_uidinfo, 1, 0);
    p->p_cred->pc_ucred = crget();
    p->p_cred->pc_ucred->cr_ngroups = 1;
    p->p_cred->pc_ucred->cr_uidinfo = uifind(0);
    p->p_limit = static_cast<proc_limits*>(malloc(sizeof(proc_limits), M_SUBPROC, M_WAITOK | M_ZERO));
    for (rlimit& r : p->p_limit->pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
    p->p_limit->pl_rlimit[RLIMIT_NOFILE] = {64, 64};
    p->p_limit->p_cpulimit = RLIM_INFINITY;
    p->p_limit->p_refcnt = 1;
    p->p_stats = &ident_stats;
}

void take_identity(proc* p) {
    proc_cred* pc = p->p_cred;
    (void)chgproccnt(pc->p_uidinfo, -1, 0);
    uifree(pc->p_uidinfo);
    crfree(pc->pc_ucred);
    free(pc, M_SUBPROC);
    limfree(p->p_limit);
    p->p_cred = nullptr;
    p->p_limit = nullptr;
}

}  // namespace

KSCENARIO(user_ident, STARTUP_ROOT_FDTAB) {
    const ktest::user_image img = {"ident_test"};
    const char* argv[] = {"ident_test"};
    ktest::TestCalls calls;
    uihashinit();  // made by the process tables at start-up: before counting, in any case
    uint32_t creds_before = M_CRED->ks_inuse, uids_before = M_UIDINFO->ks_inuse;
    ktest::user_run_setup = give_identity;
    ktest::user_run_teardown = take_identity;
    ktest::user_outcome o = ktest::user_run(img, argv, 1);
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    KCHECK_EQ(o.wstatus, 0, "the identity program passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK_EQ(M_CRED->ks_inuse, creds_before, "no credential left behind");
    KCHECK_EQ(M_UIDINFO->ks_inuse, uids_before, "no uid record left behind");
}

}  // namespace rk
