// The I2C node "iic" (major 105) on the control boards' PCF8584, also minor 1 of each board
// node: per-process settings (group, device address, a one-shot index byte, raw mode) and
// transfers of up to 256 bytes under the node's bus lock. Writes are the superuser's.
#pragma once

#include "chassis/pcf8584.h"
#include "kern/conf/conf.h"
#include "kern/types.h"

namespace rk {

constexpr int IIC_CDEV_MAJOR = 105;

constexpr u_long IICIOC_NOWAIT = 0x80047a01;  // _IOW('z', 1, int)
constexpr u_long IICIOC_DEVICE = 0x80017a02;  // _IOW('z', 2, u8): a 7-bit address
constexpr u_long IICIOC_GROUP = 0x80017a03;   // _IOW('z', 3, u8)
constexpr u_long IICIOC_RAW = 0x80047a04;     // _IOW('z', 4, int)
constexpr u_long IICIOC_INDEX = 0x80047a05;   // _IOW('z', 5, int): the next transfer's index
constexpr u_long IICIOC_STATS = 0xc0047a06;   // _IOWR('z', 6, int): a user address

struct iic_ioc_stats {
    iic_stats stats;
    int32_t live_slots;
};
static_assert(sizeof(iic_ioc_stats) == 32, "IICIOC_STATS copies this out");

// The node's switch; the boards hand their minor 1 to it through iic_board_sw, which shares
// the node's slots and bus lock.
extern cdevsw iic_cdevsw;
struct cb_subdev;
extern const cb_subdev iic_board_sw;
// The board's I2C sub-device attach: the controller initialised, the slots cleared, the node
// made once.
[[nodiscard]] int iic_attach();

}  // namespace rk
