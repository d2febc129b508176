// Whether the running code may wait (sleep), asked by code that must not block in an
// interrupt; the machine-dependent layer answers.
#pragma once

namespace rk {

// False in an interrupt handler and in a software interrupt run for whoever lowered the level.
bool context_may_wait();

}  // namespace rk
