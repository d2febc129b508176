// Host stand-ins for the machine's program start registers and exec's signal reset.
#include "kern/proc.h"
#include "kern/signalvar.h"

namespace rk {

void setregs(proc* p, u_long, u_long, u_long) { p->p_retval[1] = 0; }
void execsigs(proc*) {}
void prepare_usermode() {}

}  // namespace rk
