// The PCF8584 I2C bus controller of the control boards: the transfer protocol, run through
// four access vectors that the attaching board installs (the last board attached wins).
// Kernel callers take no lock; the iic node serialises processes with its bus lock.
#pragma once

#include "kern/types.h"

namespace rk {

enum : int { PCF_S0 = 0, PCF_S1 = 1 };

extern void (*iic_hw_init_vect)();
extern uint8_t (*iic_hw_read_vect)(int reg);
extern void (*iic_hw_write_vect)(int reg, uint8_t value);
extern void (*iic_hw_group_select_vect)(int group);

struct iic_stats {
    int32_t iic_busy_timeouts;
    int32_t iic_busy_loops;  // most status polls one wait needed
    int32_t iic_bytes_read;
    int32_t iic_bytes_written;  // successful write transfers
    int32_t iic_target_ack_timeouts;
    int32_t iic_target_timeouts;
    int32_t iic_xmit_failures;
};
extern iic_stats iic_stat;
extern int current_group;

constexpr int IIC_MAX_TRANSFER = 256;

// The register set-up every board's init vector runs (own address, clock, serial interface on).
void pcf8584_init_regs();
[[nodiscard]] int pcf8584_wait(int mask, bool want_set);
void pcf8584_clr_busy();
// 0, ENOENT (no access vectors), EBUSY, EIO or EINVAL (a length outside 0-256).
[[nodiscard]] int iicbus_read(int group, int device, int len, uint8_t* buf);
[[nodiscard]] int iicbus_write(int group, int device, int len, const uint8_t* buf);

}  // namespace rk
