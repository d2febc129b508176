// Stand-in until the system-call return path lands: a forked child's first return to user
// mode (eax 0, edx 1, carry clear) is fork_return's job there.
#include "i386/frame.h"
#include "kern/proc.h"

namespace rk {

__attribute__((weak)) void fork_return(proc*, trapframe frame) { (void)frame; }

}  // namespace rk
