// The process record and the process tables. The record is exported byte for byte by the
// process listing, so its layout is a format: every offset is asserted below.
#pragma once

#include "kern/time/callout.h"
#include "kern/support/queue.h"
#include "kern/syscall/sysargs.h"
#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

struct tty;
struct pgrp;
struct session;
struct vnode;
struct proc;
struct sigio;
struct proc_cred;
struct filedesc;
struct proc_stats;
struct proc_limits;
struct vm_object;
struct procsig;
struct vmspace;
struct sysvec;
struct prison;
struct proc_args;
struct trapframe;
struct rusage;
struct knote_entry;
struct net_request;
struct user;

// 128-bit signal set.
struct sigset_t {
    uint32_t bits[4];
};
static_assert(sizeof(sigset_t) == 16);

struct itimerval {
    timeval it_interval;
    timeval it_value;
};
static_assert(sizeof(itimerval) == 16);

struct sigaltstack_t {
    uint32_t ss_sp;  // base
    uint32_t ss_size;
    int32_t ss_flags;
};
static_assert(sizeof(sigaltstack_t) == 12);

// Process states.
constexpr uint8_t PSTATE_NEW = 1;     // being created by fork; skipped by every scan
constexpr uint8_t PSTATE_RUN = 2;     // on a run queue or running
constexpr uint8_t PSTATE_SLEEP = 3;   // sleeping on a wait channel
constexpr uint8_t PSTATE_STOP = 4;    // stopped by a signal or a debugger
constexpr uint8_t PSTATE_ZOMBIE = 5;  // exited, waiting to be reaped

// Process flags.
constexpr uint32_t P_HASLOCKS = 0x1;
constexpr uint32_t P_CTTY = 0x2;  // has a controlling terminal
constexpr uint32_t P_RESIDENT = 0x4;
constexpr uint32_t P_PARENTWAIT = 0x10;
constexpr uint32_t P_PROFILING = 0x20;  // statclock charges its ticks to a histogram
constexpr uint32_t P_SELECTING = 0x40;
constexpr uint32_t P_INTRSLEEP = 0x80;
constexpr uint32_t P_SETID = 0x100;
constexpr uint32_t P_KERNPROC = 0x200;
constexpr uint32_t P_TIMEDOUT = 0x400;
constexpr uint32_t P_TRACED = 0x800;
constexpr uint32_t P_STOPWAITED = 0x1000;
constexpr uint32_t P_EXITING = 0x2000;
constexpr uint32_t P_EXECED = 0x4000;
constexpr uint32_t P_SWAPPING = 0x40000;
constexpr uint32_t P_SWAPINWANTED = 0x80000;
constexpr uint32_t P_KMEMDAEMON = 0x200000;  // inside a daemon's request (kern/support/kmem_share.h)
constexpr uint32_t P_INJAIL = 0x1000000;
constexpr uint32_t P_SAVEDMASK = 0x2000000;
constexpr uint32_t P_ALTSTACK = 0x4000000;
constexpr uint32_t P_EXECUTING = 0x8000000;

// Fork flags (also the rfork argument).
constexpr uint32_t FORK_COPYFD = 0x4;
constexpr uint32_t FORK_NEWPROC = 0x10;
constexpr uint32_t FORK_SHAREMEM = 0x20;
constexpr uint32_t FORK_NOWAIT = 0x40;
constexpr uint32_t FORK_CLEANFD = 0x1000;
constexpr uint32_t FORK_THREAD = 0x2000;
constexpr uint32_t FORK_SHARESIG = 0x4000;
constexpr uint32_t FORK_SIGUSR1 = 0x10000;
constexpr uint32_t FORK_PARENTWAIT = 0x80000000u;

// Accounting flags.
constexpr uint16_t ACCT_FORKED = 0x1;   // forked and not yet executed
constexpr uint16_t ACCT_SUPERUSER = 0x2;
constexpr uint16_t ACCT_CORED = 0x8;
constexpr uint16_t ACCT_SIGNALED = 0x10;

constexpr size_t PROC_COMM_LEN = 16;

struct proc {
    TailqEntry<proc> p_procq;   // run queue or sleep queue
    ListEntry<proc> p_list;     // live list or zombie list
    proc_cred* p_cred;
    filedesc* p_fd;
    proc_stats* p_stats;        // in the u-area
    proc_limits* p_limit;
    vm_object* p_upages_obj;    // the u-area's two pages
    procsig* p_procsig;
    uint32_t p_flag;
    uint8_t p_stat;
    uint8_t p_pad0[3];
    pid_t p_pid;
    ListEntry<proc> p_hash;     // pid hash chain
    ListEntry<proc> p_pglist;   // process group's members
    proc* p_pptr;               // parent
    ListEntry<proc> p_sibling;  // parent's child list
    List<proc, &proc::p_sibling> p_children;  // one pointer: the first child

