// PCF8584 transfers: a start after clearing a busy bus at most three times, the address, then
// the bytes. Reading runs one byte ahead of the data: the first S0 read only starts the first
// byte, and the acknowledge is switched off before the last byte is started.
#include "chassis/pcf8584.h"

#include "kern/kernel.h"
#include "kern/systm.h"
#include "kern/shutdown/shutdown.h"

namespace rk {

void (*iic_hw_init_vect)();
uint8_t (*iic_hw_read_vect)(int reg);
void (*iic_hw_write_vect)(int reg, uint8_t value);
void (*iic_hw_group_select_vect)(int group);
iic_stats iic_stat;
int current_group;

namespace {

enum : uint8_t {
    S1_PIN = 0x80, S1_LRB = 0x08, S1_BB_FREE = 0x01,
    S1_START = 0xc5, S1_STOP = 0xc3, S1_NO_ACK = 0x40, S1_CLEAR = 0x45, S1_IDLE = 0xc1,
};
constexpr int WAIT_POLLS = 20, CLEAR_ATTEMPTS = 3, GROUP_SETTLE_US = 100;

uint8_t s1() { return iic_hw_read_vect(PCF_S1); }
uint8_t s0() { return iic_hw_read_vect(PCF_S0); }
void put_s1(uint8_t v) { iic_hw_write_vect(PCF_S1, v); }
void put_s0(uint8_t v) { iic_hw_write_vect(PCF_S0, v); }

void init() {
    if (iic_hw_init_vect != nullptr) iic_hw_init_vect();
}

void detail(int pri, const char* who, int group, int device) {
    log(pri, "%s (i2c_s1=0x%02x, group=%#x, device=%#x)\n", who, s1(), group, device);
}

bool transfer_done() { return pcf8584_wait(S1_PIN, false) == 0; }
bool bus_free() { return pcf8584_wait(S1_BB_FREE, true) == 0; }

[[nodiscard]] int start(const char* who, int group, int device, bool read) {
    if (iic_hw_read_vect == nullptr || iic_hw_write_vect == nullptr) return ENOENT;
    if (iic_hw_group_select_vect != nullptr) {
        iic_hw_group_select_vect(group);
        if (!read) {
            current_group = group;
            DELAY(GROUP_SETTLE_US);
        }
    }
    for (int cleared = 0; !bus_free(); cleared++) {
        if (cleared == CLEAR_ATTEMPTS) {
            iic_stat.iic_busy_timeouts++;
            log(LOG_ERR, "%s busy timeout at start\n", who);
            detail(LOG_ERR, who, group, device);
            return EBUSY;
        }
        log(LOG_WARNING, "%s busy at start, attempting to clear\n", who);
        detail(LOG_WARNING, who, group, device);
        pcf8584_clr_busy();
    }
    put_s0(static_cast<uint8_t>(device << 1 | (read ? 1 : 0)));
    put_s1(S1_START);
    return 0;
}

// After the stop: a bus that stays busy is counted, the transfer still succeeded.
void wait_free_at_end(const char* who, int group, int device) {
    if (!bus_free()) {
        log(LOG_ERR, "%s busy timeout at end\n", who);
        detail(LOG_ERR, who, group, device);
        iic_stat.iic_busy_timeouts++;
    }
}

}  // namespace

void pcf8584_init_regs() {
    static bool group_chosen;
    put_s1(0x80);
    put_s0(0x55);  // own address
    put_s1(0xa0);
    put_s0(0x10);  // clock register
    put_s1(S1_IDLE);
    if (!group_chosen && iic_hw_group_select_vect != nullptr) {
        group_chosen = true;
        iic_hw_group_select_vect(0);
        current_group = 0;
    }
}

int pcf8584_wait(int mask, bool want_set) {
    if (iic_hw_read_vect == nullptr) return 0;
    for (int polls = 1; polls <= WAIT_POLLS; polls++) {
        bool set = (s1() & mask) != 0;
        if (polls > iic_stat.iic_busy_loops) iic_stat.iic_busy_loops = polls;
        if (set == want_set) return 0;
    }
    return EBUSY;
}

void pcf8584_clr_busy() {
    init();
    DELAY(2);
    put_s1(S1_CLEAR);
    DELAY(120);
    init();
    DELAY(2);
}

int iicbus_write(int group, int device, int len, const uint8_t* buf) {
    static const char who[] = "PCF8584(WR):";
    if (len < 0 || len > IIC_MAX_TRANSFER) return EINVAL;
    if (int e = start(who, group, device, false); e != 0) return e;
    for (int sent = 0;; sent++) {
        if (!transfer_done()) {
            log(LOG_ERR, "%s transmit failure on byte %d\n", who, sent);
            detail(LOG_ERR, who, group, device);
            put_s1(S1_STOP);
            iic_stat.iic_xmit_failures++;
            return EIO;
        }
        if (s1() & S1_LRB) {
            log(LOG_ERR, "%s target ack failure on byte %d\n", who, sent);
            detail(LOG_ERR, who, group, device);
            put_s1(S1_STOP);
            iic_stat.iic_target_ack_timeouts++;
            return EIO;
        }
        if (sent == len) break;
        put_s0(buf[sent]);
    }
    put_s1(S1_STOP);
    wait_free_at_end(who, group, device);
    iic_stat.iic_bytes_written++;
    return 0;
}

int iicbus_read(int group, int device, int len, uint8_t* buf) {
    static const char who[] = "PCF8584(RD):";
    if (len < 0 || len > IIC_MAX_TRANSFER) return EINVAL;
    if (len == 0) return 0;
    if (int e = start(who, group, device, true); e != 0) return e;
    int stored = 0;
    bool dummy = true;  // the first S0 read only starts the first byte
    auto take = [&] {
        uint8_t v = s0();
        if (dummy) {
            dummy = false;
            return;
        }
        buf[stored++] = v;
        iic_stat.iic_bytes_read++;
    };
    for (;;) {
        if (!transfer_done()) {
            log(LOG_ERR, "%s target timeout\n", who);
            detail(LOG_ERR, who, group, device);
            iic_stat.iic_target_timeouts++;
            return EIO;
        }
        if (s1() & S1_LRB) {
            log(LOG_ERR, "%s target ack timeout\n", who);
            detail(LOG_ERR, who, group, device);
            put_s1(S1_STOP);
            (void)s0();
            iic_stat.iic_target_ack_timeouts++;
            return EIO;
        }
        if (len == 1 || (!dummy && stored >= len - 2)) break;
        take();
    }
    // The second-to-last byte: no acknowledge for the one it starts.
    put_s1(S1_NO_ACK);
    take();
    if (!transfer_done()) {
        log(LOG_ERR, "%s ack failure on 2nd last byte\n", who);
        detail(LOG_ERR, who, group, device);
        iic_stat.iic_target_ack_timeouts++;
        return EIO;
    }
    put_s1(S1_STOP);
    take();
    wait_free_at_end(who, group, device);
    return 0;
}

}  // namespace rk
