// The watchdog variants and machdep.watchdog. Every arming ends with the soft countdown at
// t x stathz, written at splstatclock since statclock counts it down; a time the countdown or
// the hardware cannot hold is refused before anything is stored.
#include "chassis/crv_watchdog.h"

#include "chassis/crv_machdep.h"
#include "chassis/crv_re.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/clock.h"

namespace rk {

constexpr int DOG_DEFAULT_SECONDS = 180;

const dog_delay forcedelay[] = {{4, 8}, {16, 10}, {64, 12}, {257, 14}, {0, 0}};
const dog_delay tekdelay[] = {{4, 0x4f}, {16, 0x5f}, {66, 0x6f}, {266, 0x7f}, {0, 0}};
const dog_delay cpvdelay[] = {{5, 4}, {18, 5}, {73, 6}, {291, 7}, {0, 0}};

int lastdogtime = DOG_DEFAULT_SECONDS;
int stime = DOG_DEFAULT_SECONDS;
void (*dogreset)(int seconds) = no_dogreset;

namespace {

int already_done;
uint8_t strobe;

enum : int { DOG_OFF = 0, DOG_REARM = -1, DOG_PANIC = -2 };

// Force: index and data registers.
constexpr uint16_t FORCE_INDEX = 0x100, FORCE_DATA = 0x101;
constexpr uint8_t FORCE_REG_NMI = 4, FORCE_REG_STROBE = 5, FORCE_REG_CTL = 6, FORCE_CTL_OFF = 0xcf;
// Teknor.
constexpr uint16_t TEK_CTL = 0x192, TEK_STROBE = 0x196, TEK_ENABLE = 0x197;
// CPV5000.
constexpr uint16_t CPV_INDEX = 0x5d, CPV_DATA = 0x5f, CPV_STROBE = 0x5b;
constexpr uint8_t CPV_REG_DOG = 3;
// The second i8254: enable port, counters 1 (prescaler) and 2 (the watchdog), control port.
constexpr uint16_t I8254_ENABLE = 0x243, I8254_CNT1 = 0x245, I8254_CNT2 = 0x246, I8254_CTL = 0x247;
constexpr uint8_t I8254_ON = 0x30;
constexpr int I8254_TICKS_PER_SECOND = 20, I8254_SLACK = 200, I8254_MAX_COUNT = 0xffff;

int stat_rate() { return stathz != 0 ? stathz : hz; }

void set_countdown(int t) {
    SplGuard g(splstatclock);
    wdog_countdown = t * stat_rate();
}

void force_reg(uint8_t reg, uint8_t v) {
    crv_outb(FORCE_INDEX, reg);
    crv_outb(FORCE_DATA, v);
}

uint8_t tek_update(uint16_t port, uint8_t clear, uint8_t set) {
    uint8_t v = static_cast<uint8_t>((crv_inb(port) & ~clear) | set);
    crv_outb(port, v);
    return v;
}

// The tabled variants reprogram only when the time changes while the countdown runs.
bool unchanged(int t) { return wdog_countdown != 0 && t == lastdogtime; }

}  // namespace

bool dog_installed() { return dogreset != nullptr && dogreset != no_dogreset; }

int dog_table_code(const dog_delay* table, int t) {
    const dog_delay* e = table;
    while (e->seconds != 0 && e->seconds <= t) e++;
    return e->seconds != 0 ? e->code : e[-1].code;
}

void soft_dogreset(int t) {
    if (t == DOG_OFF) {
        set_countdown(0);
        return;
    }
    if (t == DOG_REARM || t == DOG_PANIC) t = lastdogtime;
    else lastdogtime = t;
    set_countdown(t);
}

void no_dogreset(int t) {
    printf("dog: ERROR - reset of uninitialized watchdog\n");
    soft_dogreset(t);
}

void force_dogreset(int t) {
    if (t == DOG_OFF) {
        force_reg(FORCE_REG_CTL, FORCE_CTL_OFF);
        force_reg(FORCE_REG_STROBE, 0xff);
        set_countdown(0);
        return;
    }
    if (t == DOG_REARM) t = lastdogtime;
    if (t == DOG_PANIC) {
        t = lastdogtime;
        // The first panic-time call reprograms whatever the time, in case the hardware lost it.
        if (!already_done) {
            lastdogtime = 0;
            already_done = 1;
        }
    }
    if (!unchanged(t)) {
        force_reg(FORCE_REG_CTL, FORCE_CTL_OFF);
        force_reg(FORCE_REG_STROBE, 0xff);
        force_reg(FORCE_REG_NMI, 0xff);
        lastdogtime = t;
        force_reg(FORCE_REG_CTL, static_cast<uint8_t>(dog_table_code(forcedelay, t) | 0x30));
    }
    force_reg(FORCE_REG_STROBE, 0xff);
    set_countdown(t);
}

void teknor_dogreset(int t) {
    if (t == DOG_OFF) {
        (void)tek_update(TEK_CTL, 0x04, 0);
        crv_outb(TEK_STROBE, 0x7f);
        (void)tek_update(TEK_ENABLE, 0x02, 0);
        (void)tek_update(TEK_CTL, 0, 0x04);
        set_countdown(0);
        return;
    }
    if (t == DOG_REARM || t == DOG_PANIC) t = lastdogtime;
    if (!unchanged(t)) {
        lastdogtime = t;
        strobe = static_cast<uint8_t>(dog_table_code(tekdelay, t) | 0x80);
        (void)tek_update(TEK_CTL, 0x04, 0);
        (void)tek_update(TEK_ENABLE, 0, 0x02);
    }
    crv_outb(TEK_STROBE, strobe);
    set_countdown(t);
}

void cpv5000_dogreset(int t) {
    if (t == DOG_OFF) {
        crv_outb(CPV_INDEX, CPV_REG_DOG);
        crv_outb(CPV_DATA, 0);
        set_countdown(0);
        return;
    }
    if (t == DOG_REARM || t == DOG_PANIC) t = lastdogtime;
    if (!unchanged(t)) {
        lastdogtime = t;
        crv_outb(CPV_INDEX, CPV_REG_DOG);
        crv_outb(CPV_DATA, static_cast<uint8_t>(dog_table_code(cpvdelay, t) | 0x18));
    }
    crv_outb(CPV_STROBE, 0);
    set_countdown(t);
}

void i8254_dogreset(int t) {
    crv_outb(I8254_ENABLE, 0);
    if (t == DOG_OFF) {
        set_countdown(0);
        return;
    }
    if (t == DOG_REARM || t == DOG_PANIC) t = lastdogtime;
    lastdogtime = t;
    int count = I8254_TICKS_PER_SECOND * t + I8254_SLACK;
    crv_outb(I8254_CTL, 0xb4);
    crv_outb(I8254_CNT2, static_cast<uint8_t>(count));
    crv_outb(I8254_CNT2, static_cast<uint8_t>(count >> 8));
    crv_outb(I8254_ENABLE, I8254_ON);
    set_countdown(t);
}

int dog_max_seconds() {
    int most = INT32_MAX / stat_rate();
    if (dogreset == i8254_dogreset) {
        int timer = (I8254_MAX_COUNT - I8254_SLACK) / I8254_TICKS_PER_SECOND;
        if (timer < most) most = timer;
    }
    return most;
}

static bool i8254_present() {
    crv_outb(I8254_CTL, 0x74);
    crv_outb(I8254_CNT1, 0x01);
    crv_outb(I8254_CNT1, 0xf4);
    crv_outb(I8254_CTL, 0xe4);
    return (crv_inb(I8254_CNT1) & 0x3f) == 0x34;
}

void dog_drvinit() {
    switch (crv_re_type) {
    case CRV_BOARD_FORCE:
        crv_outb(FORCE_INDEX, 4);
        crv_outb(FORCE_DATA, 0xff);
        dogreset = force_dogreset;
        break;
    case CRV_BOARD_TEKNOR:
        crv_outb(TEK_CTL, 0);
        crv_outb(TEK_CTL, 1);
        dogreset = teknor_dogreset;
        break;
    case CRV_BOARD_CPV5000: dogreset = cpv5000_dogreset; break;
    default: dogreset = i8254_present() ? i8254_dogreset : soft_dogreset; break;
    }
    dogreset((boothowto & RB_SINGLE) ? DOG_OFF : DOG_REARM);
}

void dog_forget() {
    dogreset = no_dogreset;
    lastdogtime = stime = DOG_DEFAULT_SECONDS;
    already_done = 0;
    strobe = 0;
    set_countdown(0);
}

static void dog_drvinit_init(void*) { dog_drvinit(); }
SYSINIT(dog_drvinit, STARTUP_CPU, STARTUP_ORDER_MIDDLE, dog_drvinit_init, nullptr);

// Times below -2 would count down from a negative, and times the countdown or the timer
// cannot hold would wrap: such a write is refused and nothing is stored.
static int sysctl_machdep_watchdogreset(SYSCTL_HANDLER_ARGS) {
    int value = stime;
    if (int e = sysctl_handle_int(oidp, &value, 0, req); e != 0 || req->newptr == nullptr) return e;
    if (!dog_installed()) return ENXIO;
    if (value < DOG_PANIC || value > dog_max_seconds()) return EINVAL;
    stime = value;
    dogreset(stime);
    if (value == DOG_REARM || value == DOG_PANIC) stime = lastdogtime;
    return 0;
}
SYSCTL_PROC(_machdep, OID_AUTO, watchdog, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_machdep_watchdogreset, "I");

}  // namespace rk