    // Zeroed by fork from here to p_klist.
    callout_handle p_ithandle;  // real-time interval timer
    pid_t p_oppid;              // parent's pid while traced
    int32_t p_dupfd;            // sideways descriptor
    vmspace* p_vmspace;
    uint32_t p_estcpu;
    int32_t p_cpticks;
    uint32_t p_pctcpu;          // fixed point
    const void* p_wchan;
    const char* p_wmesg;
    uint32_t p_swtime;
    uint32_t p_slptime;
    itimerval p_realtimer;
    uint64_t p_runtime;         // microseconds
    uint64_t p_uu;              // previous user time
    uint64_t p_su;              // previous system time
    uint64_t p_iu;              // previous interrupt time
    uint64_t p_uticks;
    uint64_t p_sticks;
    uint64_t p_iticks;
    int32_t p_traceflag;        // always 0
    vnode* p_tracep;            // always null
    sigset_t p_siglist;         // pending signals
    vnode* p_textvp;
    int8_t p_lock;              // hold count
    uint8_t p_reserved0[2];
    uint8_t p_rqindex;
    net_request* p_rtreq;       // routing-socket request it is serving, or null
    uint32_t p_stops;
    uint32_t p_stype;
    int8_t p_step;
    uint8_t p_pfsflags;
    uint8_t p_pad1[2];
    int32_t p_retval[2];
    sigio* p_sigiolst;
    int32_t p_sigparent;        // signal to the parent at exit
    sigset_t p_oldsigmask;
    int32_t p_sig;              // last signal, for the core file
    uint32_t p_code;            // its trap code
    knote_entry* p_klist;

    // Copied from the parent by fork from here to p_args.
    sigset_t p_sigmask;
    sigaltstack_t p_sigstk;
    uint8_t p_priority;
    uint8_t p_usrpri;
    int8_t p_nice;
    char p_comm[PROC_COMM_LEN + 1];
    pgrp* p_pgrp;
    sysvec* p_sysent;
    uint16_t p_rtprio_type;
    uint16_t p_rtprio_prio;
    prison* p_prison;
    proc_args* p_args;

    user* p_addr;               // u-area: pcb, sigacts, statistics
    trapframe* p_md_regs;       // frame of the current trap or system call
    uint16_t p_xstat;           // wait status, or the stop signal
    uint16_t p_acflag;
    rusage* p_ru;               // exit usage
    uint32_t p_reserved2;
    void* p_aioinfo;
    int32_t p_wakeup;           // thread wake-ups not yet consumed
    proc* p_peers;              // next of the thread group
    proc* p_leader;
    int32_t p_asleep_pri;
    int32_t p_asleep_timo;
    void* p_reserved3;
};

// The exported layout; pointers are 32 bits in the kernel and in the -m32 host build.
static_assert(sizeof(proc) == 408);
static_assert(offsetof(proc, p_cred) == 16);
static_assert(offsetof(proc, p_flag) == 40);
static_assert(offsetof(proc, p_stat) == 44);
static_assert(offsetof(proc, p_pid) == 48);
static_assert(offsetof(proc, p_pptr) == 68);
static_assert(offsetof(proc, p_children) == 80);
static_assert(offsetof(proc, p_ithandle) == 84);
static_assert(offsetof(proc, p_vmspace) == 96);
static_assert(offsetof(proc, p_wchan) == 112);
static_assert(offsetof(proc, p_realtimer) == 128);
static_assert(offsetof(proc, p_runtime) == 144);
static_assert(offsetof(proc, p_uticks) == 176);
static_assert(offsetof(proc, p_siglist) == 208);
static_assert(offsetof(proc, p_textvp) == 224);
static_assert(offsetof(proc, p_rqindex) == 231);
static_assert(offsetof(proc, p_stops) == 236);
static_assert(offsetof(proc, p_step) == 244);
static_assert(offsetof(proc, p_retval) == 248);
static_assert(offsetof(proc, p_sigiolst) == 256);
static_assert(offsetof(proc, p_oldsigmask) == 264);
static_assert(offsetof(proc, p_klist) == 288);
static_assert(offsetof(proc, p_sigmask) == 292);
static_assert(offsetof(proc, p_sigstk) == 308);
static_assert(offsetof(proc, p_priority) == 320);
static_assert(offsetof(proc, p_comm) == 323);
static_assert(offsetof(proc, p_pgrp) == 340);
static_assert(offsetof(proc, p_rtprio_type) == 348);
static_assert(offsetof(proc, p_args) == 356);
static_assert(offsetof(proc, p_addr) == 360);
static_assert(offsetof(proc, p_xstat) == 368);
static_assert(offsetof(proc, p_ru) == 372);
static_assert(offsetof(proc, p_aioinfo) == 380);
static_assert(offsetof(proc, p_wakeup) == 384);
static_assert(offsetof(proc, p_leader) == 392);
static_assert(offsetof(proc, p_asleep_timo) == 400);

