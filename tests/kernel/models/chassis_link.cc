// The test kernel's link to a chassis shared by two engines: with the kernel word
// chassis.model=link the CB FPGA's registers live in a host-side model process
// (tests/kernel/mastership_pair.py), reached through a serial port at 0x3e8 that QEMU connects
// to it. Each register access is one line out and one line back ("R off ms done" / "V value",
// "W off value ms done" / "K"), stamped with this engine's uptime in milliseconds and with the
// uptime at which the previous answer came (done), so that the host judges times in guest
// time, the waits for its answers apart. Every 100 ms the engine also reports its master flag
// ("S flag ms done"). Accesses run at splhigh, one at a time. The CB driver attaches on the
// link as on its PCI window.
#include "chassis/cb.h"
#include "chassis/crv_mastership.h"
#include "i386/base/cpufunc.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "nettnp/tnp_master.h"

namespace rk {

namespace {

constexpr uint16_t COM = 0x3e8;
constexpr int THR = 0, RBR = 0, IER = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5;
constexpr uint8_t LSR_DR = 0x01, LSR_THRE = 0x20;
constexpr long WAIT_POLLS = 2000000;  // 10 µs each: 20 s of guest time before giving up

long now_ms() {
    timeval tv;
    getmicrouptime(&tv);
    return static_cast<long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
long answered_ms;  // when the last answer came

void put(const char* s) {
    for (; *s != '\0'; s++) {
        for (long i = 0; i < WAIT_POLLS && !(inb(COM + LSR) & LSR_THRE); i++) DELAY(10);
        outb(COM + THR, static_cast<uint8_t>(*s));
    }
}

// One answer line; false when none comes.
bool get(char* line, int len) {
    int n = 0;
    for (;;) {
        long i = 0;
        while (!(inb(COM + LSR) & LSR_DR)) {
            if (++i == WAIT_POLLS) return false;
            DELAY(10);
        }
        char c = static_cast<char>(inb(COM + RBR));
        if (c == '\n') break;
        if (n < len - 1) line[n++] = c;
    }
    line[n] = '\0';
    answered_ms = now_ms();
    return true;
}

uint32_t parse(const char* s) {
    uint32_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + static_cast<uint32_t>(*s - '0');
    return v;
}

uint32_t link_read(uint32_t off, int) {
    SplGuard g(splhigh);
    char line[48];
    snprintf(line, sizeof line, "R %u %ld %ld\n", off, now_ms(), answered_ms);
    put(line);
    if (!get(line, sizeof line) || line[0] != 'V') {
        printf("chassis link: no answer to a read of 0x%x\n", off);
        return ~0u;
    }
    return parse(line + 2);
}

void link_write(uint32_t off, int, uint32_t v) {
    SplGuard g(splhigh);
    char line[64];
    snprintf(line, sizeof line, "W %u %u %ld %ld\n", off, v, now_ms(), answered_ms);
    put(line);
    if (!get(line, sizeof line) || line[0] != 'K') printf("chassis link: no answer to a write of 0x%x\n", off);
}

const crv_fpga_ops link_ops = {link_read, link_write};

void report(void*) {
    {
        SplGuard g(splhigh);
        char line[48];
        snprintf(line, sizeof line, "S %d %ld %ld\n", tnp_master_re == 1 ? 1 : 0, now_ms(), answered_ms);
        put(line);
    }
    (void)timeout(report, nullptr, hz / 10);
}

void chassis_link_attach(void*) {
    const char* which = getenv("chassis.model");
    if (which == nullptr || strcmp(which, "link") != 0) return;
    outb(COM + LCR, 0x80);
    outb(COM + 0, 1);  // 115200 bit/s
    outb(COM + 1, 0);
    outb(COM + LCR, 0x03);
    outb(COM + FCR, 0x07);
    outb(COM + IER, 0);
    outb(COM + MCR, 0x03);
    while (inb(COM + LSR) & LSR_DR) (void)inb(COM + RBR);
    if (int e = cb_board_attach(&link_ops); e != 0) {
        printf("chassis link: CB attach failed (error %d)\n", e);
        return;
    }
    printf("chassis link: CB FPGA in the host's chassis model, slot %d\n", cb_srl_get_re_id());
    (void)timeout(report, nullptr, hz / 10);
}

}  // namespace

SYSINIT(chassis_link, STARTUP_CONFIGURE, STARTUP_ORDER_THIRD + 2, chassis_link_attach, nullptr);

}  // namespace rk
