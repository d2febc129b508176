// The 1-Wire serial-number chip: reset and presence, the read-ROM command and 64 read slots,
// all at splhigh so that no interrupt stretches a time slot. A missing chip is not detected
// as such: it reads as all ones and fails the CRC.
#include "chassis/crv_serialid.h"

#include "chassis/crv_machdep.h"
#include "chassis/crv_re.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

char re_serialid_str[SERIALID_LEN];

namespace {

constexpr uint8_t READ_ROM = 0x0f;
constexpr int ID_BYTES = 8, READ_TRIES = 10, CALL_COST_US = 6;
uint8_t tek_id_regsav;

// Waits n microseconds less what the call itself costs.
void us_delay(int n) {
    if (n > CALL_COST_US - 1) DELAY(n - CALL_COST_US);
}

void dallas_set_val(int level) {
    crv_outb(DALLAS_PORT, static_cast<uint8_t>((tek_id_regsav & ~DALLAS_LINE) | (level ? DALLAS_LINE : 0)));
}
int dallas_read_val() { return (crv_inb(DALLAS_PORT) & DALLAS_LINE) != 0; }

void wait_dallas_val(int level, int t) {
    while (dallas_read_val() != level && t > 0) {
        us_delay(10);
        t -= 10;
    }
}

void dallas_write_one() {
    dallas_set_val(0);
    us_delay(5);
    dallas_set_val(1);
    us_delay(105);
}

void dallas_write_zero() {
    dallas_set_val(0);
    us_delay(105);
    dallas_set_val(1);
}

int dallas_read_bit() {
    dallas_set_val(0);
    us_delay(5);
    dallas_set_val(1);
    us_delay(10);
    int v = dallas_read_val();
    us_delay(105);
    return v;
}

}  // namespace

uint8_t dallas_crc(const uint8_t* p, int len) {
    uint8_t crc = 0;
    for (int i = 0; i < len; i++) {
        uint8_t b = p[i];
        for (int bit = 0; bit < 8; bit++, b >>= 1) {
            bool mix = ((crc ^ b) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8c;
        }
    }
    return crc;
}

uint8_t dallas_get_serialid(char* buf) {
    uint8_t id[ID_BYTES] = {};
    {
        SplGuard g(splhigh);
        tek_id_regsav = crv_inb(DALLAS_PORT);
        dallas_set_val(0);
        us_delay(480);
        dallas_set_val(1);
        wait_dallas_val(1, 5);
        wait_dallas_val(0, 60);
        us_delay(240);
        for (int bit = 0; bit < 8; bit++) {
            if ((READ_ROM >> bit) & 1) dallas_write_one();
            else dallas_write_zero();
        }
        us_delay(105);
        for (uint8_t& byte : id)
            for (int bit = 0; bit < 8; bit++) byte = static_cast<uint8_t>(byte | dallas_read_bit() << bit);
    }
    snprintf(buf, SERIALID_LEN, "%02x%02x%02x%02x%02x%02x%02x%02x", id[7], id[6], id[5], id[4], id[3], id[2], id[1],
             id[0]);
    return dallas_crc(id, ID_BYTES);
}

void init_re_serialid() {
    if (crv_re_type != CRV_BOARD_TEKNOR) return;
    for (int i = 0; i < READ_TRIES; i++)
        if (dallas_get_serialid(re_serialid_str) == 0) return;
    log(LOG_ALERT, "Routing Engine Slot %d FAILED CRC on Serial ID = %s\n", crv_re_slotid, re_serialid_str);
    strlcpy(re_serialid_str, "CRC Failed", sizeof re_serialid_str);
}

static void init_re_serialid_step(void*) { init_re_serialid(); }
SYSINIT(re_serialid, STARTUP_CONFIGURE, STARTUP_ORDER_LAST, init_re_serialid_step, nullptr);

static int sctl_hw_re_serialid(SYSCTL_HANDLER_ARGS) {
    if (crv_re_type != CRV_BOARD_TEKNOR) return 0;
    return SYSCTL_OUT(req, re_serialid_str, sizeof re_serialid_str);
}
SYSCTL_DECL(_hw_re);
SYSCTL_PROC(_hw_re, OID_AUTO, serialid, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sctl_hw_re_serialid, "A");

}  // namespace rk
