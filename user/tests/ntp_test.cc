// Clock discipline steered against the RTC, in guest time: the scenario runs under --icount,
// where the TSC, the RTC and the kernel's clocks all follow the instructions executed, so the
// host's load cannot skew one against another. QEMU's RTC has no rate of its own to skew, so
// the kernel clock is skewed the other way round: machdep.tsc_freq states the TSC 300 ppm
// faster than it is (an oscillator calibrated wrong), and the clock then runs 300 ppm slow
// against the RTC's seconds. A daemon's loop measures that and steers it back with
// ntp_adjtime; an 800 ppm skew is steered only by the 500 ppm the kernel allows; a phase offset
// of -0.4 s is slewed away while the time of day never steps back.
#include "rk_io.h"
#include "rk_sysctl.h"
#include "utest.h"

namespace {

constexpr int O_RDWR = 2;
constexpr int MOD_OFFSET = 0x1, MOD_FREQUENCY = 0x2, MOD_STATUS = 0x10;
constexpr int STA_PLL = 0x1, STA_UNSYNC = 0x40;

constexpr uint8_t RTC_SECONDS = 0x0, RTC_A = 0xa;
constexpr uint8_t RTC_A_UIP = 0x80;  // set over the last 244 us before the seconds change

// An RTC register. The kernel's RTC interrupt selects register C between two accesses now and
// then, so a value counts only when two reads in a row agree.
uint8_t rtc_read(uint8_t reg) {
    for (;;) {
        uint8_t a, b;
        asm volatile("outb %1, $0x70\n\tinb $0x71, %0" : "=a"(a) : "a"(reg));
        asm volatile("outb %1, $0x70\n\tinb $0x71, %0" : "=a"(b) : "a"(reg));
        if (a == b) return a;
    }
}

uint8_t rtc_seconds() { return rtc_read(RTC_SECONDS); }

// About n ns of guest time without a port access (under --icount an instruction is a guest
// nanosecond): plain instructions cost a loaded host little, while each port access costs it
// microseconds and moves guest time by a few nanoseconds.
void burn(unsigned n) {
    unsigned count = n / 2 + 1;
    asm volatile("1:\n\tdec %0\n\tjnz 1b" : "+r"(count));
}

// The kernel's time of day at the next change of the RTC's seconds, and the seconds it shows
// (binary from the RTC's BCD). Callers come within a few ticks of it: the wait looks every
// 50 us for the update-in-progress flag and only then closely for the change. A flag missed
// (the process was away for longer) leaves it to the next change.
int64_t at_rtc_edge(int* second) {
    uint8_t s = rtc_seconds();
    for (;;) {
        uint8_t now = s;
        bool close = false;
        while (now == s && !(close = (rtc_read(RTC_A) & RTC_A_UIP) != 0)) {
            burn(50000);
            now = rtc_seconds();
        }
        if (close) {
            while ((now = rtc_seconds()) == s) burn(100);
            int64_t t = now_us();
            *second = (now >> 4) * 10 + (now & 15);
            return t;
        }
        s = now;
    }
}

// The kernel clock's rate against the RTC over about n of its seconds, in parts per million
// (negative: the kernel clock is slow). The first edge is found a tick at a time, the two that
// are measured by waiting over their last 60 and 30 ms: a sleep ends up to two ticks late, and
// the first starts up to two late.
long rate_ppm(int n) {
    uint8_t s = rtc_seconds();
    while (rtc_seconds() == s) sleep_ms(10);
    sleep_ms(1000 - 60);
    int s0, s1;
    int64_t t0 = at_rtc_edge(&s0);
    sleep_ms(n * 1000 - 30);
    int64_t t1 = at_rtc_edge(&s1);
    int seconds = (s1 - s0 + 60) % 60;  // a late wake-up makes it one more, never a wrong figure
    if (seconds == 0) return 1000000;
    return static_cast<long>(t1 - t0 - seconds * 1000000LL) / seconds;  // no 64-bit division here
}

int32_t adjtime_call(int modes, int32_t offset, int32_t freq, int32_t status, int32_t* reply = nullptr) {
    int32_t tx[17] = {};
    tx[0] = modes;
    tx[1] = offset;
    tx[2] = freq;
    tx[5] = status;
    int r = syscall(SYS_ntp_adjtime, tx);
    if (reply != nullptr) for (int i = 0; i < 17; i++) reply[i] = tx[i];
    return r;
}

bool near(long value, long want, long slack) { return value >= want - slack && value <= want + slack; }

void report(const char* what, long v) {
    char num[12];
    ut_print(what);
    if (v < 0) {
        ut_print("-");
        v = -v;
    }
    utoa(static_cast<unsigned>(v), num);
    ut_print(num);
    ut_print(" ppm\n");
}

}  // namespace

