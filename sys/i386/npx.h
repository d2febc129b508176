// The FPU: the device-not-available handler and the FPU-error interrupt.
#pragma once

#include "i386/frame.h"

namespace rk {

// Gives the FPU to the current process; false when it cannot (no FPU, or from an interrupt).
bool npxdna();

}  // namespace rk

extern "C" void npx_intr(rk::trapframe* frame);
