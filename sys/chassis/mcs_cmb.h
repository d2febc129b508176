// The MCS's CMB: a byte bus to the chassis devices, addressed by device (devices 0xe0 and up
// take a register through a read-back request and commands, among them the I2C steering
// commands, which only the holder of the steering semaphore may send). The kernel byte
// functions and the node "cmb" (minor 2, 20 slots, up to 128 bytes a transfer).
#pragma once

#include "chassis/crv_slots.h"
#include "kern/types.h"

namespace rk {

enum : uint32_t { CMB_CTL = 0x00, CMB_ADDR = 0x04, CMB_DATA = 0x08, CMB_PUSH = 0x148 };
enum : uint8_t { CMB_CTL_WRITE = 2, CMB_CTL_READ = 7 };
constexpr uint8_t CMB_STS_BUSY = 0x02, CMB_STS_PARITY = 0x04;
constexpr uint8_t CMB_UPPER = 0xe0;  // devices from here take registers and commands
constexpr uint8_t CMB_STEER_FIRST = 0x24, CMB_STEER_LAST = 0x27, CMB_CMD_LIMIT = 0xf0;
constexpr int CMB_WAIT_POLLS = 4096, CMB_BUF = 128;

extern crv_bus_stats cmb_stat;
extern pid_t iic_steer_sema;
struct cmb_node;
extern cmb_node mcs_cmb;  // the node; the craft panel takes its lock too

[[nodiscard]] int cmb_write_byte(uint8_t addr, uint8_t data, pid_t pid);
[[nodiscard]] int cmb_read_byte(uint8_t addr, uint8_t reg, uint8_t* out);

constexpr u_long CMBIOC_NOWAIT = 0x80047a01, CMBIOC_ADDR = 0x80017a02, CMBIOC_REG = 0x80017a03,
                 CMBIOC_STATS = 0xc0047a04, CMBIOC_STEER = 0x80047a05, CMBIOC_UNSTEER = 0x20007a06;

void cmb_forget();  // tests

}  // namespace rk