// Process groups and sessions (only what the kernel core reads so far; job control fills
// them out).
struct session {
    int s_count;  // groups referring to the session
    proc* s_leader;
    vnode* s_ttyvp;  // controlling terminal's vnode
    tty* s_ttyp;     // controlling terminal
    pid_t s_sid;
    char s_login[20];
};

struct pgrp {
    ListEntry<pgrp> pg_hash;  // group hash chain
    List<proc, &proc::p_pglist> pg_members;
    session* pg_session;
    sigio* pg_sigiolst;
    pid_t pg_id;
    int pg_jobc;
};

inline session* proc_session(const proc* p) { return p->p_pgrp->pg_session; }

using proc_list = List<proc, &proc::p_list>;
using pid_list = List<proc, &proc::p_hash>;
using pgrp_list = List<pgrp, &pgrp::pg_hash>;

constexpr pid_t PID_MAX = 99999;
constexpr pid_t PID_RECYCLE = 100;  // the first pid handed out after a wrap
constexpr int MAXPROC = 276;
constexpr int MAXPROCPERUID = MAXPROC - 1;
constexpr int ESTCPU_WAIT_CAP = 295;

extern proc_list allproc;
extern proc_list zombproc;
extern pid_list* pidhashtbl;
extern u_long pidhash;
extern pgrp_list* pgrphashtbl;
extern u_long pgrphash;
extern int nprocs;
extern int maxproc;
extern int maxprocperuid;
extern pid_t nextpid;
extern pid_t pidchecked;
extern int randompid;
extern proc proc0;
extern proc* initproc;
extern pgrp pgrp0;
extern session session0;

inline pid_list* pidhashhead(pid_t pid) { return &pidhashtbl[static_cast<u_long>(pid) & pidhash]; }
inline pgrp_list* pgrphashhead(pid_t id) { return &pgrphashtbl[static_cast<u_long>(id) & pgrphash]; }

// Process tables (kern_proc.cc).
void procinit();
proc* pfind(pid_t pid);
proc* zpfind(pid_t pid);
pgrp* pgfind(pid_t id);
// Pages of p resident in memory; 0 without an address space.
uint32_t proc_resident_pages(const proc* p);
int inferior(proc* p);
void leavepgrp(proc* p);
void fixjobc(proc* p, pgrp* pg, int entering);
// proc_reparent for a live process, keeping its group's job-control count.
void proc_reparent_jobc(proc* p, proc* parent);
// The next free pid (also not a group or session id), as fork chooses it.
pid_t proc_alloc_pid();

// Fork, exit and wait (kern_fork.cc, kern_exit.cc).
[[nodiscard]] int fork1(proc* p1, uint32_t flags, proc** procp);
// The running process's signal actions back into its u-area once nobody shares them.
void check_sigacts();
// A child that executes a program or exits lets the process that forked it go on.
void parentwait_release(proc* p);
[[noreturn]] void exit1(proc* p, int rv);
// W_EXITCODE: exit value in bits 8-15, the terminating signal in bits 0-6.
constexpr int w_exitcode(int ret, int sig) { return (ret & 0xff) << 8 | sig; }
// The end of a user process: its exit call, a fatal signal, an exec past the point of return.
// A kernel scenario that runs a program by hand catches the end in exit_user_hook, which does
// not return; without one the process goes through exit1.
[[noreturn]] void exit_user(proc* p, int wstatus);
extern void (*exit_user_hook)(proc* p, int wstatus);
// Wait options.
constexpr int WAIT_NOHANG = 1, WAIT_UNTRACED = 2, WAIT_LINUXCLONE = static_cast<int>(0x80000000u);
[[nodiscard]] int wait1(proc* q, wait4_args* uap, int compat);
void proc_reparent(proc* child, proc* parent);

using exitlist_fn = void (*)(proc*);
using forklist_fn = void (*)(proc*, proc*, int);
[[nodiscard]] int at_exit(exitlist_fn fn);
int rm_at_exit(exitlist_fn fn);
[[nodiscard]] int at_fork(forklist_fn fn);
int rm_at_fork(forklist_fn fn);

// Kernel processes (kern_kthread.cc).
struct kproc_desc {
    const char* arg0;          // name
    void (*func)(void*);
    proc** global_procpp;
};
void kproc_start(const void* udata);
[[nodiscard]] int kthread_create(void (*func)(void*), void* arg, proc** newpp, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void kthread_exit(int ecode);
[[nodiscard]] int suspend_kproc(proc* p, int timo);
[[nodiscard]] int resume_kproc(proc* p);
void kproc_suspend_loop(proc* p);

void sess_hold(session* s);
void sess_rele(session* s);  // frees the session with its last reference

}  // namespace rk

#include "machine/globaldata.h"  // curproc
