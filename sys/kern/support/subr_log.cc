// The log device: hands the message buffer's unread text to its one reader and tells the
// reader, pollers and the signal owner when new text arrived, a few times a second.
#include "kern/support/log.h"
#include "kern/fd/filio.h"
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/support/msgbuf.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"

namespace rk {

int log_open;
log_softc logsoftc;
int log_wakeups_per_second = 5;

cdevsw log_cdevsw = {
    logopen, logclose, logread, nowrite, logioctl, logpoll, nommap,
    nullptr, "log", 7, nodump, nullptr, 0, -1,
};

// Text goes to the reader through a chunk on the stack: the ring is only touched at
// splhigh, the copy to the reader happens at the caller's level.
constexpr uint32_t LOG_CHUNK = 128;

static int log_interval() { return hz / log_wakeups_per_second; }

int log_set_wakeups_per_second(int value) {
    if (value <= 0) return EINVAL;
    log_wakeups_per_second = value;
    return 0;
}

static int sysctl_kern_log_wakeups(SYSCTL_HANDLER_ARGS) {
    return sysctl_int_through(oidp, log_wakeups_per_second, req, log_set_wakeups_per_second);
}
SYSCTL_PROC(_kern, OID_AUTO, log_wakeups_per_second, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_log_wakeups,
            "I");

int logopen(specinfo*, int, int, proc* p) {
    if (log_open) return EBUSY;
    log_open = 1;
    callout_init(&logsoftc.sc_callout);
    // A reader whose process cannot be signalled still reads: only the signal is lost.
    (void)fsetown(p != nullptr ? p->p_pid : 0, &logsoftc.sc_sigio);
    callout_reset(&logsoftc.sc_callout, log_interval(), logtimeout, nullptr);
    return 0;
}

int logclose(specinfo*, int, int, proc*) {
    callout_stop(&logsoftc.sc_callout);
    log_open = 0;
    logsoftc.sc_state = 0;
    funsetown(logsoftc.sc_sigio);
    return 0;
}

int logread(specinfo*, uio* uio, int flags) {
    msgbuf* mbp = msgbufp;
    {
        SplGuard g(splhigh);
        while (mbp->msg_bufr == mbp->msg_bufx) {
            if (flags & IO_NDELAY) return EWOULDBLOCK;
            logsoftc.sc_state |= LOG_RDWAIT;
            if (int error = tsleep(mbp, LOG_RDPRI | PCATCH, "klog", 0)) return error;
        }
        logsoftc.sc_state &= ~LOG_RDWAIT;
    }

    char chunk[LOG_CHUNK];
    while (uio->uio_resid > 0) {
        uint32_t r, n;
        {
            SplGuard g(splhigh);
            r = mbp->msg_bufr;
            uint32_t x = mbp->msg_bufx;
            n = x >= r ? x - r : mbp->msg_size - r;  // up to the write index or the ring's end
            n = min(min(n, LOG_CHUNK), static_cast<uint32_t>(uio->uio_resid));
            if (n == 0) break;
            memcpy(chunk, msgbuf_text(mbp) + r, n);
        }
        if (int error = uiomove(chunk, static_cast<int>(n), uio)) return error;
        SplGuard g(splhigh);
        // Writers that filled the ring meanwhile pushed the read index on; past our chunk
        // theirs is the right one.
        uint32_t pushed = (mbp->msg_bufr + mbp->msg_size - r) % mbp->msg_size;
        if (pushed < n) mbp->msg_bufr = (r + n) % mbp->msg_size;
    }
    return 0;
}

int logpoll(specinfo*, int events, proc* p) {
    int revents = 0;
    SplGuard g(splhigh);
    if (events & (POLLIN | POLLRDNORM)) {
        if (msgbufp->msg_bufr != msgbufp->msg_bufx)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(p, &logsoftc.sc_selp);
    }
    return revents;
}

void logtimeout(void*) {
    if (!log_open) return;
    if (msgbuftrigger) {
        msgbuftrigger = 0;
        selwakeup(&logsoftc.sc_selp);
        if ((logsoftc.sc_state & LOG_ASYNC) && logsoftc.sc_sigio != nullptr)
            pgsigio(logsoftc.sc_sigio, SIGIO, 0);
        if (logsoftc.sc_state & LOG_RDWAIT) {
            wakeup(msgbufp);
            logsoftc.sc_state &= ~LOG_RDWAIT;
        }
    }
    callout_reset(&logsoftc.sc_callout, log_interval(), logtimeout, nullptr);
}

int logioctl(specinfo*, u_long cmd, caddr_t data, int, proc*) {
    auto* arg = reinterpret_cast<int*>(data);
    switch (cmd) {
    case FIONREAD: {
        SplGuard g(splhigh);
        *arg = static_cast<int>(msgbuf_unread(msgbufp));
        return 0;
    }
    case FIONBIO:
        return 0;
    case FIOASYNC:
        if (*arg)
            logsoftc.sc_state |= LOG_ASYNC;
        else
            logsoftc.sc_state &= ~LOG_ASYNC;
        return 0;
    case FIOSETOWN:
        return fsetown(*arg, &logsoftc.sc_sigio);
    case FIOGETOWN:
        *arg = fgetown(logsoftc.sc_sigio);
        return 0;
    case TIOCSPGRP:
        return fsetown(-*arg, &logsoftc.sc_sigio);
    case TIOCGPGRP:
        *arg = -fgetown(logsoftc.sc_sigio);
        return 0;
    default:
        return ENOTTY;
    }
}

void log_drvinit(void*) {
    if (int error = cdevsw_add(&log_cdevsw); error != 0) {
        printf("log: device switch entry not added (error %d)\n", error);
        return;
    }
    make_dev(&log_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "klog");
}
SYSINIT(logdev, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + 7, log_drvinit, nullptr);

}  // namespace rk
