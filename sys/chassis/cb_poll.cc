// The CB's front-panel button poller "cb_poll": once a second, while this engine is master and
// someone registered for events, it reads the GBUS interrupt word, checks the buttons of the
// slaves present and signals the registered processes. A slave that fails more than two GBUS
// accesses is reported once and no longer polled.
#include "chassis/cb.h"
#include "chassis/cb_gbus.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/shutdown/shutdown.h"

namespace rk {

namespace {

constexpr uint16_t GBUS_EVENTS = 0x1f00;
constexpr uint32_t SLAVE_LERR = 0x130, SLAVE_ENABLE = 0x138;
constexpr int MAX_ERRORS = 2;

struct button_slave {
    const char* name;
    uint32_t base;
    uint16_t event;
    uint16_t button;
    uint32_t lerr_bit;
};
const button_slave slaves[] = {
    {"CB0", 0xc000, 0x100, CB_BTN_CB0, 8}, {"CB1", 0xc800, 0x200, CB_BTN_CB1, 8},
    {"SCGA", 0xd000, 0x400, CB_BTN_SCGA, 8}, {"SCGB", 0xd800, 0x800, CB_BTN_SCGB, 8},
    {"FPM", 0xe000, 0x1000, CB_BTN_FPM, 0x20},
};
constexpr int NSLAVES = sizeof slaves / sizeof slaves[0];
int gbus_errors[NSLAVES];
bool need_enable = true;

bool slave_present(int i) {
    uint8_t pres = cb_rd8(CB_PRESENCE), chassis = cb_rd8(CB_CHASSIS);
    switch (i) {
    case 0: return !(pres & 0x04) || (pres & 0x08);
    case 1: return (pres & 0x08) != 0;
    case 2: return (chassis & 0x01) != 0;
    case 3: return (chassis & 0x02) != 0;
    default: return (pres & CB_PRESENCE_FPM) != 0;
    }
}

void count_error(int i) {
    if (++gbus_errors[i] == MAX_ERRORS + 1)
        log(LOG_ERR, "Too many gbus errors on the %s. Not polling button!\n", slaves[i].name);
}

void sgbus_button_check(int i, uint16_t events) {
    const button_slave& sl = slaves[i];
    if (!(events & sl.event) || gbus_errors[i] > MAX_ERRORS) return;
    uint32_t v;
    if (gbus_read_word("GET LERR [1]", sl.base + SLAVE_LERR, &v) != 0) {
        count_error(i);
        return;
    }
    if (!(v & sl.lerr_bit)) return;
    if (gbus_write_word("SET LERR INT", sl.base + SLAVE_LERR, sl.lerr_bit) != 0) {
        count_error(i);
        return;
    }
    button_status |= sl.button;
}

void enable_craft_interrupts() {
    cb_wr16(CB_GBUS_INTR_ENABLE, GBUS_EVENTS);
    if (slave_present(4)) (void)gbus_write_word("ENABLE INT", slaves[4].base + SLAVE_ENABLE, 0xffffffdf);
    for (int i = 0; i < 4; i++) {
        if (!slave_present(i)) continue;
        (void)gbus_write_word("ENABLE INT", slaves[i].base + SLAVE_ENABLE, 0xfffffff7);
        (void)gbus_write_word("SET LERR INT", slaves[i].base + SLAVE_LERR, 0xff);
    }
}

proc* cb_poll_proc;
int cb_poll_chan;

void cb_int_poll(void*) {
    while (!(cb_opened && cb_devsw_installed)) (void)tsleep(&cb_opened, PWAIT | PCATCH, "cb-poll", 0);
    for (;;) {
        if (!cb_master()) need_enable = true;
        else if (need_enable) {
            enable_craft_interrupts();
            need_enable = false;
        }
        (void)tsleep(&cb_poll_chan, PWAIT, "cb-int", hz);
        cb_poll_once();
    }
}

const kproc_desc cb_poll_kp = {"cb_poll", cb_int_poll, &cb_poll_proc};

}  // namespace

SYSINIT(cb_poll_kproc, STARTUP_DAEMONS, STARTUP_ORDER_ANY, kproc_start, &cb_poll_kp);

void cb_poll_once() {
    uint16_t events = cb_rd16(CB_GBUS_INTR) & GBUS_EVENTS;
    if (events == 0 || !cb_master() || !cb_buttons_enabled) return;
    cb_wr16(CB_GBUS_INTR, events);
    for (int i = 0; i < NSLAVES; i++)
        if (slave_present(i)) sgbus_button_check(i, events);
    crv_sigp_signal(cb_sigps, 1);
}

void cb_poll_forget() {
    for (int& e : gbus_errors) e = 0;
    need_enable = true;
}

}  // namespace rk
