// CMOS access of the Teknor and Force boards.
#include "chassis/crv_cmos.h"

#include "chassis/crv_machdep.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"

namespace rk {

namespace {
constexpr int TEKB_SUM_HI = 0x7d, TEKB_SUM_LO = 0x7e, FORCE_BOOT_REG = 0x6f;
constexpr int TEKB_SETTLE_US = 2;

uint8_t tekb_read(int reg) {
    crv_outb(CMOS_INDEX_PORT, static_cast<uint8_t>(reg));
    DELAY(TEKB_SETTLE_US);
    return crv_inb(CMOS_DATA_PORT);
}

void tekb_write(int reg, uint8_t v) {
    crv_outb(CMOS_INDEX_PORT, static_cast<uint8_t>(reg));
    DELAY(TEKB_SETTLE_US);
    crv_outb(CMOS_DATA_PORT, v);
    DELAY(TEKB_SETTLE_US);
}

uint8_t force_read(int reg) {
    crv_outb(CMOS_INDEX_PORT, static_cast<uint8_t>(reg));
    return crv_inb(CMOS_DATA_PORT);
}
}  // namespace

uint8_t tekb_cmos_in(int reg) {
    SplGuard g(splhigh);
    return tekb_read(reg);
}

void tekb_cmos_out(int reg, uint8_t mask, uint8_t value) {
    SplGuard g(splhigh);
    uint8_t old = tekb_read(reg);
    uint8_t now = static_cast<uint8_t>((old & ~mask) | (value & mask));
    tekb_write(reg, now);
    uint16_t sum = static_cast<uint16_t>(tekb_read(TEKB_SUM_HI) << 8 | tekb_read(TEKB_SUM_LO));
    sum = static_cast<uint16_t>(sum - old + now);
    tekb_write(TEKB_SUM_HI, static_cast<uint8_t>(sum >> 8));
    tekb_write(TEKB_SUM_LO, static_cast<uint8_t>(sum));
}

uint8_t force_cmos_in(int reg) {
    SplGuard g(splhigh);
    return force_read(reg);
}

void force_cmos_out(uint8_t mask, uint8_t value) {
    SplGuard g(splhigh);
    uint8_t old = force_read(FORCE_BOOT_REG);
    crv_outb(CMOS_INDEX_PORT, FORCE_BOOT_REG);
    crv_outb(CMOS_DATA_PORT, static_cast<uint8_t>((old & ~mask) | (value & mask)));
}

}  // namespace rk