extern "C" int main() {
    int io = syscall(SYS_open, "/dev/io", O_RDWR);
    ut_check(io >= 0, "I/O privilege for the RTC");
    if (io < 0) ut_done();
    const long tsc = sysctl_u32("machdep.tsc_freq");
    ut_check(tsc > 0, "the TSC is the clock");
    if (tsc <= 0) ut_done();

    long natural = rate_ppm(2);
    report("ntp_test: the clock against the RTC: ", natural);
    ut_check(near(natural, 0, 100), "as calibrated, within 100 ppm of the RTC");

    // 300 ppm slow: steered back to within 5 ppm of where it was.
    uint32_t skewed = static_cast<uint32_t>(tsc + tsc / 1000000 * 300);
    ut_check(sysctl_u32("machdep.tsc_freq", &skewed) == tsc, "the TSC's frequency stated 300 ppm high");
    long slow = rate_ppm(2);
    report("ntp_test: skewed: ", slow);
    ut_check(near(slow, natural - 300, 5), "the clock runs 300 ppm slow");
    int32_t reply[17];
    long fix = -slow;
    ut_check(adjtime_call(MOD_FREQUENCY, 0, static_cast<int32_t>(fix << 16), 0, reply) >= 0 &&
                 reply[2] == static_cast<int32_t>(fix << 16),
             "ntp_adjtime takes the correction");
    long steered = rate_ppm(2);
    report("ntp_test: steered: ", steered);
    ut_check(near(steered, 0, 5), "steered to within 5 ppm of the RTC");

    // 800 ppm slow: the kernel steers 500 and no more.
    skewed = static_cast<uint32_t>(tsc + tsc / 1000000 * 800);
    (void)sysctl_u32("machdep.tsc_freq", &skewed);
    (void)adjtime_call(MOD_FREQUENCY, 0, 0, 0);
    long very = rate_ppm(2);
    ut_check(adjtime_call(MOD_FREQUENCY, 0, static_cast<int32_t>(-very << 16), 0, reply) >= 0 &&
                 reply[2] == 500 << 16,
             "a correction past 500 ppm is clamped to 500");
    long partly = rate_ppm(2);
    report("ntp_test: 800 ppm skew with 500 steered: ", partly);
    ut_check(near(partly, very + 500, 5), "and the clock is steered by exactly that");

    // Back to the true frequency; then a phase offset of -0.4 s through the phase lock.
    uint32_t truth = static_cast<uint32_t>(tsc);
    (void)sysctl_u32("machdep.tsc_freq", &truth);
    (void)adjtime_call(MOD_FREQUENCY, 0, 0, 0);
    int32_t boottime[2] = {};
    size_t blen = sizeof boottime;
    (void)sysctl_name("kern.boottime", boottime, &blen, nullptr, 0);
    ut_check(adjtime_call(MOD_STATUS | MOD_OFFSET, -400000, 0, STA_PLL, reply) >= 0 && reply[1] == -400000,
             "a phase offset of -0.4 s handed in");
    int64_t last = now_us(), start = last;
    bool backwards = false;
    int samples = 0;
    while (last - start < 2500000) {  // samples across the per-second updates that slew
        for (int i = 0; i < 100; i++, samples++) {
            int64_t t = now_us();
            backwards = backwards || t < last;
            last = t;
        }
        sleep_ms(1);
    }
    ut_check(!backwards && samples > 5000, "the time of day never steps back while the offset is slewed");
    long slewed = rate_ppm(2);
    report("ntp_test: while slewing -0.4 s: ", slewed);
    ut_check(slewed < -1000 && slewed > -60000, "the clock is slowed, not stepped");
    ut_check(adjtime_call(0, 0, 0, 0, reply) >= 0 && reply[1] < 0 && reply[1] > -400000 * 3 / 4,
             "the remaining offset shrinks");
    int32_t after[2] = {};
    blen = sizeof after;
    (void)sysctl_name("kern.boottime", after, &blen, nullptr, 0);
    ut_check(after[0] == boottime[0] && after[1] == boottime[1], "boot time unchanged: uptime only went forward");
    (void)adjtime_call(MOD_STATUS, 0, 0, STA_UNSYNC);
    close(io);
    ut_done();
}
