// The CB's GBUS: a word bus to the chassis boards' slaves, each a 2 KiB window of the CB's
// FPGA window from 0x8000 (13 slaves). The kernel word functions, used by the craft panel and
// the button poller under their own locks, and the node "gbus" (minor 2, 20 slots).
#pragma once

#include "chassis/crv_slots.h"
#include "kern/types.h"

namespace rk {

constexpr uint32_t GBUS_SLAVE_BASE = 0x8000, GBUS_SLAVE_SIZE = 2048, GBUS_SLAVES = 13;
constexpr uint32_t GBUS_SLAVE_END = GBUS_SLAVE_BASE + GBUS_SLAVE_SIZE * GBUS_SLAVES;  // 0xe800
constexpr uint32_t GBUS_SLAVE_CMD = 0x100;
constexpr int GBUS_NREGS = 36, GBUS_WAIT_POLLS = 4096;
constexpr uint32_t GBUS_ERR_BITS = 0x3f, GBUS_BUSY = 0x80000000u;
extern const uint16_t gbus_slave_offsets[GBUS_NREGS];

using gbus_stats = crv_bus_stats;
extern gbus_stats gbus_stat;
extern int gbus_init_done;
extern crv_buslock gbus_lock;  // the node's lock, which the craft panel takes too
extern pid_t cb_iic_steer_sema;

// addr: a window offset inside the slave area, word aligned. 0 or EIO (logged).
[[nodiscard]] int gbus_write_word(const char* msg, uint32_t addr, uint32_t value);
[[nodiscard]] int gbus_read_word(const char* msg, uint32_t addr, uint32_t* out);
bool gbus_addr_ok(uint32_t addr);
// Appends the texts of the error bits set in status to the n characters of line (a buffer of
// GBUS_ERR_LINE) and logs it.
constexpr int GBUS_ERR_LINE = 200;
void gbus_log_error(char* line, int n, uint32_t status);

constexpr u_long GBUSIOC_NOWAIT = 0x80047a01, GBUSIOC_REG = 0x80047a02, GBUSIOC_SLAVE = 0x80047a03,
                 GBUSIOC_ADDR = 0x80047a04, GBUSIOC_RDBK = 0xc0047a05, GBUSIOC_CMD = 0x80047a06,
                 GBUSIOC_WRREG = 0x80047a07, GBUSIOC_STATS = 0xc0047a08, GBUSIOC_STEER = 0x80047a09,
                 GBUSIOC_UNSTEER = 0x20007a0a;

void gbus_forget();  // tests

}  // namespace rk
