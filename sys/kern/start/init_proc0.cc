// Process 0 and process 1: the static records of process 0 built at start-up, and the fork
// of process 1, which waits for program execution.
#include "kern/cred/ucred.h"
#include "kern/exec/imgact.h"
#include "kern/fd/filedesc.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/systm.h"
#include "machine/md_proc.h"
#include "machine/user.h"
#include "vm/map/vm_vmspace.h"
#include "vm/page/vm_page.h"

namespace rk {

proc proc0;
pgrp pgrp0;
session session0;
procsig procsig0;
static proc_cred cred0;
static filedesc filedesc0;
static proc_limits limit0;
static vmspace vmspace0;
extern void* init_framep;
extern int maxfiles;

static void proc0_limits() {
    for (rlimit& r : limit0.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
    limit0.pl_rlimit[RLIMIT_NOFILE] = {maxfiles, maxfiles};
    limit0.pl_rlimit[RLIMIT_NPROC] = {maxproc, maxproc};
    int64_t mem = static_cast<int64_t>(cnt.v_free_count) * PAGE_SIZE;
    limit0.pl_rlimit[RLIMIT_RSS].rlim_max = mem;
    limit0.pl_rlimit[RLIMIT_MEMLOCK] = {mem / 3, mem};
    limit0.p_cpulimit = RLIM_INFINITY;
    limit0.p_refcnt = 1;
}

static void proc0_groups(proc* p) {
    pgrp0.pg_members.init();
    pgrp0.pg_members.insert_head(p);
    pgrp0.pg_session = &session0;
    pgrp0.pg_id = 0;
    pgrphashhead(0)->insert_head(&pgrp0);
    session0.s_count = 1;
    session0.s_leader = p;
    p->p_pgrp = &pgrp0;
}

void proc0_init(void*) {
    proc* p = &proc0;
    procinit();
    sleepinit();
    allproc.insert_head(p);
    proc0_groups(p);
    p->p_flag = P_RESIDENT | P_KERNPROC;
    p->p_stat = PSTATE_RUN;
    p->p_nice = 0;
    p->p_rtprio_type = RTP_PRIO_NORMAL;
    p->p_rtprio_prio = 0;
    p->p_peers = nullptr;
    p->p_leader = p;
    strlcpy(p->p_comm, "swapper", sizeof p->p_comm);

    cred0.p_refcnt = 1;
    cred0.p_uidinfo = uifind(0);
    cred0.pc_ucred = crget();
    cred0.pc_ucred->cr_ngroups = 1;
    cred0.pc_ucred->cr_uidinfo = uifind(0);
    p->p_cred = &cred0;

    p->p_addr = proc0_uarea();
    procsig0.ps_refcnt = 1;
    procsig0.ps_sigacts = &p->p_addr->u_sigacts;
    p->p_procsig = &procsig0;
    fdinit_builtin(&filedesc0);
    filedesc0.fd_refcnt = 1;
    p->p_fd = &filedesc0;
    proc0_limits();
    p->p_limit = &limit0;

    vmspace0.vm_refcnt = 1;
    pmap_pinit0(&vmspace0.vm_pmap);
    vm_map_init(&vmspace0.vm_map, 0, VM_MAXUSER_ADDRESS);
    vmspace0.vm_map.pmap = &vmspace0.vm_pmap;
    p->p_vmspace = &vmspace0;
    p->p_md_regs = static_cast<trapframe*>(init_framep);
    p->p_stats = &p->p_addr->u_stats;
    p->p_usrpri = PUSER;
    p->p_priority = PUSER;
    curproc = p;
    curpcb = &p->p_addr->u_pcb;
    (void)chgproccnt(cred0.p_uidinfo, 1, 0);
}
SYSINIT(p0init, STARTUP_PROC0, STARTUP_ORDER_FIRST, proc0_init, nullptr);

void proc0_post(void*) {
    microtime(&proc0.p_stats->p_start);
    proc0.p_runtime = 0;
    microuptime(&switchtime);
    switchticks = ticks;
    siginit(&proc0);
}
SYSINIT(p0post, STARTUP_PROC0_POST, STARTUP_ORDER_FIRST, proc0_post, nullptr);

void create_init(void*) {
    if (int error = fork1(&proc0, FORK_COPYFD | FORK_NEWPROC, &initproc); error != 0)
        panic("cannot fork init: %d\n", error);
    initproc->p_flag |= P_RESIDENT | P_KERNPROC;
    strlcpy(initproc->p_comm, "init", sizeof initproc->p_comm);
    cpu_set_fork_handler(initproc, start_init, nullptr);  // executes /sbin/init (init_exec.cc)
}
SYSINIT(init, STARTUP_INIT, STARTUP_ORDER_FIRST, create_init, nullptr);

}  // namespace rk
