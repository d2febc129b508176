// The AT24C32-type identification EEPROMs of the Teknor and Force boards, on a two-wire bus
// driven by toggling port bits. Transfers run at start-up or under the tekiic node's bus lock.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int AT24C32_DEVICES = 8, AT24C32_SIZE = 4096, AT24C32_CHUNK = 4;

// Chooses the line primitives by board kind; false on a board without the bus.
bool at24c32_init();
[[nodiscard]] int at24c32_read(int device, int addr, int flags, int count, uint8_t* buf);
// stop: asked before each page after the first; true ends the write with ENXIO.
[[nodiscard]] int at24c32_write(int device, int addr, int flags, int count, const uint8_t* buf,
                                bool (*stop)() = nullptr);
void at24c32_reset();
void at24c32_tristate();
extern int tekiic_trace;
// The write cycle's sleep (tsleep; tests replace it).
extern int (*at24c32_sleep)(const void* chan, int pri, const char* wmesg, int timo);

}  // namespace rk
