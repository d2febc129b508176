// The SMBus device node: major 106, "smb0" and "smb", ioctls of group 'z'.
#pragma once

#include "chassis/smb_ctlr.h"
#include "kern/types.h"

namespace rk {

constexpr int SMB_CDEV_MAJOR = 106;

constexpr u_long SMBIOC_NOWAIT = 0x80047a01;    // _IOW('z', 1, int)
constexpr u_long SMBIOC_ADDR = 0x80017a02;      // _IOW('z', 2, u8)
constexpr u_long SMBIOC_BYTEMODE = 0x80047a03;  // _IOW('z', 3, int)
constexpr u_long SMBIOC_CMD = 0x80047a04;       // _IOW('z', 4, int)
constexpr u_long SMBIOC_STATS = 0xc0047a05;     // _IOWR('z', 5, int): a user address
constexpr u_long SMBIOC_GROUP = 0x80017a06;     // _IOW('z', 6, u8)

struct smb_ioc_stats {
    smb_stats stats;
    int32_t live_slots;  // slots whose process exists
};
static_assert(sizeof(smb_ioc_stats) == 36, "SMBIOC_STATS copies this out");

// Installs the device switch and the nodes (the controller's attach).
[[nodiscard]] int smb_drvinit();

}  // namespace rk
