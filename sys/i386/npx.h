// The FPU owner's state: saved into a pcb at a switch, dropped at exit.
#pragma once

namespace rk {

struct proc;
struct save87;

void npxsave(save87* addr);  // saves the FPU into addr; the FPU is left unowned
void npxexit(proc* p);       // p exits: its FPU state is dropped

}  // namespace rk
