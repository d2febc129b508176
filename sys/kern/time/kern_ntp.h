// The NTP kernel interface: a time daemon steers the clock's rate with measured offsets and
// frequency corrections; the kernel slews a little every second and runs the leap-second
// state machine.
#pragma once

#include "kern/time/timetc.h"
#include "kern/types.h"

// The host build's C library defines these names as macros.
#ifdef RK_HOST
#undef MOD_OFFSET
#undef MOD_FREQUENCY
#undef MOD_MAXERROR
#undef MOD_ESTERROR
#undef MOD_STATUS
#undef MOD_TIMECONST
#undef MOD_CLKB
#undef MOD_CLKA
#undef MOD_MICRO
#undef MOD_NANO
#undef STA_PLL
#undef STA_PPSFREQ
#undef STA_PPSTIME
#undef STA_FLL
#undef STA_INS
#undef STA_DEL
#undef STA_UNSYNC
#undef STA_FREQHOLD
#undef STA_PPSSIGNAL
#undef STA_PPSJITTER
#undef STA_PPSWANDER
#undef STA_PPSERROR
#undef STA_CLOCKERR
#undef STA_NANO
#undef STA_MODE
#undef STA_CLK
#undef STA_RONLY
#undef TIME_OK
#undef TIME_INS
#undef TIME_DEL
#undef TIME_OOP
#undef TIME_WAIT
#undef TIME_ERROR
#undef MAXTC
#endif

namespace rk {

enum : int32_t {
    STA_PLL = 0x1, STA_PPSFREQ = 0x2, STA_PPSTIME = 0x4, STA_FLL = 0x8, STA_INS = 0x10, STA_DEL = 0x20,
    STA_UNSYNC = 0x40, STA_FREQHOLD = 0x80, STA_PPSSIGNAL = 0x100, STA_PPSJITTER = 0x200,
    STA_PPSWANDER = 0x400, STA_PPSERROR = 0x800, STA_CLOCKERR = 0x1000, STA_NANO = 0x2000,
    STA_MODE = 0x4000, STA_CLK = 0x8000, STA_RONLY = 0xff00,
};
enum : uint32_t {
    MOD_OFFSET = 0x1, MOD_FREQUENCY = 0x2, MOD_MAXERROR = 0x4, MOD_ESTERROR = 0x8, MOD_STATUS = 0x10,
    MOD_TIMECONST = 0x20, MOD_MICRO = 0x1000, MOD_NANO = 0x2000, MOD_CLKB = 0x4000, MOD_CLKA = 0x8000,
};
enum : int { TIME_OK = 0, TIME_INS = 1, TIME_DEL = 2, TIME_OOP = 3, TIME_WAIT = 4, TIME_ERROR = 5 };

constexpr int64_t MAXPHASE = 500000000;  // ns
constexpr int64_t MAXFREQ = 500000;      // ns per second
constexpr int32_t MAXTC = 10;

// The request and reply record of ntp_adjtime.
struct timex {
    uint32_t modes;
    int32_t offset;     // us, or ns with STA_NANO
    int32_t freq;       // ppm, 16.16
    int32_t maxerror;   // us
    int32_t esterror;   // us
    int32_t status;
    int32_t constant;
    int32_t precision;
    int32_t tolerance;  // ppm, 16.16
    int32_t ppsfreq;
    int32_t jitter;
    int32_t shift;
    int32_t stabil;
    int32_t jitcnt;
    int32_t calcnt;
    int32_t errcnt;
    int32_t stbcnt;
};
static_assert(sizeof(timex) == 68);

// kern.ntp_pll.gettime.
struct ntptimeval {
    int32_t tv_sec;
    int32_t tv_nsec;
    int32_t maxerror;
    int32_t esterror;
    int32_t time_state;
};
static_assert(sizeof(ntptimeval) == 20);

extern int64_t time_offset, time_freq, time_adj;
extern int32_t time_tick, time_status, time_state, time_maxerror, time_esterror, time_constant,
    time_precision;
extern int32_t time_reftime;

void hardupdate(int64_t offset);
// The state a reader sees: TIME_ERROR while the status says the clock cannot be trusted.
int ntp_state();
void ntp_init(void*);

}  // namespace rk
