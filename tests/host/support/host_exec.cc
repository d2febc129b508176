// Host stand-ins for the machine's program start registers and the signal trampoline that
// exec copies to the top of the stack.
#include "kern/exec/sigcode.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"

namespace rk {

void setregs(proc* p, u_long, u_long, u_long) { p->p_retval[1] = 0; }
void prepare_usermode() {}

// The trampoline's size and a recognisable filler: the host only copies it.
extern const char sigcode[80] = {'s', 'i', 'g', 'c', 'o', 'd', 'e'};
extern const uint32_t sigcode_size = 80;

}  // namespace rk
