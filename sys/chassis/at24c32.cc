// Bit-banged two-wire transfers to the identification EEPROMs: chunks of at most four bytes,
// each with its own address phase. The SDA output is remembered, not read back, since the
// port returns the line level, which the EEPROM may be holding low.
#include "chassis/at24c32.h"

#include "chassis/crv_machdep.h"
#include "chassis/crv_re.h"
#include "chassis/smb_ctlr.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"
#include "kern/time/clock.h"

namespace rk {

int tekiic_trace;
int (*at24c32_sleep)(const void* chan, int pri, const char* wmesg, int timo) = tsleep;

namespace {

struct lines {
    uint16_t index_port;  // 0: none
    uint8_t index_value;
    uint16_t port;
    uint8_t sda_out, scl_out, sda_in;
};
constexpr lines TEKNOR_LINES = {0, 0, 0x193, 0x01, 0x02, 0x01};
constexpr lines FORCE_LINES = {0xc50, 0x12, 0xc51, 0x08, 0x04, 0x02};
const lines* p;
int sda_last = 1;
constexpr int WRITE_CYCLE_TICKS = 5, WRITE_CYCLE_PRI = 15;

uint8_t port_in() {
    if (p->index_port != 0) crv_outb(p->index_port, p->index_value);
    return crv_inb(p->port);
}
void port_put(uint8_t clear, uint8_t set) {
    uint8_t v = static_cast<uint8_t>((port_in() & ~clear) | set);
    if (p->index_port != 0) crv_outb(p->index_port, p->index_value);
    crv_outb(p->port, v);
    DELAY(1);
}
void sda(int v) {
    sda_last = v;
    port_put(p->sda_out, v ? p->sda_out : 0);
}
void scl(int v) {
    port_put(static_cast<uint8_t>(p->scl_out | p->sda_out),
             static_cast<uint8_t>((v ? p->scl_out : 0) | (sda_last ? p->sda_out : 0)));
}
int sda_read() {
    int v = (port_in() & p->sda_in) != 0;
    DELAY(1);
    return v;
}

void trace(int pri, const char* text) {
    if (tekiic_trace) log(pri, "%s", text);
}

void send_start() {
    trace(LOG_DEBUG, "tekiic: In at24c32_send_start\n");
    sda(1);
    scl(1);
    sda(0);
    scl(0);
}
void send_stop() {
    trace(LOG_DEBUG, "tekiic: In at24c32_send_stop\n");
    sda(0);
    scl(1);
    sda(1);
    scl(0);
}

int put_byte(uint8_t data) {
    if (tekiic_trace) log(LOG_DEBUG, "tekiic: In at24c32_put_byte data=0x%x\n", data);
    for (int bit = 7; bit >= 0; bit--) {
        sda((data >> bit) & 1);
        scl(1);
        scl(0);
    }
    sda(1);
    scl(1);
    int ack = sda_read();
    scl(0);
    if (tekiic_trace) log(LOG_DEBUG, "tekiic: at24c32_put_byte returned ack=%d\n", ack);
    return ack;
}

uint8_t get_byte(bool with_ack) {
    if (tekiic_trace) log(LOG_DEBUG, "tekiic: In at23c32_get_byte with_ack=%d\n", with_ack);
    int v = 0;
    for (int i = 0; i < 8; i++) {
        sda(1);
        scl(1);
        v = v << 1 | sda_read();
        scl(0);
    }
    sda(with_ack ? 0 : 1);
    scl(1);
    scl(0);
    if (with_ack) sda(1);
    if (tekiic_trace) log(LOG_DEBUG, "tekiic: at24c32_get_byte returned data=0x%x\n", v);
    return static_cast<uint8_t>(v);
}

uint8_t control(int device, bool read) { return static_cast<uint8_t>(0xa0 | (device & 7) << 1 | (read ? 1 : 0)); }

int send_start_control_addr(int device, int addr) {
    send_start();
    int nak = put_byte(control(device, false));
    if (device == 0) nak |= put_byte(static_cast<uint8_t>(addr >> 8));
    nak |= put_byte(static_cast<uint8_t>(addr));
    return nak;
}

[[nodiscard]] int seqn_read(int device, int addr, int count, uint8_t* buf) {
    if (tekiic_trace) log(LOG_INFO, "tekiic: In at23c32_seqn_read: addr=0x%x, count=%d\n", addr, count);
    int nak = send_start_control_addr(device, addr);
    send_start();
    nak |= put_byte(control(device, true));
    for (int i = 0; i < count; i++) buf[i] = get_byte(i + 1 < count);
    send_stop();
    return nak ? EIO : 0;
}

[[nodiscard]] int page_write(int device, int addr, int count, const uint8_t* buf) {
    if (tekiic_trace) log(LOG_INFO, "tekiic: In at24c32_page_write: addr=0x%x, count=%d\n", addr, count);
    if (count > AT24C32_CHUNK) return EINVAL;
    int nak = send_start_control_addr(device, addr);
    for (int i = 0; i < count; i++) nak |= put_byte(buf[i]);
    send_stop();
    return nak ? EIO : 0;
}

bool force() { return crv_re_type == CRV_BOARD_FORCE; }

// The address is taken as 16 bits; the EEPROM decides how addresses past its size wrap.
[[nodiscard]] int check(int device, int count) {
    if (p == nullptr) return ENXIO;
    if (device < 0 || device >= AT24C32_DEVICES || count < 0) return EINVAL;
    return 0;
}

// Runs op over the transfer in chunks of at most four bytes; the first error ends it.
template <typename Op>
[[nodiscard]] int in_chunks(int addr, int count, Op op) {
    for (int done = 0; done < count; done += AT24C32_CHUNK) {
        int n = count - done < AT24C32_CHUNK ? count - done : AT24C32_CHUNK;
        if (int e = op((addr + done) & 0xffff, n, done); e != 0) return e;
    }
    return 0;
}

}  // namespace

bool at24c32_init() {
    p = crv_re_type == CRV_BOARD_TEKNOR ? &TEKNOR_LINES : force() ? &FORCE_LINES : nullptr;
    sda_last = 1;
    return p != nullptr;
}

void at24c32_reset() {
    if (p == nullptr) return;
    trace(LOG_INFO, "tekiic: In at24c32_reset\n");
    scl(0);
    for (int i = 0; i < 9; i++) {
        scl(1);
        int v = sda_read();
        scl(0);
        if (v) return;
    }
    sda(1);
}

void at24c32_tristate() {
    if (p == nullptr) return;
    sda(1);
    scl(1);
}

int at24c32_read(int device, int addr, int flags, int count, uint8_t* buf) {
    if (int e = check(device, count); e != 0) return e;
    if (tekiic_trace)
        log(LOG_INFO, "tekiic: In at24c32_read dev=%d offset=%d flag=%d nbytes=%lu\n", device, addr, flags,
            static_cast<unsigned long>(count));
    return in_chunks(addr, count, [&](int at, int n, int done) { return seqn_read(device, at, n, buf + done); });
}

int at24c32_write(int device, int addr, int flags, int count, const uint8_t* buf, bool (*stop)()) {
    if (int e = check(device, count); e != 0) return e;
    if (tekiic_trace)
        log(LOG_INFO, "tekiic: In at24c32_write dev=%d offset=%d flag=%d nbytes=%lu\n", device, addr, flags,
            static_cast<unsigned long>(count));
    return in_chunks(addr, count, [&](int at, int n, int done) {
        if (done > 0 && stop != nullptr && stop()) return static_cast<int>(ENXIO);
        if (int e = page_write(device, at, n, buf + done); e != 0) return e;
        // The EEPROM's write cycle; on a Force board the SMBus has the lines meanwhile.
        if (force()) {
            at24c32_tristate();
            cfg_smb_interface(1);
        }
        int chan;
        (void)at24c32_sleep(&chan, WRITE_CYCLE_PRI, "at24c32_write", WRITE_CYCLE_TICKS);
        if (force()) cfg_smb_interface(0);
        return 0;
    });
}

// The assembly id's reader for the board identification.
static int eeprom_read(int device, int offset, uint8_t* buf, int len) { return at24c32_read(device, offset, 0, len, buf); }

static void at24c32_install(void*) {
    if (at24c32_init()) crv_eeprom_read = eeprom_read;
}
SYSINIT(at24c32, STARTUP_CPU, STARTUP_ORDER_LAST, at24c32_install, nullptr);

}  // namespace rk
