// The log device "klog": one reader (the system log daemon) reads the message buffer.
#pragma once

#include "kern/time/callout.h"
#include "kern/conf/conf.h"
#include "kern/event/select.h"
#include "kern/sig/sigio.h"

namespace rk {

struct log_softc {
    int sc_state;
    select_info sc_selp;  // process selecting on the device
    sigio* sc_sigio;      // owner of SIGIO
    callout sc_callout;   // periodic check for new text
};

enum : int {
    LOG_ASYNC = 0x4,   // send SIGIO when text arrives
    LOG_RDWAIT = 0x8,  // a reader sleeps on msgbufp
};

constexpr int LOG_RDPRI = 23;  // sleep priority of a waiting reader

extern int log_open;
extern log_softc logsoftc;
extern int log_wakeups_per_second;  // kern.log_wakeups_per_second
extern cdevsw log_cdevsw;

// Setter behind kern.log_wakeups_per_second: the check interval is hz / value, so only
// positive values are taken (EINVAL otherwise).
[[nodiscard]] int log_set_wakeups_per_second(int value);

[[nodiscard]] int logopen(specinfo* dev, int flags, int mode, proc* p);
[[nodiscard]] int logclose(specinfo* dev, int flags, int mode, proc* p);
[[nodiscard]] int logread(specinfo* dev, uio* uio, int flags);
[[nodiscard]] int logioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p);
int logpoll(specinfo* dev, int events, proc* p);
void logtimeout(void* arg);
void log_drvinit(void* unused);

}  // namespace rk
