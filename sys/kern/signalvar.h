// Signal state of a process and the signal calls the rest of the kernel makes. The calls
// are served by kern_sig_standin.cc until signal delivery lands.
#pragma once

#include "kern/proc.h"
#include "kern/sigio.h"

#ifdef RK_HOST
#include <csignal>
#undef SIGHUP
#undef SIGILL
#undef SIGFPE
#undef SIGSEGV
#undef SIGSTOP
#undef SIGCHLD
#undef SIGXCPU
#undef SIGUSR1
#undef NSIG
#undef SIGSYS
#endif

namespace rk {

constexpr int SIGHUP = 1;
constexpr int SIGILL = 4;
constexpr int SIGFPE = 8;
constexpr int SIGSEGV = 11;
constexpr int SIGSYS = 12;
constexpr int SIGSTOP = 17;
constexpr int SIGCHLD = 20;
constexpr int SIGXCPU = 24;
constexpr int SIGUSR1 = 30;
constexpr int NSIG = 128;

inline uint32_t sigmask_bit(int sig) { return 1u << ((sig - 1) & 31); }
inline int sigword(int sig) { return (sig - 1) >> 5; }
inline void sigaddset(sigset_t* s, int sig) { s->bits[sigword(sig)] |= sigmask_bit(sig); }
inline void sigdelset(sigset_t* s, int sig) { s->bits[sigword(sig)] &= ~sigmask_bit(sig); }
inline bool sigismember(const sigset_t* s, int sig) { return (s->bits[sigword(sig)] & sigmask_bit(sig)) != 0; }
inline void sigemptyset(sigset_t* s) { *s = {}; }
inline bool sigisempty(const sigset_t* s) { return (s->bits[0] | s->bits[1] | s->bits[2] | s->bits[3]) == 0; }

// Signal actions; they live in the u-area (or in a separate copy while shared).
constexpr size_t SIGACTS_SIZE = 2672;
struct sigacts {
    uint8_t ps_raw[SIGACTS_SIZE];  // the action tables; laid out by signal delivery
};
static_assert(sizeof(sigacts) == SIGACTS_SIZE);

constexpr int PS_NOCLDWAIT = 0x1;  // exiting children go to process 1, no zombies

struct procsig {
    sigset_t ps_sigignore;
    sigset_t ps_sigcatch;
    int32_t ps_flag;
    sigacts* ps_sigacts;
    int32_t ps_refcnt;
};
static_assert(sizeof(procsig) == 44);

// Posts sig to p.
void psignal(proc* p, int sig);
// A signal caused by a trap of the running process: code is the trap code kept for it.
void trapsignal(proc* p, int sig, u_long code);
void pgsignal(pgrp* pg, int sig, int checkctty);
// The next signal to take, 0 for none.
int issignal(proc* p);
int CURSIG(proc* p);
void postsig(int sig);
[[noreturn]] void sigexit(proc* p, int sig);
void killproc(proc* p, const char* why);
void siginit(proc* p);
// Whether sig interrupts system calls of p (EINTR) instead of restarting them.
bool sig_interrupts(proc* p, int sig);

// Program execution: caught signals back to their defaults, no alternate stack.
void execsigs(proc* p);
// The user registers of a freshly executed program.
void setregs(proc* p, u_long entry, u_long stack, u_long ps_strings);

}  // namespace rk
