// The SCS's CMB (minor 4, "cmb"): byte transfers with acknowledge, broadcast addresses, the
// slave-error report, the I2C steering commands that need the SCS steering semaphore, and the
// choice of the active CMB bus, which only the master may make.
#pragma once

#include "chassis/crv_slots.h"
#include "kern/types.h"

namespace rk {

struct cmb_node;

enum : uint32_t { SCMB_CTL = 0x00, SCMB_ADDR = 0x08, SCMB_DATA = 0x10, SCMB_PUSH = 0x300 };
enum : uint32_t { SCMB_CTL_WRITE = 2, SCMB_CTL_ERRBACK = 3, SCMB_CTL_READ = 7 };
constexpr uint32_t SCMB_BUSY = 0x02, SCMB_PARITY = 0x04, SCMB_NOACK = 0x08, SCMB_SLAVE_ERR = 0x10;
constexpr uint8_t SCMB_UPPER = 0xe0, SCMB_STEER_FIRST = 0x60, SCMB_STEER_LAST = 0x63, SCMB_ERR_SUMMARY = 0xee;

extern crv_bus_stats scs_cmb_stat;
extern cmb_node scs_cmb;

[[nodiscard]] int scs_cmb_write_byte(uint8_t addr, uint8_t data, pid_t pid);
[[nodiscard]] int scs_cmb_read_byte(uint8_t addr, uint8_t reg, uint8_t* out);

constexpr u_long SCMBIOC_GET_BUS = 0xc0047a64, SCMBIOC_SET_BUS = 0x80047a65;

void scs_cmb_forget();  // tests

}  // namespace rk
