// Signal state of a process, the action tables and the signal calls the rest of the kernel
// makes. Sets and actions change at splhigh: psignal runs from interrupt handlers.
#pragma once

#include "kern/proc/proc.h"
#include "kern/sig/sigio.h"

#ifdef RK_HOST
#include <csignal>
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGABRT
#undef SIGEMT
#undef SIGFPE
#undef SIGSEGV
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGURG
#undef SIGSTOP
#undef SIGTSTP
#undef SIGCONT
#undef SIGCHLD
#undef SIGTTIN
#undef SIGTTOU
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGWINCH
#undef SIGINFO
#undef SIGUSR1
#undef SIGUSR2
#undef NSIG
#undef SIG_DFL
#undef SIG_IGN
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_RESETHAND
#undef SA_NOCLDSTOP
#undef SA_NODEFER
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#endif

namespace rk {

struct vnode;

constexpr int SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGABRT = 6, SIGEMT = 7, SIGFPE = 8,
              SIGSEGV = 11, SIGSYS = 12, SIGPIPE = 13, SIGALRM = 14, SIGTERM = 15,
              SIGSTOP = 17, SIGTSTP = 18, SIGCONT = 19, SIGCHLD = 20, SIGTTIN = 21, SIGTTOU = 22,
              SIGXCPU = 24, SIGXFSZ = 25, SIGVTALRM = 26, SIGPROF = 27, SIGWINCH = 28, SIGINFO = 29,
              SIGUSR1 = 30, SIGUSR2 = 31;
constexpr int NSIG = 128;   // signals are 1..NSIG
constexpr int NSIG_OLD = 31;  // the old interfaces and the property table stop here

inline uint32_t sigmask_bit(int sig) { return 1u << ((sig - 1) & 31); }
inline int sigword(int sig) { return (sig - 1) >> 5; }
inline void sigaddset(sigset_t* s, int sig) { s->bits[sigword(sig)] |= sigmask_bit(sig); }
inline void sigdelset(sigset_t* s, int sig) { s->bits[sigword(sig)] &= ~sigmask_bit(sig); }
inline bool sigismember(const sigset_t* s, int sig) { return (s->bits[sigword(sig)] & sigmask_bit(sig)) != 0; }
inline void sigemptyset(sigset_t* s) { *s = {}; }
inline bool sigisempty(const sigset_t* s) { return (s->bits[0] | s->bits[1] | s->bits[2] | s->bits[3]) == 0; }
inline bool sig_valid(int sig) { return sig > 0 && sig <= NSIG; }

// The stop signals, which a continue signal cancels.
constexpr int stop_signals[] = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

// SIGKILL and SIGSTOP can be neither caught, ignored nor blocked.
constexpr uint32_t SIG_CANTMASK_W0 = ~((1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
static_assert(SIG_CANTMASK_W0 == 0xfffefeffu);
inline void sig_cantmask(sigset_t* s) { s->bits[0] &= SIG_CANTMASK_W0; }

// Handler values besides user addresses.
constexpr uint32_t SIG_DFL = 0, SIG_IGN = 1;

// Signal actions; in the owner's u-area, or a separate copy while shared.
struct sigacts {
    uint32_t ps_sigact[NSIG];      // handler per signal
    sigset_t ps_catchmask[NSIG];   // added to the mask while the handler runs
    sigset_t ps_sigonstack;
    sigset_t ps_sigintr;           // interrupt system calls instead of restarting them
    sigset_t ps_sigreset;          // revert to default when caught
    sigset_t ps_signodefer;
    sigset_t ps_siginfo;           // the handler wants the extended arguments
    sigset_t ps_osigset;           // installed through an old interface: the old frame
    sigset_t ps_usertramp;         // kept, never set
};
constexpr size_t SIGACTS_SIZE = 2672;
static_assert(sizeof(sigacts) == SIGACTS_SIZE);

constexpr int PS_NOCLDWAIT = 0x1;  // exiting children go to process 1, no zombies
constexpr int PS_NOCLDSTOP = 0x2;  // no SIGCHLD when a child stops

struct procsig {
    sigset_t ps_sigignore;
    sigset_t ps_sigcatch;
    int32_t ps_flag;
    sigacts* ps_sigacts;
    int32_t ps_refcnt;
};
static_assert(sizeof(procsig) == 44);

// Default properties of signals 1..31 (none above).
constexpr int SA_KILL = 0x01, SA_CORE = 0x02, SA_STOP = 0x04, SA_TTYSTOP = 0x08, SA_IGNORE = 0x10,
              SA_CONT = 0x20;
extern const uint8_t sigproptbl[NSIG_OLD];
inline int sigprop(int sig) { return sig > 0 && sig <= NSIG_OLD ? sigproptbl[sig - 1] : 0; }

// Handler flags of sigaction.
constexpr int SA_ONSTACK = 0x1, SA_RESTART = 0x2, SA_RESETHAND = 0x4, SA_NOCLDSTOP = 0x8,
              SA_NODEFER = 0x10, SA_NOCLDWAIT = 0x20, SA_SIGINFO = 0x40;
constexpr int SV_INTERRUPT = 0x2;  // osigvec's flag 2

// User records.
struct sigaction_rec {
    uint32_t sa_func;
    int32_t sa_flags;
    sigset_t sa_mask;
};
static_assert(sizeof(sigaction_rec) == 24);
struct osigaction_rec {
    uint32_t sa_func;
    uint32_t sa_mask;
    int32_t sa_flags;
};
static_assert(sizeof(osigaction_rec) == 12);
struct osigstack_rec {
    uint32_t ss_sp;
    int32_t ss_onstack;
};
static_assert(sizeof(osigstack_rec) == 8);

// Alternate-stack flags.
constexpr int SS_ONSTACK = 0x1, SS_DISABLE = 0x4;
constexpr uint32_t MINSIGSTKSZ = 8192;

constexpr int SIG_BLOCK = 1, SIG_UNBLOCK = 2, SIG_SETMASK = 3;

// Event-note hints.
constexpr uint32_t NOTE_SIGNAL = 0x08000000, NOTE_COREDUMP = 0x10000000;

inline sigacts* p_sigacts(const proc* p) { return p->p_procsig->ps_sigacts; }

// Posting (kern_sig.cc).
void psignal(proc* p, int sig);
void pgsignal(pgrp* pg, int sig, int checkctty);
void gsignal(pid_t pgid, int sig);
// A signal caused by a trap of the running process: code is the trap code kept for it.
void trapsignal(proc* p, int sig, u_long code);
void killproc(proc* p, const char* why);
// Sends sig (0: permission only) to group pgid (0: the caller's) or to everybody.
[[nodiscard]] int killpg1(proc* cp, int sig, pid_t pgid, bool all);

// Taking (kern_sig_take.cc).
// The next signal to act on, 0 for none; may stop the process.
int issignal(proc* p);
// Whether something is pending and either unmasked or the process is traced (no side effect).
bool signal_waits(const proc* p);
// issignal when a signal waits.
int CURSIG(proc* p);
void postsig(int sig);
// Runs sig's handler: the handler's mask and resets applied, then the machine's frame with
// restore as the mask to return to.
void sig_deliver(proc* p, int sig, const sigset_t* restore, u_long code);
[[noreturn]] void sigexit(proc* p, int sig);
void stop(proc* p);
// The effective uid, -1 without a credential.
int proc_euid(const proc* p);
void log_sigexit(proc* p, int sig, bool cored);
// Whether sig interrupts system calls of p (EINTR) instead of restarting them.
bool sig_interrupts(proc* p, int sig);

// Actions (kern_sig_action.cc).
[[nodiscard]] int do_sigaction(proc* p, int sig, const sigaction_rec* act, sigaction_rec* oact, bool old);
[[nodiscard]] int do_sigprocmask(proc* p, int how, const sigset_t* set, sigset_t* oset, bool old);
void siginit(proc* p);
void execsigs(proc* p);

// Core files (kern_sig_core.cc). The core writer belongs to the executable format (the
// process's sysvec; the hook overrides it); without one a dump ends in ENOSYS.
using coredump_fn = int (*)(proc* p, vnode* vp, int64_t limit);
extern coredump_fn sv_coredump_hook;
// Creating a core file by name: 0 created (then *vpp is the open file, locked until the close
// hook), or an error (EEXIST with exclusive). Installed by the file layer; null: no file can be
// created.
using core_vn_open_fn = int (*)(const char* name, bool exclusive, vnode** vpp);
using core_vn_close_fn = int (*)(vnode* vp);
extern core_vn_open_fn core_vn_open_hook;
extern core_vn_close_fn core_vn_close_hook;
[[nodiscard]] int coredump(proc* p);
// The core-file name for a process (kern.corefile expanded); malloc'ed M_TEMP, or null.
char* expand_name(const char* name, uid_t uid, proc* p);
extern char corefilename[1025];
extern int logsigexit, do_coredump, sugid_coredump, num_cores;

// Machine side (sig_machdep.cc): frames on the user stack and back.
void sendsig(uint32_t handler, int sig, const sigset_t* mask, u_long code);
// Program execution: caught signals back to their defaults, no alternate stack (above), and
// the user registers of a freshly executed program.
void setregs(proc* p, u_long entry, u_long stack, u_long ps_strings);

}  // namespace rk
