// Stand-in: waits for the FPU driver. Without it nothing owns the FPU: the device-not-available
// trap is not taken (a user program gets SIGFPE, the kernel's own use is fatal), and an FPU
// error interrupt is ignored.
#include "i386/npx.h"

namespace rk {

bool npxdna() { return false; }

}  // namespace rk

extern "C" void npx_intr(rk::trapframe*) {}
