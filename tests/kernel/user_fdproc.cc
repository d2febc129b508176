// The process most user programs run in: a superuser credential, an open-file limit of 64
// and a descriptor table with one open file on descriptor 0. One program at a time.
#include "kern/cred/ucred.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "user_run.h"

namespace rk::ktest {

namespace {
proc_limits limits;
proc_cred cred;
}  // namespace

void fd_process_setup(proc* p) {
    for (rlimit& r : limits.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
    limits.pl_rlimit[RLIMIT_NOFILE] = {64, 64};
    limits.p_cpulimit = RLIM_INFINITY;  // a context switch checks it
    cred.pc_ucred = crget();
    p->p_cred = &cred;
    p->p_limit = &limits;
    p->p_leader = p;
    p->p_fd = fdinit(p);
    file* fp;
    int fd;
    if (falloc(p, &fp, &fd) == 0) fp->f_flag = FREAD | FWRITE;
}

void fd_process_teardown(proc* p) {
    fdfree(p);
    crfree(cred.pc_ucred);
    p->p_cred = nullptr;
    p->p_limit = nullptr;
}

}  // namespace rk::ktest
