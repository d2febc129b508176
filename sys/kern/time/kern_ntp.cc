// Clock discipline. The kernel never steps the clock here: offsets are slewed into the
// counter's rate once a second, and a leap second moves the time of day, never the uptime.
#include "kern/time/kern_ntp.h"

#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/syscall/sysargs.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"

namespace rk {

int64_t time_offset, time_freq, time_adj;
int32_t time_tick;
int32_t time_status = STA_UNSYNC;
int32_t time_state = TIME_OK;
int32_t time_maxerror = MAXPHASE / 1000, time_esterror = MAXPHASE / 1000;
int32_t time_constant;
int32_t time_precision = 1;
int32_t time_reftime;

namespace {

// Arithmetic right shift of a signed value, rounding toward zero as the negated form does.
int64_t sshift(int64_t v, int n) { return v < 0 ? -((-v) >> n) : v >> n; }

int64_t clamp64(int64_t v, int64_t lim) { return v > lim ? lim : v < -lim ? -lim : v; }

}  // namespace

int ntp_state() {
    int32_t s = time_status;
    if ((s & (STA_UNSYNC | STA_CLOCKERR)) != 0 ||
        ((s & (STA_PPSFREQ | STA_PPSTIME)) != 0 && (s & STA_PPSSIGNAL) == 0) ||
        ((s & STA_PPSTIME) != 0 && (s & STA_PPSJITTER) != 0) ||
        ((s & STA_PPSFREQ) != 0 && (s & (STA_PPSWANDER | STA_PPSERROR)) != 0))
        return TIME_ERROR;
    return time_state;
}

void hardupdate(int64_t offset) {
    if ((time_status & STA_PLL) == 0) return;
    offset = clamp64(offset, MAXPHASE);
    if ((time_status & (STA_PPSSIGNAL | STA_PPSTIME)) != (STA_PPSSIGNAL | STA_PPSTIME))
        time_offset = offset * (int64_t{1} << 32);
    if ((time_status & (STA_PPSSIGNAL | STA_PPSFREQ)) == (STA_PPSSIGNAL | STA_PPSFREQ)) {
        time_reftime = static_cast<int32_t>(time_second);
        return;
    }
    if ((time_status & STA_FREQHOLD) != 0 || time_reftime == 0) time_reftime = static_cast<int32_t>(time_second);
    int64_t m = static_cast<int64_t>(time_second) - time_reftime;
    // Hours after the last update the product leaves 64 bits: it saturates instead, and the
    // clamp below makes it the largest correction either way.
    int64_t step;
    if (__builtin_mul_overflow(sshift(offset * (int64_t{1} << 32), 2 * (time_constant + 6)), m, &step))
        step = (offset < 0) == (m < 0) ? 2 * (MAXFREQ << 32) : -2 * (MAXFREQ << 32);
    time_freq += clamp64(step, 2 * (MAXFREQ << 32));
    time_status &= ~STA_MODE;
    if (m >= 256 && ((time_status & STA_FLL) != 0 || m > 2048)) {
        time_freq += sshift((offset * 16 / m) * (int64_t{1} << 32), 6);
        time_status |= STA_MODE;
    }
    time_reftime = static_cast<int32_t>(time_second);
    time_freq = clamp64(time_freq, MAXFREQ << 32);
}

int ntp_adjtime(proc* p, ntp_adjtime_args* uap) {
    timex ntv;
    if (int error = copyin(uap->tp, &ntv, sizeof ntv); error != 0) return error;
    if (ntv.modes != 0) {
        if (int error = suser(p); error != 0) return error;
    }
    {
        SplGuard g(splclock);
        uint32_t modes = ntv.modes;
        if (modes & MOD_FREQUENCY) {
            int64_t f = (static_cast<int64_t>(ntv.freq) * 1000) >> 16;
            time_freq = clamp64(f, MAXFREQ) * (int64_t{1} << 32);
        }
        if (modes & MOD_MAXERROR) time_maxerror = ntv.maxerror;
        if (modes & MOD_ESTERROR) time_esterror = ntv.esterror;
        if (modes & MOD_STATUS) time_status = (time_status & STA_RONLY) | (ntv.status & ~STA_RONLY);
        if (modes & MOD_TIMECONST) time_constant = ntv.constant < 0 ? 0 : ntv.constant > MAXTC ? MAXTC : ntv.constant;
        if (modes & MOD_NANO) time_status |= STA_NANO;
        if (modes & MOD_MICRO) time_status &= ~STA_NANO;
        if (modes & MOD_CLKB) time_status |= STA_CLK;
        if (modes & MOD_CLKA) time_status &= ~STA_CLK;
        if (modes & MOD_OFFSET)
            hardupdate((time_status & STA_NANO) != 0 ? int64_t{ntv.offset} : int64_t{ntv.offset} * 1000);

        bool nano = (time_status & STA_NANO) != 0;
        int64_t off = sshift(time_offset, 32);
        ntv.offset = static_cast<int32_t>(nano ? off : off / 1000);
        ntv.freq = static_cast<int32_t>(sshift(time_freq / 1000, 16));
        ntv.maxerror = time_maxerror;
        ntv.esterror = time_esterror;
        ntv.status = time_status;
        ntv.constant = time_constant;
        ntv.precision = nano ? time_precision : time_precision / 1000;
        ntv.tolerance = static_cast<int32_t>(MAXFREQ * 65);
    }
    if (int error = copyout(&ntv, uap->tp, sizeof ntv); error != 0) return error;
    p->p_retval[0] = ntp_state();
    return 0;
}

void ntp_update_second(struct timecounter* tc) {
    // Grows by 500 us a second without bound otherwise: 49 days would wrap it negative.
    if (time_maxerror <= INT32_MAX - MAXFREQ / 1000) time_maxerror += MAXFREQ / 1000;
    else time_maxerror = INT32_MAX;
    // A leap second repeats or skips a second of the time of day; the uptime runs on.
    uint32_t sec = tc->tc_offset_sec;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS) time_state = TIME_INS;
        else if (time_status & STA_DEL) time_state = TIME_DEL;
        break;
    case TIME_INS:
        if ((time_status & STA_INS) == 0) time_state = TIME_OK;
        else if (sec % 86400 == 0) {
            boottime.tv_sec--;
            time_state = TIME_OOP;
        }
        break;
    case TIME_DEL:
        if ((time_status & STA_DEL) == 0) time_state = TIME_OK;
        else if ((sec + 1) % 86400 == 0) {
            boottime.tv_sec++;
            time_state = TIME_WAIT;
        }
        break;
    case TIME_OOP: time_state = TIME_WAIT; break;
    case TIME_WAIT:
        if ((time_status & (STA_INS | STA_DEL)) == 0) time_state = TIME_OK;
        break;
    }
    time_adj = sshift(time_offset, time_constant + 4);
    time_offset -= time_adj;
    time_adj += time_freq;
    tc->tc_adjustment = time_adj;
}

void ntp_init(void*) {
    time_tick = static_cast<int32_t>(1000000000 / hz);
    time_offset = 0;
    time_freq = 0;
}
SYSINIT(ntpclocks, STARTUP_CLOCKS, STARTUP_ORDER_MIDDLE, ntp_init, nullptr);

namespace {

int ntp_sysctl(SYSCTL_HANDLER_ARGS) {
    timespec ts;
    nanotime(&ts);
    ntptimeval ntv = {static_cast<int32_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), time_maxerror, time_esterror,
                      ntp_state()};
    return sysctl_handle_opaque(oidp, &ntv, sizeof ntv, req);
}

}  // namespace

SYSCTL_NODE(_kern, OID_AUTO, ntp_pll, CTLFLAG_RW, nullptr);
SYSCTL_PROC(_kern_ntp_pll, OID_AUTO, gettime, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, ntp_sysctl, "S,ntptimeval");

}  // namespace rk
