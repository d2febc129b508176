// Pulse-per-second capture (RFC 2783): a driver time-stamps signal edges with a timecounter
// reading; user space reads the stamps through the PPS ioctls. One state per signal source,
// changed at the source's interrupt level.
#pragma once

#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

struct timecounter;

enum : int {
    PPS_CAPTUREASSERT = 0x1, PPS_CAPTURECLEAR = 0x2, PPS_OFFSETASSERT = 0x10, PPS_OFFSETCLEAR = 0x20,
    PPS_TSFMT_TSPEC = 0x1000,
};
enum : int { PPS_ASSERT_EVENT = 1, PPS_CLEAR_EVENT = 2 };
enum : u_long {
    PPS_IOC_CREATE = 0x20003101, PPS_IOC_DESTROY = 0x20003102, PPS_IOC_SETPARAMS = 0x80203103,
    PPS_IOC_GETPARAMS = 0x40203104, PPS_IOC_GETCAP = 0x40043105, PPS_IOC_FETCH = 0xc0303106,
    PPS_IOC_KCBIND = 0x800c3107,
};

struct pps_timeu {  // RFC 2783's union: a {seconds, nanoseconds} pair in 12 bytes
    timespec tspec;
    uint32_t pad;
};
static_assert(sizeof(pps_timeu) == 12);

struct pps_params {
    int32_t api_version;
    int32_t mode;
    pps_timeu assert_off_tu;
    pps_timeu clear_off_tu;
};
static_assert(sizeof(pps_params) == 32, "the PPS ioctls copy this block");

struct pps_info {
    uint32_t assert_sequence;
    uint32_t clear_sequence;
    pps_timeu assert_tu;
    pps_timeu clear_tu;
    int32_t current_mode;
};
static_assert(sizeof(pps_info) == 36, "the PPS ioctls copy this block");

struct pps_fetch_args {
    int32_t tsformat;
    pps_info pps_info_buf;
    timespec timeout;
};
static_assert(sizeof(pps_fetch_args) == 48, "PPS_IOC_FETCH carries this block");

struct pps_state {
    pps_params ppsparam;
    pps_info ppsinfo;
    int kcmode;
    int ppscap;
    struct timecounter* ppstc;
    uint32_t ppscount[2];  // raw counts of the last assert and clear captures
};

void pps_init(pps_state* ps);
void pps_event(pps_state* ps, struct timecounter* tc, uint32_t count, int event);
[[nodiscard]] int pps_ioctl(u_long cmd, caddr_t data, pps_state* ps);

}  // namespace rk
