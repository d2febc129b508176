// The network daemon: a kernel process that runs network software-interrupt handlers at
// process level while they are rate-limited, and throttles itself when interrupt load keeps
// it busy too long. Its bit sets change at splimp (the daemon and interrupt-level producers).
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int NETDAEMON_NISR = 18;          // handlers the daemon serves and counts
constexpr int NETDAEMON_PRIO_ENABLED = 2;   // handlers below this are never deferred
constexpr int NETDAEMON_PRIO_DISABLED = 18;
constexpr int NETDAEMON_LOG_STEP = 500;
constexpr int NETDAEMON_PRI = 50;

extern uint32_t netdaemon_isr;
extern uint32_t netratelimit;
extern int netdaemon_prio;
extern int netdaemon_wchan;
extern int netdaemon_slp;
extern int netdaemon_enabled;
extern int netdaemon_maxrun;
extern uint32_t netdaemon_log_threshold;  // rate-limit count past which the next warning goes out
extern uint32_t netdaemon_stats[NETDAEMON_NISR + 1];  // calls per handler, then rate-limit sleeps
extern const char* const netisrname[NETDAEMON_NISR];

// A producer's request for handler n: to the software interrupt, or to the daemon while n is
// rate-limited.
void netdaemon_schednetisr(int n);

// The process body (never returns) and one pass of its loop: a burst of pending handlers,
// the rate-limit sleep or the wait for work.
[[noreturn]] void netdaemon();
void netdaemon_pass();

// Statistics-clock ticks charged to the daemon's process.
struct proc;
extern proc* netdaemon_proc;
uint64_t netdaemon_proc_ticks();

// net.netdaemon_enabled (the new value, or -1 to leave it) and net.netdaemon_stats (the text,
// cut to len; returns the length it needs).
int sysctl_net_netdaemon_enabled(int value);
u_int sysctl_netdaemon_stats(char* buf, u_int len);

}  // namespace rk
