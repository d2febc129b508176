// The identification EEPROMs' node "tekiic" (major 207) on Teknor and Force boards: per-process
// device and address, transfers of up to 4096 bytes under the node's bus lock. Writes, tracing
// and bus resets are the superuser's.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int TEKIIC_CDEV_MAJOR = 207;

constexpr u_long TEKIICIOC_NOWAIT = 0x80047a01;   // _IOW('z', 1, int)
constexpr u_long TEKIICIOC_DEVICE = 0x80017a02;   // _IOW('z', 2, u8): 0-7
constexpr u_long TEKIICIOC_USEADDR = 0x80047a03;  // _IOW('z', 3, int): the stored address, not the offset
constexpr u_long TEKIICIOC_ADDR = 0x80047a04;     // _IOW('z', 4, int): 0-4096
constexpr u_long TEKIICIOC_TRACE = 0x80047a05;    // _IOW('z', 5, int)
constexpr u_long TEKIICIOC_RESET = 0x20007a06;    // _IO('z', 6)

// The start-up step (driver stage): the node on board kinds 2 and 3, once.
void tekiic_drvinit();

}  // namespace rk
