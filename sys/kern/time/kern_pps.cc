// Pulse-per-second capture (RFC 2783): edges stamped from a timecounter reading, and the
// PPS ioctls. Called at the signal source's interrupt level.
#include "kern/systm.h"
#include "kern/time/timepps.h"
#include "kern/time/timetc.h"

namespace rk {

constexpr int32_t NS_PER_SEC = 1000000000;

void pps_init(pps_state* ps) {
    ps->ppscap |= PPS_TSFMT_TSPEC;
    if (ps->ppscap & PPS_CAPTUREASSERT) ps->ppscap |= PPS_OFFSETASSERT;
    if (ps->ppscap & PPS_CAPTURECLEAR) ps->ppscap |= PPS_OFFSETCLEAR;
}

static void normalise(timespec* ts) {
    while (ts->tv_nsec >= NS_PER_SEC) {
        ts->tv_nsec -= NS_PER_SEC;
        ts->tv_sec++;
    }
    while (ts->tv_nsec < 0) {
        ts->tv_nsec += NS_PER_SEC;
        ts->tv_sec--;
    }
}

// The time of day of raw count `count` on copy `tc`, as nanotime computes it.
static timespec count_to_time(const struct timecounter* tc, uint32_t count) {
    uint32_t delta = (count - tc->tc_offset_count) & tc->tc_counter_mask;
    uint64_t nano = tc->tc_offset_nano + uint64_t(delta) * tc_scale_nano(tc);
    timespec ts = {static_cast<int32_t>(tc->tc_offset_sec) + boottime.tv_sec,
                   static_cast<int32_t>(nano >> 32) + boottime.tv_usec * 1000};
    normalise(&ts);
    return ts;
}

// One more edge of a kind: its sequence number and time stamp, with its offset when asked.
static void stamp(uint32_t* sequence, pps_timeu* tu, timespec ts, const pps_timeu* offset) {
    (*sequence)++;
    if (offset != nullptr) {
        ts.tv_sec += offset->tspec.tv_sec;
        ts.tv_nsec += offset->tspec.tv_nsec;
        normalise(&ts);
    }
    tu->tspec = ts;
}

void pps_event(pps_state* ps, struct timecounter* tc, uint32_t count, int event) {
    bool assert_edge = event == PPS_ASSERT_EVENT;
    uint32_t* last = &ps->ppscount[assert_edge ? 0 : 1];
    // A new counter, or one not in use: the next edge is timed against it.
    if (ps->ppstc == nullptr || strcmp(ps->ppstc->tc_name, tc->tc_name) != 0 ||
        strcmp(tc->tc_name, timecounter->tc_name) != 0) {
        ps->ppstc = tc;
        *last = count;
        return;
    }
    if (count == *last) return;
    *last = count;
    timespec ts = count_to_time(tc, count);
    if (assert_edge)
        stamp(&ps->ppsinfo.assert_sequence, &ps->ppsinfo.assert_tu, ts,
              (ps->ppsparam.mode & PPS_OFFSETASSERT) ? &ps->ppsparam.assert_off_tu : nullptr);
    else
        stamp(&ps->ppsinfo.clear_sequence, &ps->ppsinfo.clear_tu, ts,
              (ps->ppsparam.mode & PPS_OFFSETCLEAR) ? &ps->ppsparam.clear_off_tu : nullptr);
}

int pps_ioctl(u_long cmd, caddr_t data, pps_state* ps) {
    switch (cmd) {
    case PPS_IOC_CREATE:
    case PPS_IOC_DESTROY:
        return 0;
    case PPS_IOC_GETCAP:
        *reinterpret_cast<int32_t*>(data) = ps->ppscap;
        return 0;
    case PPS_IOC_GETPARAMS: {
        auto* app = reinterpret_cast<pps_params*>(data);
        *app = ps->ppsparam;
        app->api_version = 1;
        return 0;
    }
    case PPS_IOC_SETPARAMS: {
        auto* app = reinterpret_cast<pps_params*>(data);
        if (app->mode & ~ps->ppscap) return EINVAL;
        ps->ppsparam = *app;
        return 0;
    }
    case PPS_IOC_FETCH: {
        auto* fapi = reinterpret_cast<pps_fetch_args*>(data);
        if (fapi->tsformat != 0 && fapi->tsformat != PPS_TSFMT_TSPEC) return EINVAL;
        if (fapi->timeout.tv_sec != 0 || fapi->timeout.tv_nsec != 0) return EOPNOTSUPP;
        ps->ppsinfo.current_mode = ps->ppsparam.mode;
        fapi->pps_info_buf = ps->ppsinfo;
        return 0;
    }
    case PPS_IOC_KCBIND:
        return EOPNOTSUPP;
    default:
        return ENOTTY;
    }
}

}  // namespace rk
